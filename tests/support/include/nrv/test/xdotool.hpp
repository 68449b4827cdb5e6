#pragma once

// The X display of GUI tests that drive a real program as a person would: its windows are found
// and its keys played with xdotool (through the X test extension, as a keyboard sends them).

#include <chrono>
#include <optional>
#include <string>

namespace nrv::test {

// Whether there is a display and a session bus, as the program wants on a desktop.
bool have_desktop();

// What `xdotool <arguments>` prints, or nothing when it failed.
std::optional<std::string> xdotool(const std::string& arguments);

// The first mapped window whose name matches the extended regular expression `pattern`, if any
// is mapped now.
std::optional<std::string> visible_window(const std::string& pattern);

// The same, waiting up to `limit` (in whole seconds, rounded up) for one to be mapped.
std::optional<std::string> wait_for_visible_window(const std::string& pattern,
                                                   std::chrono::milliseconds limit);

// A value ("X", "Y", "WIDTH", "HEIGHT") of what `xdotool getwindowgeometry --shell` prints.
std::optional<int> geometry_value(const std::string& geometry, const std::string& name);

// Global keys belong to one program per display: tests that take them hold this lock.
class DisplayKeysLock {
 public:
  DisplayKeysLock();
  ~DisplayKeysLock();
  DisplayKeysLock(const DisplayKeysLock&) = delete;
  DisplayKeysLock& operator=(const DisplayKeysLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace nrv::test
