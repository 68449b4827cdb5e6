// A stand-in for the agent-desktop helper program, for tests that run real child processes.
//
// It reads a script named by the environment variable NRV_FAKE_AGENT_DESKTOP_SCRIPT (a JSON
// file); without one it answers {"ok": true, "data": null}. The script:
//
//   {
//     "log": "<file>",          optional: each run appends {"args": [...], "stdin": "..."} as a
//                               line (standard input is read to its end first)
//     "commands": {             the action for the command word (the first argument that is not
//       "screenshot": {...},    "--headed"); "*" for any other command
//       "*": {...}
//     }
//   }
//
// An action, every key optional, carried out in this order:
//   "pid_file": "<file>"       write this process's id (and the background child's, on a second
//                              line) to the file once the other steps before "hang" are done
//   "background_child": true   start a child in the same process group that sleeps until killed
//                              (its standard streams on /dev/null, so it holds no pipe open)
//   "write_png": {"after": "--out", "width": 4, "height": 3}
//                              write an RGBA PNG to the path given after that argument
//   "echo": true               answer {"ok": true, "data": {"args": [...], "stdin": "..."}}
//   "reply": <JSON value>      write the value, compact, to standard output
//   "stdout": "<text>"         write the text to standard output as it is
//   "stderr": "<text>"         write the text to standard error as it is
//   "stdout_hex", "stderr_hex": "<hex digits>"
//                              the same for bytes that are no UTF-8 text
//   "hang": true               then wait until killed
//   "exit": <code>             exit code (0 when absent)

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "fake_program_io.hpp"

namespace {

namespace fake_program = nrv::test::fake_program;

using Json = nlohmann::json;

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_stdin() { return fake_program::read_fd_to_end(0); }

using fake_program::dump;
using fake_program::write_fd;

std::string make_png(std::uint32_t width, std::uint32_t height) {
  return fake_program::make_png(width, height, true);
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

[[noreturn]] void hang() {
  for (;;) {
    pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command;
  for (const auto& arg : args) {
    if (arg != "--headed") {
      command = arg;
      break;
    }
  }

  Json script = Json::object();
  if (const char* path = std::getenv("NRV_FAKE_AGENT_DESKTOP_SCRIPT"); path && *path) {
    std::ifstream in(path);
    script = Json::parse(read_all(in), nullptr, false);
    if (!script.is_object()) {
      write_fd(2, "fake agent-desktop: the script is not a JSON object\n");
      return 70;
    }
  }
  Json action = Json{{"reply", Json{{"ok", true}, {"data", nullptr}}}};
  if (auto commands = script.find("commands"); commands != script.end() && commands->is_object()) {
    if (auto it = commands->find(command); it != commands->end()) {
      action = *it;
    } else if (auto any = commands->find("*"); any != commands->end()) {
      action = *any;
    }
  }

  std::optional<std::string> input;
  auto stdin_text = [&]() -> const std::string& {
    if (!input) {
      input = read_stdin();
    }
    return *input;
  };
  if (auto log = script.find("log"); log != script.end() && log->is_string()) {
    std::ofstream out(log->get<std::string>(), std::ios::app);
    out << dump(Json{{"args", args}, {"stdin", stdin_text()}}) << "\n";
  }

  pid_t background = 0;
  if (action.value("background_child", false)) {
    background = fork();
    if (background == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      hang();
    }
  }
  if (auto png = action.find("write_png"); png != action.end()) {
    std::string after = png->value("after", "--out");
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == after) {
        std::ofstream out(args[i + 1], std::ios::binary);
        out << make_png(png->value("width", 4u), png->value("height", 3u));
      }
    }
  }
  if (action.value("echo", false)) {
    write_fd(1, dump(Json{{"ok", true}, {"data", {{"args", args}, {"stdin", stdin_text()}}}}));
  }
  if (auto reply = action.find("reply"); reply != action.end()) {
    write_fd(1, dump(*reply));
  }
  if (auto text = action.find("stdout"); text != action.end()) {
    write_fd(1, text->get<std::string>());
  }
  if (auto text = action.find("stderr"); text != action.end()) {
    write_fd(2, text->get<std::string>());
  }
  if (auto hex = action.find("stdout_hex"); hex != action.end()) {
    write_fd(1, from_hex(hex->get<std::string>()));
  }
  if (auto hex = action.find("stderr_hex"); hex != action.end()) {
    write_fd(2, from_hex(hex->get<std::string>()));
  }
  if (auto pid_file = action.find("pid_file"); pid_file != action.end()) {
    // Written whole under a temporary name, so a reader never sees half of it.
    std::string path = pid_file->get<std::string>();
    {
      std::ofstream out(path + ".part");
      out << getpid() << "\n";
      if (background > 0) {
        out << background << "\n";
      }
    }
    std::rename((path + ".part").c_str(), path.c_str());
  }
  if (action.value("hang", false)) {
    hang();
  }
  return action.value("exit", 0);
}
