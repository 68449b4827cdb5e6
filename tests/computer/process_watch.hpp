#pragma once

// Watching real processes from tests: whether a process still runs, the process ids a test
// command writes down, and processes found by a marker in their command line (through /proc, so
// no `ps` is needed).

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nrv::test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z'...), or 0 when there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Dead: gone, or a zombie that no one has reaped yet (an orphan's reaper may be slow to act).
inline bool process_dead(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Polls a condition until it holds, for at most `limit` (a safety net, not a measured time).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The process ids written one a line to a file, once it holds `count` of them.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (in >> pid) {
    pids.push_back(pid);
  }
  return pids;
}

// A /proc file of a process that may end while it is read: what was read until then.
inline std::string read_while_there(const std::filesystem::path& file) {
  std::string text;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The running processes whose command line (arguments joined by spaces) holds `marker`, or with
// `whole` is exactly it; a zombie has none.
inline std::vector<pid_t> processes_with(const std::string& marker, bool whole = false) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string line = read_while_there(entry->path() / "cmdline");
    for (char& c : line) {
      c = c == '\0' ? ' ' : c;
    }
    if (!line.empty()) {
      line.pop_back();  // the last argument's end
    }
    if (whole ? line == marker : line.find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A sleep duration no other process in the system runs: "<whole>.<this process's id><count>",
// to find a test's sleep by its command line.
inline std::string unique_sleep(int whole) {
  static std::atomic<int> count{0};
  return std::to_string(whole) + "." + std::to_string(getpid()) + std::to_string(100 + count++);
}

// None of the markers is on a running process any more, within the safety net's time.
inline bool all_gone(const std::vector<std::string>& markers) {
  return eventually([&] {
    for (const auto& marker : markers) {
      if (!processes_with(marker).empty()) {
        return false;
      }
    }
    return true;
  });
}

// Three sleeps that leave the process group of the bash running `script`: one in a session of
// its own (setsid), one behind a double fork (its parent ends at once) and one under job control
// (set -m, left on). Each writes its own pid to the pid file once it is out of the group, then
// becomes `sleep <its marker>`, a duration of its own.
struct EscapingSleeps {
  std::vector<std::string> markers;
  std::string script;  // ends with "&": append the next command with a blank
};
inline EscapingSleeps escaping_sleeps(const std::string& pid_file) {
  EscapingSleeps made;
  for (int whole : {4242, 4343, 4545}) {
    made.markers.push_back(unique_sleep(whole));
  }
  const auto sleeper = [&](const std::string& marker) {
    return "sh -c 'echo $$ >> \"$0\"; exec sleep " + marker + "' '" + pid_file +
           "' < /dev/null > /dev/null 2>&1 &";
  };
  made.script = "setsid " + sleeper(made.markers[0]) + " (" + sleeper(made.markers[1]) +
                "); set -m; " + sleeper(made.markers[2]);
  return made;
}

// Kills what still runs with one of the markers, so a failed check leaves nothing behind.
struct MarkedCleanup {
  std::vector<std::string> markers;
  ~MarkedCleanup() {
    for (const auto& marker : markers) {
      for (pid_t pid : processes_with(marker)) {
        kill(pid, SIGKILL);
      }
    }
  }
};

}  // namespace nrv::test
