#pragma once

// A desktop of a test's own for the desktop helper: an Xvfb display (found with -displayfd), a
// session bus, the accessibility bus and, when asked, the openbox window manager. Every process
// runs in a process group of its own and is ended with everything it started when the desktop
// goes. The helper runs here as the engine runs it: one process per command, one envelope read
// from its standard output.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"

struct _XDisplay;

namespace nrv::test {

// How long a desktop, a window or a page may take to come up; a guard against a hang only.
inline constexpr std::chrono::milliseconds kComeUpLimit{30'000};
// The same guard for the first window of an app that makes a new profile at its start (Firefox,
// Writer): with several of them beside the whole parallel run, such a start takes 25 to 60 s.
inline constexpr std::chrono::milliseconds kFirstStartLimit{180'000};

// An app the helper launched is not the test's child and leads a session of its own: it is ended
// by its process id, with whatever it started.
struct LaunchedApp {
  pid_t pid = -1;
  ~LaunchedApp() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
};

struct HelperRun {
  Json envelope;  // null when standard output held no JSON
  std::string stdout_text;
  int exit_code = -1;
};

class PrivateDesktop {
 public:
  struct Options {
    bool window_manager = false;
    int width = 1280;
    int height = 800;
    // The apps this desktop offers as installed: file names of the machine's desktop entries
    // (as in /usr/share/applications), the entries the test writes into its home's data folder
    // aside. Unset: every app of the machine. A test that launches or lists apps by name names
    // them, so that it means the same on a machine with more apps.
    std::optional<std::vector<std::string>> apps = std::nullopt;
  };
  explicit PrivateDesktop(Options options);
  ~PrivateDesktop();

  // Whether everything came up; `failure` says what did not.
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& display() const { return display_; }
  Environment environment() const;

  // `input`, when given, is the helper's whole standard input.
  HelperRun helper(const std::vector<std::string>& args, const Environment& extra = {},
                   const std::vector<std::string>& unset = {},
                   const std::optional<std::string>& input = std::nullopt) const;

  // Starts a program on this desktop, in a process group of its own; a GLib critical warning
  // ends it.
  std::unique_ptr<Program> start(std::vector<std::string> arguments,
                                 const Environment& extra = {}) const;

  // Starts an app people use (not written for the tests) on this desktop, in a process group of
  // its own. Unlike `start`, criticals of its own toolkit do not end it. Its output goes to
  // `<name>.out` in the desktop's home, name being the program's file name.
  std::unique_ptr<Program> start_app(std::vector<std::string> arguments,
                                     const Environment& extra = {}) const;

  // Publishes the accessibility bus's address on the root window, as a desktop session does:
  // Qt apps find the bus only there. False when the bus gave no address.
  bool publish_accessibility_bus() const;

  // The helper's window with this title, once list-windows shows it.
  std::optional<Json> wait_for_window(const std::string& title) const;

  // The helper's state folder for this desktop's runtime folder.
  std::filesystem::path state_folder() const;
  // The helper's record of keys lent on this display, in `folder` (this desktop's state folder
  // when empty). It is named after the display's X server, whose name the root window keeps:
  // made here as the helper makes it when the display has none yet.
  std::filesystem::path lent_keys_record(const std::filesystem::path& folder = {}) const;
  // That name.
  std::string server_name() const;

 private:
  TempDir home_;
  std::string display_;
  std::string bus_;
  // The data folders of the desktop's own app set; empty: the machine's.
  std::string data_dirs_;
  std::vector<std::unique_ptr<Program>> services_;
  std::string failure_;
};

// A profile of its own for Firefox in `home`, with nothing that opens pages of its own at the
// start.
std::filesystem::path firefox_profile(const std::filesystem::path& home);

// LibreOffice with a profile of its own in `home` (its first start's tip and welcome off) and its
// temporary files in the home: the arguments that start Writer on `document` (a new document when
// empty), and the single-instance socket it makes in /tmp whatever TMPDIR says and leaves there
// when ended, which the test removes once it has ended.
struct WriterStart {
  std::vector<std::string> arguments;
  Environment environment;
  std::filesystem::path socket;
};
WriterStart writer_start(const std::filesystem::path& home, const std::string& document = "");
// Calc so, on a small sheet written to `home`/budget.fods: A1 "Item", B1 "Amount", then rent 950
// and food 320, their sum (=SUM(B2:B3), 1270) below.
WriterStart calc_start(const std::filesystem::path& home);

// How many lines of a record that the test window writes (--record) are `line`.
std::size_t count_of(const std::filesystem::path& record, const std::string& line);

// Removes LibreOffice's single-instance socket when the holder goes: held from before the app is
// started, it goes after the app has ended. Nothing for an empty path.
class SocketRemoval {
 public:
  explicit SocketRemoval(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~SocketRemoval() {
    if (!socket_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(socket_, ignored);
    }
  }
  SocketRemoval(const SocketRemoval&) = delete;
  SocketRemoval& operator=(const SocketRemoval&) = delete;

 private:
  std::filesystem::path socket_;
};

// For an engine run in this process: the engine's helpers inherit this process's environment,
// which is the desktop's for as long as the guards live.
std::vector<std::unique_ptr<ScopedEnv>> engine_environment(const PrivateDesktop& desktop);

// Monitors of RandR added to a display for as long as the holder lives (none named primary).
class VirtualMonitors {
 public:
  struct Monitor {
    std::string name;
    int x, y, width, height;
  };
  VirtualMonitors(const std::string& display, const std::vector<Monitor>& monitors);
  ~VirtualMonitors();
  VirtualMonitors(const VirtualMonitors&) = delete;
  VirtualMonitors& operator=(const VirtualMonitors&) = delete;
  bool made() const { return made_; }

 private:
  std::unique_ptr<_XDisplay, void (*)(_XDisplay*)> display_;
  std::vector<unsigned long> names_;
  bool made_ = false;
};

// The id of the first window whose title holds `part`, once list-windows shows it; empty when
// none does within `limit`.
std::string window_titled(const PrivateDesktop& desktop, const std::string& part,
                          std::chrono::milliseconds limit = kComeUpLimit);

}  // namespace nrv::test
