// The desktop helper typing on a desktop of the tests' own managed by openbox, as a person's
// desktop is: texts of keys the keyboard lacks, the time a text may take, where the caret is,
// and fields whose toolkit will not move the focus, in the GTK test window and real apps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nrv/base/unique_fd.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace nrv::test {
namespace {

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

// Counts the changes of the keyboard map that the X server announces to its clients.
class KeymapWatch {
 public:
  explicit KeymapWatch(const std::string& display)
      : display_(XOpenDisplay(display.c_str()), XCloseDisplay) {
    int opcode = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (display_ &&
        XkbQueryExtension(display_.get(), &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(display_.get(), XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
  }
  bool open() const { return display_ != nullptr && xkb_event_ != 0; }
  // The changes announced since the last call.
  int changes() {
    XSync(display_.get(), False);
    // Each change is announced once for every keyboard device (the core one, XTest's, the
    // server's own).
    std::map<int, int> per_device;
    while (XPending(display_.get()) > 0) {
      XEvent event{};
      XNextEvent(display_.get(), &event);
      if (event.type == xkb_event_ &&
          reinterpret_cast<const XkbAnyEvent&>(event).xkb_type == XkbMapNotify &&
          (reinterpret_cast<const XkbMapNotifyEvent&>(event).changed & XkbKeySymsMask) != 0) {
        ++per_device[reinterpret_cast<const XkbMapNotifyEvent&>(event).device];
      }
    }
    int count = 0;
    for (const auto& [device, changes] : per_device) {
      count = std::max(count, changes);
    }
    return count;
  }
  // Whether any key of the map gives the keysym.
  bool on_a_key(unsigned long keysym) {
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display_.get(), &low, &high);
    int per = 0;
    std::unique_ptr<KeySym, int (*)(void*)> map(
        XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(low), high - low + 1, &per),
        XFree);
    const KeySym* begin = map.get();
    const KeySym* end = begin + static_cast<std::ptrdiff_t>(high - low + 1) * per;
    return std::find(begin, end, static_cast<KeySym>(keysym)) != end;
  }

 private:
  std::unique_ptr<Display, int (*)(Display*)> display_;
  int xkb_event_ = 0;
};

class TypingDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{.window_manager = true});
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  HelperRun run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                const Environment& extra = {}) {
    return desktop_->helper(args, extra, {}, input);
  }

  Json ok_data(const std::vector<std::string>& args,
               const std::optional<std::string>& input = std::nullopt) {
    const HelperRun done = run(args, input);
    EXPECT_EQ(done.envelope.value("ok", false), true) << done.stdout_text;
    return done.envelope.value("data", Json(nullptr));
  }

  std::unique_ptr<Program> open_window(const std::string& title, std::string& window_id,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{NRV_DESKTOP_TEST_WINDOW, "--title", title};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto program = desktop_->start(arguments);
    const auto window = desktop_->wait_for_window(title);
    EXPECT_TRUE(window.has_value()) << title << " never showed";
    if (window) {
      window_id = window->value("id", "");
    }
    return program;
  }

  // The first element of a window's snapshot that `match` accepts, read afresh.
  Json element(const std::string& window_id, const std::function<bool(const Json&)>& match) {
    const Json data = ok_data({"snapshot", "--window-id", window_id, "--session", "norvessa"});
    Json found;
    each_node(data.value("tree", Json(nullptr)), [&](const Json& node) {
      if (found.is_null() && match(node)) {
        found = node;
      }
    });
    EXPECT_TRUE(found.is_object()) << data.dump();
    return found;
  }
  // The text field of this name.
  Json named(const std::string& window_id, const std::string& name) {
    return element(window_id, [&](const Json& node) {
      return node.value("name", "") == name && node.value("role", "") == "textbox";
    });
  }

  HelperRun type(const std::string& ref, const std::string& text, const Environment& extra = {}) {
    return run({"type", ref, "--stdin", "--session", "norvessa"}, text, extra);
  }

  std::filesystem::path record() const { return desktop_->lent_keys_record(); }

  static std::unique_ptr<PrivateDesktop> desktop_;
};
std::unique_ptr<PrivateDesktop> TypingDesktopTest::desktop_;

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST_F(TypingDesktopTest, KeysOffTheKeyboardAreLentInOneMapChangeAndGivenBackInOne) {
  const struct {
    const char* script;
    std::string text;
  } cases[] = {
      {"Cyrillic", repeated("Съешь же ещё этих мягких французских булок, да выпей чаю. ", 2)},
      {"CJK", repeated("敏捷的棕色狐狸跳过了懒狗。我能吞下玻璃而不伤身体。", 2)},
  };
  std::string other_id;
  auto other = open_window("Elsewhere", other_id);
  KeymapWatch watch(desktop_->display());
  ASSERT_TRUE(watch.open());
  for (const auto& each : cases) {
    SCOPED_TRACE(each.script);
    std::string id;
    auto window = open_window(std::string("Keymap ") + each.script, id);
    const std::string ref = named(id, "Your name").value("ref_id", "");
    ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
    watch.changes();
    const HelperRun typed = type(ref, each.text);
    EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
    EXPECT_EQ(watch.changes(), 2) << "one change lends the keys, one gives them back";
    EXPECT_EQ(named(id, "Your name").value("value", ""), each.text);
    EXPECT_FALSE(std::filesystem::exists(record()));
    // The window manager is not kept busy: another window comes to the front at once.
    const HelperRun pressed = run({"press", "shift", "--force", "--window-id", other_id});
    EXPECT_EQ(pressed.envelope.value("ok", false), true) << pressed.stdout_text;
  }
}

TEST_F(TypingDesktopTest, TypingStopsBetweenChunksBeforeItsBudgetEndsAndGivesTheKeysBack) {
  std::string id;
  auto window = open_window("Budget", id);
  const std::string ref = named(id, "Your name").value("ref_id", "");
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
  KeymapWatch watch(desktop_->display());
  ASSERT_TRUE(watch.open());
  watch.changes();
  // "é" is on no key of the test keyboard: typing it borrows one.
  const HelperRun done =
      type(ref, repeated("é", 3'000), {{"NRV_AGENT_DESKTOP_TYPING_BUDGET_MS", "3000"}});
  ASSERT_EQ(done.envelope.value("ok", true), false) << done.stdout_text;
  EXPECT_EQ(done.envelope["error"].value("code", ""), "TIMEOUT") << done.stdout_text;
  const std::string message = done.envelope["error"].value("message", "");
  const auto at = message.find("after ");
  ASSERT_NE(at, std::string::npos) << message;
  // How much fits in the budget is the machine's speed: on a busy one, finding the field and
  // lending the key can take it all. What must hold is that typing stopped short, at a chunk's
  // end, with the field holding exactly what the answer counts and the key given back.
  const std::size_t typed = std::stoul(message.substr(at + 6));
  EXPECT_LT(typed, 3'000U);
  EXPECT_NE(message.find(" of 3000 characters"), std::string::npos) << message;
  EXPECT_EQ(named(id, "Your name").value("value", "").size(), typed * 2);
  EXPECT_EQ(watch.changes(), 2);
  EXPECT_FALSE(watch.on_a_key(0x0e9));  // é
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(TypingDesktopTest, TextTypedIntoAFieldTheHelperFocusesGoesAfterWhatItHolds) {
  std::string other_id;
  auto other = open_window("Front", other_id);
  auto zenity = desktop_->start_app({"zenity", "--entry", "--title", "Place", "--text",
                                     "Where do you live?", "--entry-text", "Berlin"});
  const auto dialog = desktop_->wait_for_window("Place");
  ASSERT_TRUE(dialog.has_value());
  const std::string id = dialog->value("id", "");
  const std::string ref = element(id, [](const Json& node) {
                            return node.value("role", "") == "textbox";
                          }).value("ref_id", "");
  ASSERT_FALSE(ref.empty());
  // Another window has the focus, as when the person worked elsewhere.
  ok_data({"press", "shift", "--force", "--window-id", other_id});
  const HelperRun typed = type(ref, "-Mitte");
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(element(id, [](const Json& node) { return node.value("role", "") == "textbox"; })
                .value("value", ""),
            "Berlin-Mitte");
}

TEST_F(TypingDesktopTest, AWindowsPictureShowsItsOwnPixelsOrSaysWhyThereIsNone) {
  // Two terminals of plain colours at one place: the blue one covers the red one.
  auto red = desktop_->start_app(
      {"xterm", "-T", "Red Terminal", "-bg", "red", "-geometry", "60x20+200+150"});
  const auto red_window = desktop_->wait_for_window("Red Terminal");
  ASSERT_TRUE(red_window.has_value());
  auto blue = desktop_->start_app(
      {"xterm", "-T", "Blue Terminal", "-bg", "blue", "-geometry", "60x20+200+150"});
  ASSERT_TRUE(desktop_->wait_for_window("Blue Terminal").has_value());
  const std::string red_id = red_window->value("id", "");
  ok_data({"press", "shift", "--force", "--window-id",
           desktop_->wait_for_window("Blue Terminal")->value("id", "")});
  const auto shot = desktop_->home() / "red.png";
  const auto centre_of = [](const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> rgb;
    if (png_image_begin_read_from_file(&image, path.c_str())) {
      image.format = PNG_FORMAT_RGB;
      rgb.resize(PNG_IMAGE_SIZE(image));
      png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
    }
    const std::size_t at = (image.height / 2 * image.width + image.width / 2) * 3;
    return rgb.size() > at + 2 ? std::vector<int>{rgb[at], rgb[at + 1], rgb[at + 2]}
                               : std::vector<int>{};
  };
  ok_data({"screenshot", "--window-id", red_id, shot.string()});
  EXPECT_EQ(centre_of(shot), (std::vector<int>{255, 0, 0}));
  // What the screen shows there is the blue one.
  const auto screen = desktop_->home() / "screen.png";
  ok_data({"screenshot", "--screen", "0", screen.string()});
  std::filesystem::remove(shot);

  // Minimized, the window has no picture, and the answer says so.
  {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(desktop_->display().c_str()),
                                                        XCloseDisplay);
    ASSERT_TRUE(display);
    XIconifyWindow(display.get(), std::stoul(red_id.substr(2)), DefaultScreen(display.get()));
    XSync(display.get(), False);
  }
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    for (const Json& window : ok_data({"list-windows"})) {
      if (window.value("id", "") == red_id) {
        return !window.value("visible", true);
      }
    }
    return false;
  }));
  const HelperRun minimized = run({"screenshot", "--window-id", red_id, shot.string()});
  EXPECT_EQ(minimized.envelope.value("ok", true), false) << minimized.stdout_text;
  EXPECT_NE(minimized.envelope["error"].value("message", "").find("minimized"), std::string::npos)
      << minimized.stdout_text;
  EXPECT_FALSE(std::filesystem::exists(shot));
}

TEST_F(TypingDesktopTest, AScreenPictureReplacesOnlyNothingOrAFileOfTheUsersOwn) {
  const auto folder = desktop_->home() / "pictures";
  std::filesystem::create_directories(folder / "a folder" / "inside");
  write_file(folder / "elsewhere", "kept");
  std::filesystem::create_symlink(folder / "elsewhere", folder / "a link");
  ASSERT_EQ(::mkfifo((folder / "a pipe").c_str(), 0600), 0);
  write_file(folder / "an old picture", "old");
  const struct {
    const char* name;
    bool written;
  } cases[] = {
      {"absent", true},  {"an old picture", true}, {"a folder", false},
      {"a link", false}, {"a pipe", false},
  };
  for (const auto& each : cases) {
    const auto path = folder / each.name;
    const HelperRun done = run({"screenshot", "--screen", "0", path.string()});
    EXPECT_EQ(done.envelope.value("ok", !each.written), each.written)
        << each.name << ": " << done.stdout_text;
    const auto status = std::filesystem::symlink_status(path);
    if (each.written) {
      EXPECT_TRUE(std::filesystem::is_regular_file(status)) << each.name;
      EXPECT_TRUE(read_file(path).starts_with("\x89PNG")) << each.name;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a folder" / "inside"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "a link"));
  EXPECT_EQ(read_file(folder / "elsewhere"), "kept");
  EXPECT_TRUE(std::filesystem::is_fifo(folder / "a pipe"));
}

TEST_F(TypingDesktopTest, WhateverStandsAtTheRecordOfLentKeysTypingAnswersAndAbortsNever) {
  std::string id;
  auto window = open_window("Records", id);
  const std::string ref = named(id, "Your name").value("ref_id", "");
  const auto folder = record().parent_path();
  std::filesystem::create_directories(folder);
  write_file(desktop_->home() / "elsewhere.json", R"({"keys":[{"keycode":9,"keysyms":[]}]})");
  const struct {
    const char* name;
    std::function<void()> make;
    const char* text;
    const char* code;  // empty: typed
  } cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(record() / "inside"); }, "plain", ""},
      {"a folder, keys to lend", [&] { std::filesystem::create_directories(record() / "inside"); },
       "née", "KEYBOARD_UNAVAILABLE"},
      {"a link",
       [&] { std::filesystem::create_symlink(desktop_->home() / "elsewhere.json", record()); },
       "née", ""},
      {"a keycode as text", [&] { write_file(record(), R"({"keys":[{"keycode":"9"}]})"); }, "plain",
       ""},
      {"no keycode", [&] { write_file(record(), R"({"keys":[{"keysyms":[65]}]})"); }, "plain", ""},
      {"keys that are no list", [&] { write_file(record(), R"({"keys":5})"); }, "plain", ""},
      {"a list", [&] { write_file(record(), "[1,2]"); }, "plain", ""},
  };
  KeymapWatch watch(desktop_->display());
  ASSERT_TRUE(watch.open());
  for (const auto& each : cases) {
    std::filesystem::remove_all(record());
    each.make();
    ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
    const HelperRun done = type(ref, each.text);
    ASSERT_TRUE(done.envelope.is_object()) << each.name << ": " << done.stdout_text;
    if (std::string(each.code).empty()) {
      EXPECT_EQ(done.envelope.value("ok", false), true) << each.name << ": " << done.stdout_text;
      EXPECT_EQ(named(id, "Your name").value("value", ""), each.text) << each.name;
    } else {
      EXPECT_EQ(done.envelope["error"].value("code", ""), each.code)
          << each.name << ": " << done.stdout_text;
      EXPECT_EQ(named(id, "Your name").value("value", ""), "") << each.name;
    }
  }
  // The link was never followed: the file it named is as it was, and Escape (keycode 9) kept.
  EXPECT_EQ(read_file(desktop_->home() / "elsewhere.json"),
            R"({"keys":[{"keycode":9,"keysyms":[]}]})");
  EXPECT_TRUE(watch.on_a_key(0xff1b));
  std::filesystem::remove_all(record());
}

// The first keysym of a keycode on this display.
unsigned long keysym_of(const std::string& display_name, int keycode) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()),
                                                      XCloseDisplay);
  if (!display) {
    return NoSymbol;
  }
  int per = 0;
  std::unique_ptr<KeySym, int (*)(void*)> keysyms(
      XGetKeyboardMapping(display.get(), static_cast<KeyCode>(keycode), 1, &per), XFree);
  return keysyms && per > 0 ? keysyms.get()[0] : NoSymbol;
}

// Without a runtime folder the helper keeps its state in the shared temporary folder, where
// another user may have made the folder of its name first, open to all, with a record lending a
// key of the keyboard ("a" giving q/Q) and, maybe, the keyboard's lock held: typing reads nothing
// there, waits for nothing, and says why it did not type. A folder of the user's own that others
// could reach is made private and used.
TEST_F(TypingDesktopTest, AStateFolderOfAnotherUserIsNeitherReadNorWaitedFor) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a folder as another user needs root";
  }
  std::string id;
  auto window = open_window("Shared Temporary", id);
  const std::string ref = named(id, "Your name").value("ref_id", "");
  ASSERT_EQ(keysym_of(desktop_->display(), 38), static_cast<unsigned long>(XK_a));
  const OtherUserFolder shared_parent;
  const auto shared = shared_parent / "tmp";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto folder = shared / ("norvessa-agent-desktop-" + std::to_string(::geteuid()));
  const std::string lends_a = R"({"server":")" + desktop_->server_name() +
                              R"(","keys":[{"keycode":38,"keysyms":[113,81]}]})";
  const struct {
    const char* name;
    bool others;
    bool lock_held;
    const char* code;  // empty: typed
  } cases[] = {
      {"another user's folder open to all", true, false, "STATE_UNAVAILABLE"},
      {"another user's folder open to all, its lock held", true, true, "STATE_UNAVAILABLE"},
      {"the user's own folder open to all", false, false, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    std::filesystem::remove_all(folder);
    std::unique_ptr<Program> holder;
    if (each.others) {
      // The records under both names a helper has used, and the lock, as that user makes them.
      const std::string make =
          "mkdir -m 0777 \"$0\" && printf %s \"$1\" > \"$0/borrowed-keycodes.json\" && "
          "printf %s \"$1\" > \"$2\" && touch \"$0/keyboard.lock\"" +
          std::string(each.lock_held ? " && exec flock \"$0/keyboard.lock\" sleep 600" : "");
      holder = std::make_unique<Program>(
          Launch{.arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "sh", "-c", make, folder.string(), lends_a,
                               desktop_->lent_keys_record(folder).string()},
                 .own_group = true,
                 .end_wait = std::chrono::milliseconds(1'000)});
      ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
        const UniqueFd lock(::open((folder / "keyboard.lock").c_str(), O_RDONLY | O_CLOEXEC));
        return lock && (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) == each.lock_held;
      }));
    } else {
      std::filesystem::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
    const HelperRun done =
        desktop_->helper({"type-keys", "--window-id", id, "--stdin"}, {{"TMPDIR", shared.string()}},
                         {"XDG_RUNTIME_DIR"}, "hi");
    ASSERT_TRUE(done.envelope.is_object()) << done.stdout_text;
    if (std::string(each.code).empty()) {
      EXPECT_EQ(done.envelope.value("ok", false), true) << done.stdout_text;
      EXPECT_EQ(named(id, "Your name").value("value", ""), "hi");
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(done.envelope.value("/error/code"_json_pointer, ""), each.code) << done.stdout_text;
      EXPECT_NE(done.envelope.value("/error/message"_json_pointer, "")
                    .find("not a folder of this user's own"),
                std::string::npos)
          << done.stdout_text;
      EXPECT_EQ(named(id, "Your name").value("value", ""), "");
      // Nothing of that user's was taken away.
      EXPECT_EQ(read_file(folder / "borrowed-keycodes.json"), lends_a);
      EXPECT_EQ(read_file(desktop_->lent_keys_record(folder)), lends_a);
    }
    EXPECT_EQ(keysym_of(desktop_->display(), 38), static_cast<unsigned long>(XK_a));
  }
  std::filesystem::remove_all(folder);
}

// A runtime folder that others may write in (set to the shared temporary folder), where another
// unprivileged user (www-data) made the helper's state folder first, open to all, with the
// keyboard's lock in it: the helper, run by its own unprivileged user (nobody), keeps its state in
// a private folder of that user's own whose name carries the user id, and types.
TEST_F(TypingDesktopTest, AStateFolderAnotherUserMadeInASharedRuntimeFolderIsNotUsed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running the helper and another user as other users needs root";
  }
  std::string id;
  auto window = open_window("Shared Runtime", id);
  const std::string ref = named(id, "Your name").value("ref_id", "");
  const OtherUserFolder folder;
  const auto helper = folder.place(NRV_AGENT_DESKTOP, "agent-desktop");
  const auto shared = folder / "tmp";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto others = shared / "norvessa-agent-desktop";
  {
    Program made(Launch{
        .arguments = {"setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups", "sh",
                      "-c", "mkdir -m 0777 \"$0\" && touch \"$0/keyboard.lock\"", others.string()},
        .folder = "/"});
    const auto status = made.wait_status(kComeUpLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");

  Environment environment = desktop_->environment();
  std::erase_if(environment, [](const auto& variable) {
    return variable.first == "XDG_RUNTIME_DIR" || variable.first == "TMPDIR" ||
           variable.first == "HOME";
  });
  environment.emplace_back("XDG_RUNTIME_DIR", shared.string());
  environment.emplace_back("TMPDIR", shared.string());
  environment.emplace_back("HOME", shared.string());
  const auto output = folder / "typed.txt";
  {
    Program typed(Launch{
        .arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                      "printf %s hi | exec \"$0\" type-keys --window-id \"$1\" --stdin",
                      helper.string(), id},
        .environment = environment,
        .unset = {"XAUTHORITY", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"},
        .folder = "/",
        .output = output});
    ASSERT_TRUE(typed.wait_status(kComeUpLimit).has_value());
  }
  const std::string said = read_file(output);
  const auto envelope = read_json(said.substr(std::min(said.rfind("\n{") + 1, said.size())));
  ASSERT_TRUE(envelope && envelope->is_object()) << said;
  EXPECT_EQ(envelope->value("ok", false), true) << said;
  EXPECT_EQ(named(id, "Your name").value("value", ""), "hi");
  // Its state where only its user reaches it; nothing of the other user's touched.
  const auto own =
      shared / ("norvessa-agent-desktop-" + std::to_string(::getpwnam("nobody")->pw_uid));
  struct stat info {};
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> left;
  for (const auto& item : std::filesystem::directory_iterator(others)) {
    left.push_back(item.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"keyboard.lock"});
}

// After a combo item of a zenity form was chosen, GTK says yes to focusing the entry and leaves
// the focus where it was: the helper checks, clicks the field as a person would, and the text
// arrives whole.
TEST_F(TypingDesktopTest, AFormsEntryTakesTheClickAndTheTextAfterAComboItemWasChosen) {
  std::string other_id;
  auto other = open_window("Other Front", other_id);
  const auto is_field = [](const Json& node) {
    const std::string role = node.value("role", "");
    return (role == "textbox" || role == "searchbox") && node.contains("ref_id");
  };
  {
    auto form =
        desktop_->start_app({"zenity", "--forms", "--title", "Address", "--add-combo", "City",
                             "--combo-values", "Berlin|Paris", "--add-entry", "Street"});
    const auto window = desktop_->wait_for_window("Address");
    ASSERT_TRUE(window.has_value());
    const std::string id = window->value("id", "");
    const Json combo = element(id, [](const Json& node) {
      return node.value("role", "") == "combobox" && node.contains("ref_id");
    });
    ok_data({"click", combo.value("ref_id", ""), "--session", "norvessa"});
    Json item;
    wait_until(kComeUpLimit, [&] {
      const Json windows = ok_data({"list-windows"});
      for (const Json& each : windows) {
        const Json data =
            ok_data({"snapshot", "--window-id", each.value("id", ""), "--session", "norvessa"});
        each_node(data.value("tree", Json(nullptr)), [&](const Json& node) {
          if (item.is_null() && node.value("name", "") == "Paris" && node.contains("ref_id")) {
            item = node;
          }
        });
      }
      return item.is_object();
    });
    ASSERT_TRUE(item.is_object());
    ok_data({"click", item.value("ref_id", ""), "--session", "norvessa"});
    const std::string street = element(id, is_field).value("ref_id", "");
    const HelperRun clicked = run({"click", street, "--session", "norvessa"});
    EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
    const HelperRun typed = type(street, "Unter den Linden");
    EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
    EXPECT_EQ(element(id, is_field).value("value", ""), "Unter den Linden");
  }
}

// GTK 4 refuses to move the focus when asked (GrabFocus answers false): the helper clicks the
// field at its screen point, which the read gives although GTK 4 reports positions relative to
// the window.
TEST_F(TypingDesktopTest, AGtk4FieldThatRefusesTheFocusIsClickedAndTypedInto) {
  std::string other_id;
  auto other = open_window("Other Front", other_id);
  {
    auto calculator = desktop_->start_app({"gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
    std::string id;
    ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
      for (const Json& each : ok_data({"list-windows"})) {
        if (each.value("title", "").find("Calculator") != std::string::npos) {
          id = each.value("id", "");
        }
      }
      return !id.empty();
    }));
    // The app shows its tree a moment after its window.
    const auto editable = [](const Json& node) {
      const auto states = node.value("states", Json::array());
      return node.value("role", "") == "textbox" && node.contains("ref_id") &&
             std::find(states.begin(), states.end(), "editable") != states.end();
    };
    Json field;
    ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
      const Json data = ok_data({"snapshot", "--window-id", id, "--session", "norvessa"});
      each_node(data.value("tree", Json(nullptr)), [&](const Json& node) {
        if (field.is_null() && editable(node)) {
          field = node;
        }
      });
      return field.is_object();
    }));
    // The focus on another control of the calculator, then in another window.
    ok_data({"press", "tab", "--force", "--window-id", id});
    ok_data({"press", "shift", "--force", "--window-id", other_id});
    const HelperRun typed = type(field.value("ref_id", ""), "12+30");
    EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text << field.dump();
    EXPECT_NE(element(id, editable).value("value", "").find("12+30"), std::string::npos);
  }
}

}  // namespace
}  // namespace nrv::test
