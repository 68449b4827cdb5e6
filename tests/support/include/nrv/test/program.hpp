#pragma once

// Child programs for tests that drive a real program: started with an environment of their own,
// ended (with everything they started, when asked) before the test goes on, so none outlives it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nrv::test {

// Variables set for a child program over (or in addition to) this process's own.
using Environment = std::vector<std::pair<std::string, std::string>>;

// How long a program asked to end (SIGTERM) gets before it is killed.
inline constexpr std::chrono::milliseconds kEndWait{30'000};

// HOME and the XDG folders of a user of its own, all under `home`. Makes the runtime folder,
// mode 0700 as the desktop makes it, since programs expect it to be there.
Environment own_user_folders(const std::filesystem::path& home);

// Where the program writes its log when it runs with own_user_folders(home).
std::filesystem::path program_log(const std::filesystem::path& home);

struct Launch {
  // The program first: a path, or a name looked up on PATH.
  std::vector<std::string> arguments;
  Environment environment;
  // Variables of this process the program does not get.
  std::vector<std::string> unset;
  // The working folder; empty: this process's.
  std::filesystem::path folder;
  // Standard output and error go to this file; empty: this process's.
  std::filesystem::path output;
  // In a process group of its own, with everything it starts: all of it is ended with it.
  bool own_group = false;
  std::chrono::milliseconds end_wait = kEndWait;
};

// A started program, ended when the holder goes: asked with SIGTERM, killed after `end_wait`.
// With `own_group`, the whole group, and left only once nothing of it remains.
class Program {
 public:
  explicit Program(Launch launch);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }
  bool running();
  // Its wait status (as waitpid gives it) once it has ended; nothing while it runs after `limit`.
  std::optional<int> wait_status(std::chrono::milliseconds limit);
  // Kills it outright (SIGKILL), and waits for it to go.
  void kill_now();
  // What the holder does when it goes; nothing once done.
  void end();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::chrono::milliseconds end_wait_;
  std::optional<int> status_;
};

// What a shell command prints on its standard output, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command);

}  // namespace nrv::test
