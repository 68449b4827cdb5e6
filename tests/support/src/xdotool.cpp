#include "nrv/test/xdotool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "nrv/test/program.hpp"

namespace nrv::test {

namespace {

// `text` as one word of the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The first window id of what `xdotool search` printed.
std::optional<std::string> first_window(const std::optional<std::string>& found) {
  if (!found || found->empty()) {
    return std::nullopt;
  }
  return found->substr(0, found->find('\n'));
}

}  // namespace

bool have_desktop() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

std::optional<std::string> xdotool(const std::string& arguments) {
  return output_of("xdotool " + arguments);
}

std::optional<std::string> visible_window(const std::string& pattern) {
  return first_window(xdotool("search --onlyvisible --name " + quoted(pattern) + " 2>/dev/null"));
}

std::optional<std::string> wait_for_visible_window(const std::string& pattern,
                                                   std::chrono::milliseconds limit) {
  // `search --sync` waits for as long as it takes: `timeout` bounds it.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return first_window(output_of("timeout " + std::to_string(seconds) +
                                " xdotool search --sync --onlyvisible --name " + quoted(pattern) +
                                " 2>/dev/null"));
}

std::optional<int> geometry_value(const std::string& geometry, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t line = 0; line < geometry.size();) {
    if (geometry.compare(line, key.size(), key) == 0) {
      return std::atoi(geometry.c_str() + line + key.size());
    }
    const auto end = geometry.find('\n', line);
    if (end == std::string::npos) {
      break;
    }
    line = end + 1;
  }
  return std::nullopt;
}

DisplayKeysLock::DisplayKeysLock() {
  const char* display_variable = std::getenv("DISPLAY");
  std::string display = display_variable != nullptr ? display_variable : "";
  std::replace(display.begin(), display.end(), '/', '_');
  fd_ = ::open(("/tmp/nrv-global-keys" + display + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_EX);
  }
}

DisplayKeysLock::~DisplayKeysLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace nrv::test
