// A stand-in for the agent-desktop helper program, for tests that run real child processes.
//
// It reads a script named by the environment variable NRV_FAKE_AGENT_DESKTOP_SCRIPT (a JSON
// file); without one it answers {"ok": true, "data": null}. The script:
//
//   {
//     "log": "<file>",          optional: each run appends {"args": [...], "stdin": "..."} as a
//                               line (standard input is read to its end first)
//     "commands": {             the action for the command word (the first argument that is not
//       "screenshot": {...},    "--headed"); "*" for any other command the desktop model below
//       "*": {...}              does not serve
//     },
//     "desktop": {...}          optional: a desktop model that answers the reading commands
//   }
//
// The desktop model, every key optional:
//   "windows": [{"id": "w-1", "pid": 10, "app_name": "Files", "title": "Home", "visible": true,
//                "is_focused": true, "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}}]
//   "apps": [{"name": "Files", "pid": 10, ...}]
//   "displays": [{"id": 0, "is_primary": true, "bounds": {...}}]
//   "snapshots": {"w-1": <the data of the snapshot answer: {"app", "window", "tree"}>}
//   "screen_size": {"width": 2560, "height": 1440}
//                              the size of a screen shot; else the primary display's bounds
//   "pixel_scale": 2           picture pixels per screen unit (1 when absent)
//   "clipboard": "<text>"      or null (empty), or any other value: something that is not text
//   "probe_folder_mode": <n>   written by the clipboard probe: the mode of its --out folder
//   "focus": {"w-1": [<match>, ...]}
//                              what "find --window-id <id> --state focused=true" finds
//   "after": {"<command>": <JSON merge patch>}
//                              applied to the model once that command has been served (and
//                              then dropped): the person moving the focus or copying something
//                              between two runs
//   "state_file": "<file>"     the model is kept in this file between runs (created from the
//                              script's model on first use), read and written under an
//                              exclusive lock, so that what one run changes the next one sees
// It serves list-windows [--app <name>], list-displays, list-apps, snapshot --window-id <id>,
// screenshot (--screen <n> | --window-id <id>) <file>, find, clipboard-get [--format auto --out
// <file>] (the probe writes a PNG there when the clipboard holds something that is not text),
// clipboard-set --stdin and clipboard-clear. A window or snapshot it does not know answers {"ok":
// false, ...}.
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
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

Json model_error(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"data", nullptr}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      return args[i + 1];
    }
  }
  return std::nullopt;
}

const Json* find_window(const Json& model, const std::string& id) {
  auto windows = model.find("windows");
  if (windows == model.end() || !windows->is_array()) {
    return nullptr;
  }
  for (const Json& window : *windows) {
    if (window.is_object() && window.value("id", Json()).is_string() && window["id"] == id) {
      return &window;
    }
  }
  return nullptr;
}

// The size of a picture of `bounds` (screen units) in pixels.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_size(const Json& model,
                                                                  const Json& bounds) {
  if (!bounds.is_object() || !bounds.contains("width") || !bounds.contains("height")) {
    return std::nullopt;
  }
  double scale = model.value("pixel_scale", 1.0);
  return std::pair{static_cast<std::uint32_t>(bounds["width"].get<double>() * scale),
                   static_cast<std::uint32_t>(bounds["height"].get<double>() * scale)};
}

// The reply of a command the model serves, or nothing when it does not serve the command. May
// change the model (the clipboard).
std::optional<Json> model_reply(Json& model, const std::string& command,
                                const std::vector<std::string>& args, const std::string& input) {
  auto list_of = [&](const char* key) { return model.value(key, Json::array()); };
  if (command == "list-windows") {
    Json windows = list_of("windows");
    if (auto app = option_value(args, "--app")) {
      Json only = Json::array();
      for (const Json& window : windows) {
        if (window.is_object() && window.value("app_name", Json()) == *app) {
          only.push_back(window);
        }
      }
      windows = only;
    }
    return Json{{"ok", true}, {"data", windows}};
  }
  if (command == "list-displays") {
    return Json{{"ok", true}, {"data", list_of("displays")}};
  }
  if (command == "list-apps") {
    return Json{{"ok", true}, {"data", {{"apps", list_of("apps")}}}};
  }
  if (command == "snapshot") {
    std::string id = option_value(args, "--window-id").value_or("");
    Json snapshots = model.value("snapshots", Json::object());
    if (!snapshots.contains(id)) {
      return model_error("WINDOW_NOT_FOUND", "No window " + id + ".");
    }
    return Json{{"ok", true}, {"data", snapshots[id]}};
  }
  if (command == "screenshot") {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    if (auto id = option_value(args, "--window-id")) {
      const Json* window = find_window(model, *id);
      if (window == nullptr) {
        return model_error("WINDOW_NOT_FOUND", "No window " + *id + ".");
      }
      size = pixel_size(model, window->value("bounds", Json()));
    } else if (model.contains("screen_size")) {
      size = pixel_size(model, model["screen_size"]);
    } else {
      for (const Json& display : list_of("displays")) {
        if (display.is_object() && display.value("is_primary", false)) {
          size = pixel_size(model, display.value("bounds", Json()));
        }
      }
    }
    if (!size || args.size() < 2) {
      return model_error("SCREENSHOT_FAILED", "Nothing to take a picture of.");
    }
    std::ofstream out(args.back(), std::ios::binary);
    out << make_png(size->first, size->second);
    if (!out) {
      return model_error("SCREENSHOT_FAILED", "Cannot write " + args.back() + ".");
    }
    return Json{{"ok", true}, {"data", {{"path", args.back()}}}};
  }
  if (command == "find") {
    std::string id = option_value(args, "--window-id").value_or("");
    Json focus = model.value("focus", Json::object());
    Json matches = focus.is_object() && focus.contains(id) ? focus[id] : Json::array();
    return Json{{"ok", true}, {"data", {{"matches", matches}, {"truncated", false}}}};
  }
  if (command == "clipboard-get") {
    Json held = model.value("clipboard", Json());
    if (auto out = option_value(args, "--out")) {
      // Kept for the tests, which cannot see the folder once the engine has removed it.
      struct stat folder {};
      if (::stat(std::filesystem::path(*out).parent_path().c_str(), &folder) == 0) {
        model["probe_folder_mode"] = folder.st_mode & 07777;
      }
      if (!held.is_null()) {
        std::ofstream(*out, std::ios::binary) << make_png(2, 2);
      }
      return Json{{"ok", true}, {"data", {{"found", !held.is_null()}}}};
    }
    return Json{{"ok", true}, {"data", {{"text", held.is_string() ? held : Json()}}}};
  }
  if (command == "clipboard-set") {
    model["clipboard"] = input;
    return Json{{"ok", true}, {"data", nullptr}};
  }
  if (command == "clipboard-clear") {
    model["clipboard"] = nullptr;
    return Json{{"ok", true}, {"data", nullptr}};
  }
  return std::nullopt;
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
  std::optional<Json> any_action;
  bool scripted = false;
  if (auto commands = script.find("commands"); commands != script.end() && commands->is_object()) {
    if (auto it = commands->find(command); it != commands->end()) {
      action = *it;
      scripted = true;
    } else if (auto any = commands->find("*"); any != commands->end()) {
      any_action = *any;
    }
  }

  std::optional<std::string> input;
  auto stdin_text = [&]() -> const std::string& {
    if (!input) {
      input = read_stdin();
    }
    return *input;
  };

  if (auto desktop = script.find("desktop"); !scripted && desktop != script.end()) {
    Json model = *desktop;
    std::string state_file = model.value("state_file", "");
    fake_program::UniqueFileLock lock;
    bool fresh_state = false;
    if (!state_file.empty()) {
      lock = fake_program::UniqueFileLock(state_file + ".lock");
      std::ifstream saved(state_file);
      if (saved) {
        model = Json::parse(read_all(saved), nullptr, false);
        if (!model.is_object()) {
          write_fd(2, "fake agent-desktop: the state file is not a JSON object\n");
          return 70;
        }
      } else {
        fresh_state = true;
      }
    }
    const Json before = model;
    if (auto reply =
            model_reply(model, command, args, command == "clipboard-set" ? stdin_text() : "")) {
      action = Json{{"reply", *reply}};
      any_action.reset();
    }
    if (auto after = model.find("after"); after != model.end() && after->is_object()) {
      if (auto patch = after->find(command); patch != after->end()) {
        Json change = *patch;
        after->erase(patch);
        model.merge_patch(change);
      }
    }
    if (!state_file.empty() && (fresh_state || model != before)) {
      {
        std::ofstream out(state_file + ".part");
        out << dump(model);
      }
      std::rename((state_file + ".part").c_str(), state_file.c_str());
    }
  }
  if (any_action) {
    action = *any_action;
  }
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
