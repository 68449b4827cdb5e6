#pragma once

// A desktop of a test's own for the desktop helper: an Xvfb display (found with -displayfd), a
// session bus, the accessibility bus and, when asked, the openbox window manager. Every process
// runs in a process group of its own and is ended with everything it started when the desktop
// goes. The helper runs here as the engine runs it: one process per command, one envelope read
// from its standard output.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::test {

// How long a desktop, a window or a page may take to come up; a guard against a hang only.
inline constexpr std::chrono::milliseconds kComeUpLimit{30'000};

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
  };
  explicit PrivateDesktop(Options options);
  ~PrivateDesktop();

  // Whether everything came up; `failure` says what did not.
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  const std::filesystem::path& home() const { return home_.path(); }
  Environment environment() const;

  HelperRun helper(const std::vector<std::string>& args, const Environment& extra = {},
                   const std::vector<std::string>& unset = {}) const;

  // Starts a program on this desktop, in a process group of its own.
  std::unique_ptr<Program> start(std::vector<std::string> arguments) const;

  // The helper's window with this title, once list-windows shows it.
  std::optional<Json> wait_for_window(const std::string& title) const;

 private:
  TempDir home_;
  std::string display_;
  std::string bus_;
  std::vector<std::unique_ptr<Program>> services_;
  std::string failure_;
};

}  // namespace nrv::test
