/*
 * Builds a throwaway X desktop for GUI tests and runs the desktop helper and apps inside it. The
 * PrivateDesktop constructor starts a virtual display, a session bus, the accessibility bus
 * launcher and, if asked, openbox, in that order. Each is a Program kept in services_, and the
 * constructor stops at the first step that does not come up, leaving the reason in failure_. Every
 * later launch (helper runs, apps, bus queries) takes its variables from environment(), which
 * depends on display_, bus_ and data_dirs_ set during construction. The free functions prepare app
 * profiles and documents, add RandR monitors, find windows by title and keep a per-server name on
 * the root window.
 */
#include "private_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nrv/base/unique_fd.hpp"
#include "nrv/test/wait.hpp"

// The process's own variables, which helper() copies into the child's environment except for the
// ones it replaces or drops.
extern char** environ;

namespace nrv::test {

namespace {

// Gives an empty string for a file that is missing or not yet written, so callers that poll a
// program's output can just call it again.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How long the desktop's own programs get to end before they are killed.
constexpr std::chrono::milliseconds kServiceEndWait{5'000};

// One word of a command line that openbox splits as a shell would.
std::string shell_word(const std::string& text) {
  // Wraps the text in single quotes and writes each quote inside it as '\'' (close, escaped quote,
  // reopen). For example, it's becomes 'it'\''s', which a shell reads back as one word.
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

// The machine's data folders, first first, as the XDG rules read them.
std::vector<std::filesystem::path> machine_data_dirs() {
  const char* set = std::getenv("XDG_DATA_DIRS");
  // An unset or empty variable falls back to the default list the XDG rules give.
  const std::string dirs = set != nullptr && *set != '\0' ? set : "/usr/local/share:/usr/share";
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  // Using <= lets the last segment run to the end of the string. Empty segments are skipped, so
  // "a::b:" yields a and b. A trailing colon sets start to size(), end equals start, nothing is
  // added, and start then passes size().
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) {
      out.emplace_back(dirs.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// Data folders that offer only `entries` of the machine's apps: a folder whose applications/
// links those entries, then each of the machine's data folders in its order, mirrored by links
// to everything in it but its applications/ (the schemas, icons, MIME types and bus services
// the apps and the helper still need). The value for XDG_DATA_DIRS.
std::string own_app_set(const std::filesystem::path& home,
                        const std::vector<std::string>& entries) {
  // Everything lives under home/app-set, so it goes away with the home folder. Because errors go
  // to error codes, a link that already exists or cannot be made is skipped without stopping.
  const auto root = home / "app-set";
  const auto own = root / "own";
  std::filesystem::create_directories(own / "applications");
  // The own folder comes first, so its applications/ is the only one the apps see. With the
  // default list, the result is .../own:.../0:.../1.
  std::string dirs = own.string();
  int mirrors = 0;
  for (const auto& machine : machine_data_dirs()) {
    std::error_code error;
    if (!std::filesystem::is_directory(machine, error)) {
      continue;
    }
    // Mirrors are numbered only for folders that exist, so the numbers stay consecutive and keep
    // the machine's order.
    const auto mirror = root / std::to_string(mirrors++);
    std::filesystem::create_directories(mirror);
    for (const auto& child : std::filesystem::directory_iterator(machine, error)) {
      const auto name = child.path().filename();
      // Every other child is linked as a whole, so its contents are reached through the mirror.
      if (name != "applications") {
        std::filesystem::create_symlink(child.path(), mirror / name, error);
        continue;
      }
      for (const auto& entry : entries) {
        // An entry in an earlier folder hides one of the same name in a later one.
        if (std::filesystem::exists(child.path() / entry) &&
            !std::filesystem::exists(own / "applications" / entry)) {
          std::filesystem::create_symlink(child.path() / entry, own / "applications" / entry,
                                          error);
        }
      }
    }
    dirs += ":" + mirror.string();
  }
  return dirs;
}

}  // namespace

// Each step needs the one before it: the bus needs DISPLAY, and the launcher and openbox need both
// the display and the bus. A failing step returns early, so later services are never started.
PrivateDesktop::PrivateDesktop(Options options) {
  own_user_folders(home_.path());
  if (options.apps) {
    data_dirs_ = own_app_set(home_.path(), *options.apps);
  }
  // With -displayfd 1, Xvfb writes its chosen display number to standard output, which goes to
  // this file.
  const auto xvfb_out = home_.path() / "xvfb.out";
  // A person's display never starts over while the session runs; Xvfb does whenever its last
  // client leaves, and forgets what the session's programs put on the root window: the
  // accessibility bus launcher publishes the bus's address there and leaves, and a Qt 5 app that
  // finds no address there asks for it later and is, when its window comes first, never on the
  // bus.
  services_.push_back(std::make_unique<Program>(Launch{
      .arguments = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                    std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"},
      .output = xvfb_out,
      .own_group = true,
      .end_wait = kServiceEndWait}));
  // Xvfb's complaints about the display numbers it found taken share the file with the number
  // it settles on: that is the line of digits alone.
  if (!wait_until(kComeUpLimit, [&] {
        std::istringstream lines(read_all(xvfb_out));
        std::string line;
        while (std::getline(lines, line)) {
          // lines.good() is false for the last line when it has no newline yet, so a number still
          // being written, such as "1" of "12\n", is not taken too early.
          if (!line.empty() && lines.good() &&
              line.find_first_not_of("0123456789") == std::string::npos) {
            display_ = ":" + line;
            return true;
          }
        }
        return false;
      })) {
    failure_ = "Xvfb gave no display number";
    return;
  }
  // The bus listens on a socket in the home folder, so it cannot collide with the machine's own
  // session bus.
  const auto bus_socket = home_.path() / "bus";
  bus_ = "unix:path=" + bus_socket.string();
  services_.push_back(std::make_unique<Program>(Launch{
      .arguments = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_},
      .environment = environment(),
      .output = home_.path() / "dbus.out",
      .own_group = true,
      .end_wait = kServiceEndWait}));
  // The socket file appearing is the sign that the daemon is accepting connections.
  if (!wait_until(kComeUpLimit, [&] { return std::filesystem::exists(bus_socket); })) {
    failure_ = "the session bus did not come up";
    return;
  }
  services_.push_back(std::make_unique<Program>(
      Launch{.arguments = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
             .environment = environment(),
             .output = home_.path() / "atspi.out",
             .own_group = true,
             .end_wait = kServiceEndWait}));
  // Openbox announces itself as soon as it has claimed the screen, while it is still starting:
  // a window mapped then can have its map request read into openbox's own event queue by a
  // start-up step, where nothing looks at it until some later X event reaches openbox, and the
  // window stays unmapped. The command openbox runs once its start-up is over marks when windows
  // can be shown.
  const auto wm_started = home_.path() / "openbox.started";
  // openbox runs --startup through a shell, which is why the path is quoted with shell_word.
  if (options.window_manager) {
    services_.push_back(
        std::make_unique<Program>(Launch{.arguments = {"openbox", "--sm-disable", "--startup",
                                                       "touch " + shell_word(wm_started.string())},
                                         .environment = environment(),
                                         .output = home_.path() / "openbox.out",
                                         .own_group = true,
                                         .end_wait = kServiceEndWait}));
  }
  // The helper itself says when the desktop is there: the accessibility bus answers, and the
  // window manager, when one was asked for, has announced itself and finished starting.
  HelperRun last;
  // last keeps the final helper run, so its output can explain the failure below.
  if (!wait_until(kComeUpLimit, [&] {
        last = helper({"permissions"});
        const Json* data = json_map_get(last.envelope, "data");
        // The window manager check works both ways: when no window manager was asked for, the wait
        // also lasts until the helper reports none.
        return data != nullptr &&
               data->value("/accessibility/state"_json_pointer, "") == "granted" &&
               data->value("window_manager", false) == options.window_manager &&
               (!options.window_manager || std::filesystem::exists(wm_started));
      })) {
    failure_ = "the desktop did not come up: " + last.stdout_text +
               (options.window_manager && !std::filesystem::exists(wm_started)
                    ? " (openbox did not finish starting)"
                    : "");
  }
}

// services_ was filled in start order, so popping from the back ends each Program in reverse:
// openbox, the launcher, the bus, and Xvfb last.
PrivateDesktop::~PrivateDesktop() {
  // The window manager and the buses go before the display they talk to.
  while (!services_.empty()) {
    services_.pop_back();
  }
}

Environment PrivateDesktop::environment() const {
  // Before Xvfb has reported a number, display_ is empty and DISPLAY is set to an empty value.
  // DBUS_SESSION_BUS_ADDRESS is added only once bus_ is known, which is why the bus daemon itself
  // starts without it.
  Environment env = own_user_folders(home_.path());
  env.emplace_back("DISPLAY", display_);
  if (!bus_.empty()) {
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_);
  }
  // Nothing of the person's own desktop: no file system daemons, no saved settings.
  env.emplace_back("GIO_USE_VFS", "local");
  env.emplace_back("GSETTINGS_BACKEND", "memory");
  env.emplace_back("XDG_SESSION_TYPE", "x11");
  // An empty value is still set, so any value inherited from the caller's session is replaced.
  env.emplace_back("XDG_CURRENT_DESKTOP", "");
  if (!data_dirs_.empty()) {
    env.emplace_back("XDG_DATA_DIRS", data_dirs_);
  }
  return env;
}

// The child's environment is built in two passes. First, the process's variables are copied except
// those this desktop sets, those in unset, and the two accessibility variables. Then the desktop's
// own variables are added, with the same unset list applied. For example, with extra {"LANG","C"},
// any LANG from environment() is removed, the process's LANG is dropped, and LANG=C is set once.
HelperRun PrivateDesktop::helper(const std::vector<std::string>& args, const Environment& extra,
                                 const std::vector<std::string>& unset,
                                 const std::optional<std::string>& input) const {
  HelperRun run;
  Environment env = environment();
  for (const auto& [name, value] : extra) {
    // An extra entry replaces the desktop's value of the same name instead of adding a second one.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    const bool replaced =
        std::any_of(env.begin(), env.end(), [&](const auto& own) { return own.first == name; }) ||
        std::find(unset.begin(), unset.end(), name) != unset.end() || name == "NO_AT_BRIDGE" ||
        name == "AT_SPI_BUS_ADDRESS";
    if (!replaced) {
      variables.push_back(variable);
    }
  }
  for (const auto& [name, value] : env) {
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) {
      variables.push_back(name + "=" + value);
    }
  }
  // argv[0] comes from the NRV_AGENT_DESKTOP macro and is passed to posix_spawn, not posix_spawnp,
  // so no PATH search takes place.
  std::vector<std::string> argv_texts{NRV_AGENT_DESKTOP};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) {
    // The pointers point into argv_texts and variables, which stay alive until posix_spawn has
    // copied them.
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : variables) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  std::array<int, 2> ends{};
  // Both pipes are close-on-exec. dup2 onto 0 and 1 clears that flag on the copies, so the child
  // keeps only its standard input and output, and the spare ends close at exec.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return run;
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::array<int, 2> input_ends{};
  // A pipe failure returns an empty run, so callers see no envelope and no output.
  if (input && ::pipe2(input_ends.data(), O_CLOEXEC) != 0) {
    return run;
  }
  UniqueFd input_read(input ? input_ends[0] : -1);
  UniqueFd input_write(input ? input_ends[1] : -1);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (input) {
    ::posix_spawn_file_actions_adddup2(&actions, input_read.get(), 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, 2, (home_.path() / "helper.err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent must close its copy of the write end. Otherwise the read loop below never sees
  // end-of-file, because a writer stays open.
  write_end.reset();
  input_read.reset();
  if (spawned != 0) {
    return run;
  }
  if (input) {
    // Whatever the helper does not read is dropped: it may refuse the text before reading it.
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < input->size()) {
      const ssize_t n =
          ::write(input_write.get(), input->data() + written, input->size() - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // Closing the write end gives the helper end-of-file on its standard input.
    input_write.reset();
  }
  std::array<char, 65536> buffer{};
  // The pipe is drained until the helper closes its output, and only then reaped, so the helper
  // never blocks on a full pipe.
  while (true) {
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    run.stdout_text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A helper ended by a signal is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto parsed = read_json(run.stdout_text);
  // Output that is not a single JSON text leaves the envelope null, which json_map_get callers
  // treat as no data.
  run.envelope = parsed ? *parsed : Json(nullptr);
  return run;
}

// Used for programs whose output can share one file, programs.out.
std::unique_ptr<Program> PrivateDesktop::start(std::vector<std::string> arguments,
                                               const Environment& extra) const {
  Environment env = environment();
  // A critical warning ends the app: a question its toolkit finds wrong (an interface the
  // element lacks) is a fault of the helper's, and would end an app run this way on a desktop.
  env.emplace_back("G_DEBUG", "fatal-criticals");
  // Extra variables are appended after the desktop's own variables and G_DEBUG.
  env.insert(env.end(), extra.begin(), extra.end());
  return std::make_unique<Program>(Launch{.arguments = std::move(arguments),
                                          .environment = env,
                                          .unset = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"},
                                          .output = home_.path() / "programs.out",
                                          .own_group = true,
                                          .end_wait = kServiceEndWait});
}

// Unlike start(), this does not make critical warnings fatal. Each app gets its own output file
// named after the program, so /usr/bin/editor writes to editor.out, and an empty argument list
// writes to app.out.
std::unique_ptr<Program> PrivateDesktop::start_app(std::vector<std::string> arguments,
                                                   const Environment& extra) const {
  Environment env = environment();
  env.insert(env.end(), extra.begin(), extra.end());
  const std::string name =
      arguments.empty() ? "app" : std::filesystem::path(arguments.front()).filename().string();
  return std::make_unique<Program>(Launch{.arguments = std::move(arguments),
                                          .environment = env,
                                          .unset = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"},
                                          .output = home_.path() / (name + ".out"),
                                          .own_group = true,
                                          .end_wait = kServiceEndWait});
}

// Asks the accessibility bus launcher, through the session bus, for the bus address and writes it
// to the AT_SPI_BUS property of the root window. Apps that read it from there then find the bus.
// Returns false when the query does not complete, the reply is not a unix: address, or the display
// cannot be opened.
bool PrivateDesktop::publish_accessibility_bus() const {
  const auto reply = home_.path() / "a11y-address.out";
  Program ask(
      Launch{.arguments = {"dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
             .environment = environment(),
             .output = reply});
  if (!ask.wait_status(kComeUpLimit)) {
    return false;
  }
  std::string address = read_all(reply);
  // The literal reply can carry leading spaces and a trailing newline. For an all-whitespace
  // reply, both erases together leave an empty string, which fails the prefix check.
  address.erase(0, address.find_first_not_of(" \t\n"));
  address.erase(address.find_last_not_of(" \t\n") + 1);
  if (address.rfind("unix:", 0) != 0) {
    return false;
  }
  // The unique_ptr closes the X connection on every return path.
  std::unique_ptr<_XDisplay, int (*)(_XDisplay*)> x(XOpenDisplay(display_.c_str()), XCloseDisplay);
  if (!x) {
    return false;
  }
  const Atom property = XInternAtom(x.get(), "AT_SPI_BUS", False);
  XChangeProperty(x.get(), DefaultRootWindow(x.get()), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(address.data()),
                  static_cast<int>(address.size()));
  // XSync waits until the server has applied the change, so the property is already set when this
  // returns.
  XSync(x.get(), False);
  return true;
}

// Polls list-windows until a window's title matches exactly, giving that window's JSON. It gives
// nullopt if none appears within kComeUpLimit.
std::optional<Json> PrivateDesktop::wait_for_window(const std::string& title) const {
  std::optional<Json> found;
  wait_until(kComeUpLimit, [&] {
    const HelperRun run = helper({"list-windows", "--timeout-ms", "10000"});
    const Json* data = json_map_get(run.envelope, "data");
    if (data == nullptr || !data->is_array()) {
      return false;
    }
    for (const auto& window : *data) {
      if (window.value("title", "") == title) {
        found = window;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Adds one RandR monitor per entry on the display's root window and records each name atom, so the
// destructor can remove exactly these monitors. made_ becomes true only when the display opened.
VirtualMonitors::VirtualMonitors(const std::string& display, const std::vector<Monitor>& monitors)
    : display_(XOpenDisplay(display.c_str()), [](_XDisplay* d) { XCloseDisplay(d); }) {
  if (!display_) {
    return;
  }
  const Window root = DefaultRootWindow(display_.get());
  for (const auto& each : monitors) {
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(display_.get(), each.name.c_str(), False);
    monitor.x = each.x;
    monitor.y = each.y;
    monitor.width = each.width;
    monitor.height = each.height;
    // The physical size in millimetres is a quarter of the pixel size, so 1920x1080 is reported as
    // 480x270 mm.
    monitor.mwidth = each.width / 4;
    monitor.mheight = each.height / 4;
    XRRSetMonitor(display_.get(), root, &monitor);
    names_.push_back(monitor.name);
  }
  XSync(display_.get(), False);
  made_ = true;
}

VirtualMonitors::~VirtualMonitors() {
  if (!display_) {
    return;
  }
  // Monitors are deleted by name atom, so monitors created by anything else stay in place.
  for (const auto name : names_) {
    XRRDeleteMonitor(display_.get(), DefaultRootWindow(display_.get()), name);
  }
  XSync(display_.get(), False);
}

// Counts the lines of the file that equal line exactly. A missing file gives 0.
std::size_t count_of(const std::filesystem::path& record, const std::string& line) {
  std::ifstream in(record);
  std::size_t count = 0;
  for (std::string read; std::getline(in, read);) {
    count += read == line ? 1 : 0;
  }
  return count;
}

// Sets this process's variables to the desktop's for as long as the returned objects live, and
// clears the two accessibility variables, so an engine run in the test process talks to this
// desktop the way helper() children do.
std::vector<std::unique_ptr<ScopedEnv>> engine_environment(const PrivateDesktop& desktop) {
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  for (const auto& [name, value] : desktop.environment()) {
    environment.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  for (const char* name : {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"}) {
    environment.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  return environment;
}

// The helper's state folder inside the private home, under its runtime folder.
std::filesystem::path PrivateDesktop::state_folder() const {
  return home_.path() / "runtime" / "norvessa-agent-desktop";
}

// Reads a 16-character name from the root window, making one if none is there, so every caller on
// this display gets the same name. The length argument 4 counts 32-bit units, so at most 16 bytes
// are read.
std::string PrivateDesktop::server_name() const {
  std::unique_ptr<_XDisplay, int (*)(_XDisplay*)> x(XOpenDisplay(display_.c_str()), XCloseDisplay);
  if (!x) {
    return "";
  }
  const Atom atom = XInternAtom(x.get(), "_NORVESSA_AGENT_DESKTOP_SERVER", False);
  auto read = [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(x.get(), DefaultRootWindow(x.get()), atom, 0, 4, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return name;
  };
  if (const std::string name = read(); name.size() == 16) {
    return name;
  }
  // Eight random bytes, each printed as two hex digits, give the 16 characters the check above
  // expects.
  std::array<unsigned char, 8> random{};
  std::ifstream("/dev/urandom", std::ios::binary)
      .read(reinterpret_cast<char*>(random.data()), random.size());
  std::string made;
  for (const unsigned char byte : random) {
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", byte);
    made += hex.data();
  }
  // Appending instead of replacing means two callers racing here both read back the first name
  // written, since only the first 16 bytes are read.
  XChangeProperty(x.get(), DefaultRootWindow(x.get()), atom, XA_STRING, 8, PropModeAppend,
                  reinterpret_cast<const unsigned char*>(made.data()),
                  static_cast<int>(made.size()));
  XSync(x.get(), False);
  return read();
}

// An empty folder means the helper's own state folder. The file name ties the record to this
// display's server name, for example borrowed-keycodes-<16 hex>.json.
std::filesystem::path PrivateDesktop::lent_keys_record(const std::filesystem::path& folder) const {
  return (folder.empty() ? state_folder() : folder) /
         ("borrowed-keycodes-" + server_name() + ".json");
}

// Makes a browser profile in the home folder whose user.js turns off the default-browser check,
// welcome and milestone pages, first-run reporting, crash-session restore and updates.
std::filesystem::path firefox_profile(const std::filesystem::path& home) {
  const auto profile = home / "firefox-profile";
  std::filesystem::create_directories(profile);
  write_file(profile / "user.js",
             "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
             "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
             "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
             "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
             "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
             "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
             "user_pref(\"app.update.disabledForTesting\", true);\n");
  return profile;
}

// A flat spreadsheet document with one sheet, Budget. Its header row is Item and Amount, then Rent
// 950 and Food 320, and a Total whose SUM formula over B2:B3 is stored as 950 + 320 = 1270.
constexpr const char* kBudgetSheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body>"
    "<office:spreadsheet><table:table table:name=\"Budget\">"
    "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Item</text:p>"
    "</table:table-cell><table:table-cell office:value-type=\"string\"><text:p>Amount</text:p>"
    "</table:table-cell></table:table-row>"
    "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Rent</text:p>"
    "</table:table-cell><table:table-cell office:value-type=\"float\" office:value=\"950\">"
    "<text:p>950</text:p></table:table-cell></table:table-row>"
    "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Food</text:p>"
    "</table:table-cell><table:table-cell office:value-type=\"float\" office:value=\"320\">"
    "<text:p>320</text:p></table:table-cell></table:table-row>"
    "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Total</text:p>"
    "</table:table-cell><table:table-cell table:formula=\"of:=SUM([.B2:.B3])\" "
    "office:value-type=\"float\" office:value=\"1270\"><text:p>1270</text:p>"
    "</table:table-cell></table:table-row></table:table></office:spreadsheet></office:body>"
    "</office:document>\n";

// Prepares an office profile with the tip of the day and first-run screens turned off. Returns the
// command, its TMPDIR, and the path of the pipe the running instance listens on. An empty document
// opens no file.
WriterStart writer_start(const std::filesystem::path& home, const std::string& document) {
  const auto profile = home / "libreoffice";
  std::filesystem::create_directories(profile / "user");
  write_file(profile / "user" / "registrymodifications.xcu",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
             "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
             "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop "
             "oor:name=\"ShowTipOfTheDay\" oor:op=\"fuse\"><value>false</value></prop></item>\n"
             "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
             "oor:op=\"fuse\"><value>false</value></prop></item>\n"
             "</oor:items>\n");
  // The same file URL is passed as UserInstallation and hashed below, so the pipe name matches
  // this profile.
  const std::string address = "file://" + profile.string();
  const auto temporary = home / "tmp";
  std::filesystem::create_directories(temporary);
  WriterStart start;
  start.arguments = {"soffice", "--writer", "--norestore", "--nologo",
                     "-env:UserInstallation=" + address};
  if (!document.empty()) {
    start.arguments.push_back(document);
  }
  // Temporary files stay in the home folder, while the pipe itself is looked for under /tmp.
  start.environment = {{"TMPDIR", temporary.string()}};
  // Named after the MD5 of the profile's address in UTF-16, each byte in hex without its leading
  // zero.
  std::string utf16;
  for (const char c : address) {
    utf16 += c;  // the address is ASCII: little-endian UTF-16 is each byte then a zero
    utf16 += '\0';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // If hashing fails, the start is returned without a socket path.
  if (EVP_Digest(utf16.data(), utf16.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    return start;
  }
  std::string name = "OSL_PIPE_" + std::to_string(::getuid()) + "_SingleOfficeIPC_";
  for (unsigned int i = 0; i < size; ++i) {
    char hex[3];
    // The %x format drops leading zeros, so byte 0x0a adds "a" and 0xff adds "ff". For uid 1000,
    // the name begins OSL_PIPE_1000_SingleOfficeIPC_.
    std::snprintf(hex, sizeof hex, "%x", digest[i]);
    name += hex;
  }
  start.socket = std::filesystem::path("/tmp") / name;
  return start;
}

// Writes the budget sheet into the home folder and reuses the writer start with the same profile.
// It swaps only the module flag, so the document argument and the pipe path stay the same.
WriterStart calc_start(const std::filesystem::path& home) {
  write_file(home / "budget.fods", kBudgetSheet);
  WriterStart start = writer_start(home, (home / "budget.fods").string());
  std::replace(start.arguments.begin(), start.arguments.end(), std::string("--writer"),
               std::string("--calc"));
  return start;
}

// Unlike wait_for_window, this matches any window whose title contains part, and it gives that
// window's id as a string. The string is empty if nothing matches within limit.
std::string window_titled(const PrivateDesktop& desktop, const std::string& part,
                          std::chrono::milliseconds limit) {
  std::string id;
  wait_until(limit, [&] {
    const HelperRun run = desktop.helper({"list-windows", "--timeout-ms", "10000"});
    for (const auto& window : run.envelope.value("data", Json::array())) {
      if (window.value("title", "").find(part) != std::string::npos) {
        id = window.value("id", "");
        return true;
      }
    }
    return false;
  });
  return id;
}

}  // namespace nrv::test
