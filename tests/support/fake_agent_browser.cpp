// A stand-in for the agent-browser helper: it takes the helper's address options, answers a few
// command words of its own, and keeps a background process per session in the helper's run
// folder as the real helper does, so the runner's handling of both can be watched.
//
//   env               answers {"success":true,"data":{"env":{...},"cwd":...,"args":[...]}}
//   print <text>      writes the text to standard output
//   exit <code>       exits with that code, writing nothing
//   daemon            makes sure the background process runs, answers its process id
//   hang              makes sure the background process runs, then waits to be killed
//   stream disable    makes sure the background process runs, answers that its viewer is off
// With FAKE_HELPER_PID_FILE set, the helper's own process id is written there first. With
// FAKE_HELPER_ANSWERS naming a folder, every run but "stream disable" prints that folder's next
// numbered file (1, 2, ...) whatever its words, and a run with no such file hangs as "hang" does;
// each run's words and, for a batch, its commands are kept beside the answers (1.run, 2.run, ...).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

fs::path run_folder() {
  fs::path root;
  if (!variable("AGENT_BROWSER_SOCKET_DIR").empty()) {
    root = variable("AGENT_BROWSER_SOCKET_DIR");
  } else if (!variable("XDG_RUNTIME_DIR").empty()) {
    root = fs::path(variable("XDG_RUNTIME_DIR")) / "agent-browser";
  } else {
    root = fs::path(variable("HOME")) / ".agent-browser";
  }
  std::string space = variable("AGENT_BROWSER_NAMESPACE");
  return root / "namespaces" / (space.empty() ? "default" : space) / "run";
}

fs::path pid_file() {
  std::string session = variable("AGENT_BROWSER_SESSION");
  return run_folder() / ((session.empty() ? "default" : session) + ".pid");
}

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary);
    out << text;
  }
  fs::rename(temporary, path);
}

// Running, and not a zombie that nobody has reaped yet.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return false;
  }
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int recorded_daemon() {
  std::ifstream in(pid_file());
  int pid = 0;
  if (in >> pid && pid > 1 && running(pid)) {
    return pid;
  }
  return 0;
}

[[noreturn]] void be_daemon() {
  fs::create_directories(run_folder());
  write_atomically(pid_file(), std::to_string(getpid()) + "\n");
  for (;;) {
    pause();
  }
}

int ensure_daemon() {
  if (int pid = recorded_daemon()) {
    return pid;
  }
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    setenv("AGENT_BROWSER_DAEMON", "1", 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    execv(self, argv);
    _exit(127);
  }
  // The daemon records itself; wait until it has.
  for (int i = 0; i < 5000; ++i) {
    if (int pid = recorded_daemon(); pid == child) {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1 && variable("AGENT_BROWSER_DAEMON") == "1") {
    be_daemon();
  }
  if (const std::string own = variable("FAKE_HELPER_PID_FILE"); !own.empty()) {
    write_atomically(own, std::to_string(getpid()) + "\n");
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cdp") {
      ++i;
    } else if (args[i] != "--json") {
      words.push_back(args[i]);
    }
  }
  if (words.empty()) {
    std::cout << R"({"success":false,"error":"no command"})" << std::endl;
    return 1;
  }
  const std::string& word = words[0];
  if (const std::string answers = variable("FAKE_HELPER_ANSWERS");
      !answers.empty() && word != "stream") {
    int count = 0;
    std::ifstream(fs::path(answers) / "count") >> count;
    ++count;
    write_atomically(fs::path(answers) / "count", std::to_string(count));
    {
      std::string said;
      for (const std::string& each : words) {
        said += each + " ";
      }
      said += "\n";
      if (word == "batch") {
        said += std::string(std::istreambuf_iterator<char>(std::cin), {});
      }
      write_atomically(fs::path(answers) / (std::to_string(count) + ".run"), said);
    }
    std::ifstream answer(fs::path(answers) / std::to_string(count));
    if (answer) {
      std::cout << answer.rdbuf() << std::flush;
      return 0;
    }
    ensure_daemon();
    for (;;) {
      pause();
    }
  }
  if (word == "env") {
    nlohmann::json env = nlohmann::json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      const auto at = text.find('=');
      env[text.substr(0, at)] = at == std::string::npos ? "" : text.substr(at + 1);
    }
    nlohmann::json data{{"env", env}, {"cwd", fs::current_path().string()}, {"args", args}};
    std::cout << nlohmann::json{{"success", true}, {"data", data}}.dump() << std::endl;
    return 0;
  }
  if (word == "print" && words.size() > 1) {
    std::cout << words[1];
    return 0;
  }
  if (word == "exit" && words.size() > 1) {
    return std::atoi(words[1].c_str());
  }
  if (word == "daemon") {
    const int pid = ensure_daemon();
    std::cout << nlohmann::json{{"success", pid != 0}, {"data", {{"daemon", pid}}}}.dump()
              << std::endl;
    return pid != 0 ? 0 : 1;
  }
  if (word == "stream" && words.size() > 1 && words[1] == "disable") {
    const int pid = ensure_daemon();
    std::cout << nlohmann::json{{"success", pid != 0}, {"data", {{"disabled", true}}}}.dump()
              << std::endl;
    return pid != 0 ? 0 : 1;
  }
  if (word == "hang") {
    ensure_daemon();
    for (;;) {
      pause();
    }
  }
  std::cout << R"({"success":false,"error":"unknown command"})" << std::endl;
  return 1;
}
