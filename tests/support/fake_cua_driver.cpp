// A stand-in for the cua-driver program, for tests that run real child processes.
//
// It reads a script named by the environment variable NRV_FAKE_CUA_DRIVER_SCRIPT (a JSON file);
// every key is optional:
//
//   {
//     "log": "<file>",      each run appends one line {"args": [...], "env": {...}, "pid": n,
//                           "stdin": "..."} (a client reads its standard input to the end first;
//                           the other roles record "stdin" as "")
//     "version": {"delay_ms": n, "stdout": "<text>", "stderr": "<text>", "exit": <code>,
//                 "hang": true}
//                           what "--version" does (after n ms); by default it prints
//                           "cua-driver 0.37.2 (build 77)" and exits 0
//     "serve": {            what "serve --embedded --socket <path> ..." does:
//       "ready_after_ms": n     listen on the socket after n ms (0 when absent)
//       "exit_after_ms": n      exit with "exit" (0 when absent) after n ms, listening or not
//       "never_ready": true     never listen
//     },
//     "tools": {            what "call --socket <path> <tool>" answers, by tool; "*" for any
//       "<tool>": {...}     other tool. A client first connects to the socket: when nobody
//     }                     listens there it says so on standard error and exits 1.
//   }
//
// A tool's action, every key optional, carried out in this order:
//   "reply": <JSON value>      the answer, written compact to standard output
//   "picture": {"prefix": "screenshot", "width": w, "height": h, "mime_type": "<text>"}
//                              adds to the reply object (an empty one when there is none) a PNG
//                              of that size in base64 under "<prefix>_b64", with "<prefix>_width"
//                              and "<prefix>_height" (and "<prefix>_mime_type" when given)
//   "stdout", "stderr": "<text>"  written as they are
//   "hang": true               then wait until killed
//   "exit": <code>             exit code (0 when absent)
// Without an action for the tool a client answers {"ok": true}.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

extern char** environ;

#include "fake_program_io.hpp"

namespace {

namespace fake_program = nrv::test::fake_program;

using Json = nlohmann::json;

using fake_program::dump;
using fake_program::read_fd_to_end;
using fake_program::write_fd;

std::string make_png(std::uint32_t width, std::uint32_t height) {
  return fake_program::make_png(width, height, false);
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

[[noreturn]] void hang() {
  for (;;) {
    pause();
  }
}

Json environment() {
  Json env = Json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) {
      env[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  return env;
}

// One line per run, in one write, so that runs at the same time do not mix their lines.
void record(const Json& script, const std::vector<std::string>& args, const std::string& input) {
  auto log = script.find("log");
  if (log == script.end() || !log->is_string()) {
    return;
  }
  const int fd = ::open(log->get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) {
    return;
  }
  write_fd(fd,
           dump(Json{{"args", args}, {"env", environment()}, {"pid", getpid()}, {"stdin", input}}) +
               "\n");
  ::close(fd);
}

std::string option_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      return args[i + 1];
    }
  }
  return {};
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int version(const Json& script) {
  Json action = script.value("version", Json::object());
  if (int delay = action.value("delay_ms", 0); delay > 0) {
    usleep(static_cast<useconds_t>(delay) * 1000);
  }
  write_fd(1, action.value("stdout", std::string("cua-driver 0.37.2 (build 77)\n")));
  write_fd(2, action.value("stderr", std::string()));
  if (action.value("hang", false)) {
    hang();
  }
  return action.value("exit", 0);
}

int serve(const Json& script, const std::vector<std::string>& args) {
  Json action = script.value("serve", Json::object());
  const std::int64_t start = now_ms();
  const std::int64_t ready_at = start + action.value("ready_after_ms", 0);
  const bool never_ready = action.value("never_ready", false);
  const bool exits = action.contains("exit_after_ms");
  const std::int64_t exit_at = start + action.value("exit_after_ms", 0);
  const std::string path = option_after(args, "--socket");

  int listener = -1;
  for (;;) {
    const std::int64_t now = now_ms();
    if (exits && now >= exit_at) {
      if (listener >= 0) {
        ::unlink(path.c_str());
      }
      return action.value("exit", 0);
    }
    if (listener < 0 && !never_ready && now >= ready_at) {
      listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = socket_address(path);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 64) != 0) {
        write_fd(2, "fake cua-driver: cannot listen on " + path + "\n");
        return 71;
      }
    }
    std::int64_t wait = -1;
    if (exits) {
      wait = exit_at - now;
    }
    if (listener < 0 && !never_ready) {
      wait = wait < 0 ? ready_at - now : std::min(wait, ready_at - now);
    }
    pollfd poll_fd{listener, POLLIN, 0};
    ::poll(&poll_fd, listener >= 0 ? 1 : 0, static_cast<int>(wait < 0 ? -1 : wait));
    if (listener >= 0 && (poll_fd.revents & POLLIN) != 0) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) {
        ::close(client);
      }
    }
  }
}

int call(const Json& script, const std::vector<std::string>& args) {
  const std::string path = option_after(args, "--socket");
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = socket_address(path);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    write_fd(2, "fake cua-driver: nobody listens on " + path + "\n");
    return 1;
  }
  ::close(client);

  const std::string tool = args.size() >= 4 ? args[3] : std::string();
  Json action = Json{{"reply", Json{{"ok", true}}}};
  if (auto tools = script.find("tools"); tools != script.end() && tools->is_object()) {
    if (auto it = tools->find(tool); it != tools->end()) {
      action = *it;
    } else if (auto any = tools->find("*"); any != tools->end()) {
      action = *any;
    }
  }
  Json reply = action.value("reply", Json());
  if (auto picture = action.find("picture"); picture != action.end()) {
    if (!reply.is_object()) {
      reply = Json::object();
    }
    const std::string prefix = picture->value("prefix", std::string("screenshot"));
    const std::uint32_t width = picture->value("width", 4u);
    const std::uint32_t height = picture->value("height", 3u);
    reply[prefix + "_b64"] = base64(make_png(width, height));
    reply[prefix + "_width"] = width;
    reply[prefix + "_height"] = height;
    if (picture->contains("mime_type")) {
      reply[prefix + "_mime_type"] = (*picture)["mime_type"];
    }
  }
  if (!reply.is_null()) {
    write_fd(1, dump(reply));
  }
  write_fd(1, action.value("stdout", std::string()));
  write_fd(2, action.value("stderr", std::string()));
  if (action.value("hang", false)) {
    hang();
  }
  return action.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Json script = Json::object();
  if (const char* path = std::getenv("NRV_FAKE_CUA_DRIVER_SCRIPT"); path && *path) {
    std::ifstream in(path);
    script = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!script.is_object()) {
      write_fd(2, "fake cua-driver: the script is not a JSON object\n");
      return 70;
    }
  }
  const std::string role = args.empty() ? std::string() : args[0];
  if (role == "call") {
    const std::string input = read_fd_to_end(0);
    record(script, args, input);
    return call(script, args);
  }
  record(script, args, "");
  if (role == "--version") {
    return version(script);
  }
  if (role == "serve") {
    return serve(script, args);
  }
  write_fd(2, "fake cua-driver: unknown command\n");
  return 64;
}
