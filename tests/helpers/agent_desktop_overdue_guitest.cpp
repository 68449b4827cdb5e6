// The desktop helper ending by its own alarm: a command held past its budget at a chosen point
// (while its reply is built, in the middle of a chunk of typed keys) answers one TIMEOUT envelope
// and leaves the desktop as it found it. The helper runs under gdb, which stops it at the point
// and lets it go once its alarm is due, as a desktop that stopped answering there would hold it:
// no timing decides where the alarm meets the command.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace nrv::test {
namespace {

// Run by gdb: stops the helper at NRV_HELD_AT once it was passed NRV_HELD_AFTER times, says so in
// "held" (and its process id in "pid"), and lets it go on once the test wrote "go" and the helper's
// alarm is pending (SIGALRM, signal 14, in the process's pending set). The alarm goes to the helper
// unseen by gdb. The helper's standard input and output are files of the folder, and its exit code
// is written there.
constexpr const char* kHoldScript = R"(import gdb, os, shlex, time
folder = os.environ["NRV_HELD_FOLDER"]
def path(name):
    return os.path.join(folder, name)
def write(name, text):
    with open(path(name), "w") as out:
        out.write(text)
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")
gdb.execute("handle SIGALRM nostop noprint pass")
point = gdb.Breakpoint(os.environ["NRV_HELD_AT"])
point.ignore_count = int(os.environ["NRV_HELD_AFTER"])
gdb.events.exited.connect(lambda event: write("exit-code", str(getattr(event, "exit_code", -1))))
shown = gdb.execute("show args", to_string=True)
args = shown[shown.index('"') + 1:shown.rindex('"')]
gdb.execute("run %s < %s > %s" % (args, shlex.quote(path("input")), shlex.quote(path("envelope"))))
pid = gdb.selected_inferior().pid
write("pid", str(pid))
def alarm_due():
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("State:") and line.split()[1] in ("Z", "X"):
                    return True  # the test ended it while it was held
                if line.startswith("ShdPnd:"):
                    return int(line.split()[1], 16) & (1 << 13) != 0
    except OSError:
        return True
    return False
if pid != 0:
    point.enabled = False
    write("held", "alarm already due" if alarm_due() else "before its alarm")
    while not os.path.exists(path("go")) or not alarm_due():
        time.sleep(0.02)
    gdb.execute("continue")
)";

// How long gdb may take to bring the helper to its hold point, and to end once it is let go.
// Most of it is gdb's start: it reads the helper's symbols, and stops at each of the forty-odd
// libraries the helper loads to read theirs and place the pending breakpoint. A fraction of a
// second on an idle machine, that took 21 s with a twentieth of a core to run on (two cores
// under a load of a hundred), 37 s with less, and more than 30 s on a CI machine under a load
// of twenty. Only a helper that never gets there waits this long.
constexpr std::chrono::milliseconds kHeldComeUpLimit{180'000};

// The typing budget of a typing held in its third chunk. It must outlast the way to the hold
// point, and its alarm is what the test then waits for. Under gdb every key event before the
// point stops the helper once (the breakpoint counts its passes), which on a loaded machine
// took longer than the 3.6 s that a 5 s budget leaves the typing: it stopped itself between
// chunks, before the point.
constexpr const char* kHeldTypingBudgetMs = "20000";

// Where the helper is held: a function and how many of its calls pass first.
struct HoldPoint {
  std::string function;
  int passed = 0;
};

struct HeldRun {
  // "before its alarm" when the helper reached the point in time; empty when it never did.
  std::string held;
  pid_t pid = -1;  // the helper's, once it was held
  HelperRun run;
};

// The keysyms of every key of the keyboard map, as a client reads them.
std::vector<KeySym> keyboard_map(const std::string& display_name) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()),
                                                      XCloseDisplay);
  if (!display) {
    return {};
  }
  int low = 0;
  int high = 0;
  XDisplayKeycodes(display.get(), &low, &high);
  int per = 0;
  std::unique_ptr<KeySym, int (*)(void*)> map(
      XGetKeyboardMapping(display.get(), static_cast<KeyCode>(low), high - low + 1, &per), XFree);
  if (!map) {
    return {};
  }
  return {map.get(), map.get() + static_cast<std::ptrdiff_t>(high - low + 1) * per};
}

// How many keys of a keyboard map give a Cyrillic letter.
std::ptrdiff_t cyrillic_keys(const std::vector<KeySym>& map) {
  return std::count_if(map.begin(), map.end(),
                       [](KeySym keysym) { return keysym >= 0x6a1 && keysym <= 0x6ff; });
}

class OverdueDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{.window_manager = true});
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  // Runs the helper under gdb, held at `point` until its alarm is due; `while_held` looks at the
  // desktop meanwhile.
  HeldRun run_held(const std::vector<std::string>& args, const HoldPoint& point,
                   const Environment& extra, const std::string& input,
                   const std::function<void()>& while_held) {
    const auto folder = desktop_->home() / "held";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    write_file(folder / "hold.py", kHoldScript);
    write_file(folder / "input", input);
    Environment env = desktop_->environment();
    env.insert(env.end(), extra.begin(), extra.end());
    env.emplace_back("NRV_HELD_FOLDER", folder.string());
    env.emplace_back("NRV_HELD_AT", point.function);
    env.emplace_back("NRV_HELD_AFTER", std::to_string(point.passed));
    std::vector<std::string> arguments{"gdb",    "-q",
                                       "-batch", "-nx",
                                       "-x",     (folder / "hold.py").string(),
                                       "--args", NRV_AGENT_DESKTOP};
    arguments.insert(arguments.end(), args.begin(), args.end());
    Program gdb(Launch{.arguments = arguments,
                       .environment = env,
                       .unset = {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"},
                       .output = desktop_->home() / "gdb.out",
                       .own_group = true});
    HeldRun result;
    wait_until(kHeldComeUpLimit, [&] {
      return std::filesystem::exists(folder / "held") || std::filesystem::exists(folder / "go") ||
             !gdb.running();
    });
    if (std::filesystem::exists(folder / "held")) {
      result.held = read_file(folder / "held");
      result.pid = std::stoi(read_file(folder / "pid"));
      held_pid_ = result.pid;
      while_held();
    }
    write_file(folder / "go", "");
    EXPECT_TRUE(gdb.wait_status(kHeldComeUpLimit).has_value())
        << read_file(desktop_->home() / "gdb.out");
    result.run.stdout_text = read_file(folder / "envelope");
    auto parsed = read_json(result.run.stdout_text);
    result.run.envelope = parsed ? *parsed : Json(nullptr);
    if (std::filesystem::exists(folder / "exit-code")) {
      result.run.exit_code = std::stoi(read_file(folder / "exit-code"));
    }
    std::filesystem::remove_all(folder);
    return result;
  }

  static std::unique_ptr<PrivateDesktop> desktop_;
  pid_t held_pid_ = -1;  // the helper's while it is held
};
std::unique_ptr<PrivateDesktop> OverdueDesktopTest::desktop_;

// One envelope, the alarm's: a reply cut anywhere or a second envelope would not read as one.
void expect_alarms_envelope(const HeldRun& held) {
  EXPECT_EQ(held.held, "before its alarm");
  ASSERT_TRUE(held.run.envelope.is_object()) << held.run.stdout_text;
  EXPECT_EQ(held.run.envelope.value("ok", true), false) << held.run.stdout_text;
  EXPECT_EQ(held.run.envelope.value("/error/code"_json_pointer, ""), "TIMEOUT")
      << held.run.stdout_text;
  EXPECT_EQ(held.run.envelope.value("/error/message"_json_pointer, ""),
            "The desktop did not answer in time.")
      << held.run.stdout_text;
  EXPECT_EQ(std::count(held.run.stdout_text.begin(), held.run.stdout_text.end(), '\n'), 1)
      << held.run.stdout_text;
  EXPECT_EQ(held.run.exit_code, 1);
}

TEST_F(OverdueDesktopTest, AReplyStillBuiltWhenTheBudgetEndsAnswersTheAlarmsTimeout) {
  auto window = desktop_->start({NRV_DESKTOP_TEST_WINDOW, "--title", "Listed Late"});
  ASSERT_TRUE(desktop_->wait_for_window("Listed Late").has_value());
  const HeldRun held = run_held({"list-windows"}, {"nrv::desktop::envelope_of", 0},
                                {{"NRV_AGENT_DESKTOP_BUDGET_MS", "1000"}}, "", [] {});
  expect_alarms_envelope(held);
}

TEST_F(OverdueDesktopTest, TypingEndedByItsAlarmInTheMiddleOfAChunkGivesTheLentKeysBack) {
  auto window = desktop_->start({NRV_DESKTOP_TEST_WINDOW, "--title", "Typed Late"});
  const auto shown = desktop_->wait_for_window("Typed Late");
  ASSERT_TRUE(shown.has_value());
  const HelperRun read = desktop_->helper(
      {"snapshot", "--window-id", shown->value("id", ""), "--session", "norvessa"});
  std::string ref;
  std::function<void(const Json&)> find_field = [&](const Json& node) {
    if (node.value("name", "") == "Your name" && node.value("role", "") == "textbox") {
      ref = node.value("ref_id", "");
    }
    for (const auto& child : node.value("children", Json::array())) {
      find_field(child);
    }
  };
  find_field(read.envelope.value("/data/tree"_json_pointer, Json(nullptr)));
  ASSERT_FALSE(ref.empty()) << read.stdout_text;

  const auto record = desktop_->lent_keys_record();
  const std::vector<KeySym> before = keyboard_map(desktop_->display());
  ASSERT_FALSE(before.empty());
  // Cyrillic is on no key of the test keyboard: typing it borrows keys. The helper is held in
  // the third chunk's keys (16 characters a chunk, two events a key).
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += "съешь же ещё этих мягких булок ";
  }
  const HeldRun held = run_held(
      {"type", ref, "--stdin", "--session", "norvessa"}, {"XTestFakeKeyEvent", 2 * 16 * 2 + 5},
      {{"NRV_AGENT_DESKTOP_TYPING_BUDGET_MS", kHeldTypingBudgetMs}}, text, [&] {
        // The keys are lent while the helper is held: what follows gives them back.
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_GT(cyrillic_keys(keyboard_map(desktop_->display())), 0);
      });
  expect_alarms_envelope(held);
  const std::vector<KeySym> after = keyboard_map(desktop_->display());
  EXPECT_TRUE(after == before) << cyrillic_keys(after) << " keysyms still lent";
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The keycodes that a record of lent keys names.
std::vector<int> recorded_keycodes(const std::filesystem::path& record) {
  std::vector<int> codes;
  const auto parsed = read_json(read_file(record));
  if (parsed && parsed->is_object()) {
    for (const auto& key : parsed->value("keys", Json::array())) {
      codes.push_back(key.value("keycode", 0));
    }
  }
  return codes;
}

// Keys lent by a typing killed on one display are given back there only: a typing of the same
// user on another display, where those keycodes are keys of its own, neither blanks them nor
// takes the record, and the next typing on the first display mends it.
TEST_F(OverdueDesktopTest, KeysLentByATypingKilledOnOneDisplayAreGivenBackThereOnly) {
  PrivateDesktop second(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(second.ready()) << second.failure();
  auto window = desktop_->start({NRV_DESKTOP_TEST_WINDOW, "--title", "Killed Typing"});
  const auto shown = desktop_->wait_for_window("Killed Typing");
  ASSERT_TRUE(shown.has_value());
  auto second_window = second.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Second Display"});
  const auto second_shown = second.wait_for_window("Second Display");
  ASSERT_TRUE(second_shown.has_value());

  const auto record = desktop_->lent_keys_record();
  const std::vector<KeySym> before = keyboard_map(desktop_->display());
  ASSERT_FALSE(before.empty());
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "é€ü ";
  }
  // Killed in the third chunk's keys, as a person's kill or a crash would end it.
  std::vector<int> lent;
  run_held({"type-keys", "--window-id", shown->value("id", ""), "--stdin"},
           {"XTestFakeKeyEvent", 2 * 16 * 2 + 5}, {}, text, [&] {
             lent = recorded_keycodes(record);
             ASSERT_EQ(::kill(held_pid_, SIGKILL), 0);
           });
  ASSERT_EQ(lent.size(), 3u) << read_file(record);
  ASSERT_TRUE(keyboard_map(desktop_->display()) != before) << "the keys stay lent";

  // On the second display those keycodes give keys of their own.
  std::unique_ptr<Display, int (*)(Display*)> other(XOpenDisplay(second.display().c_str()),
                                                    XCloseDisplay);
  ASSERT_TRUE(other);
  for (std::size_t i = 0; i < lent.size(); ++i) {
    KeySym own = XK_F13 + i;
    XChangeKeyboardMapping(other.get(), lent[i], 1, &own, 1);
  }
  XSync(other.get(), False);
  const std::vector<KeySym> second_before = keyboard_map(second.display());
  const HelperRun typed =
      second.helper({"type-keys", "--window-id", second_shown->value("id", ""), "--stdin"},
                    {{"XDG_RUNTIME_DIR", (desktop_->home() / "runtime").string()}}, {}, "plain");
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_TRUE(keyboard_map(second.display()) == second_before) << "a key of its own was blanked";
  EXPECT_EQ(recorded_keycodes(record), lent);
  EXPECT_TRUE(keyboard_map(desktop_->display()) != before);

  // The next typing on the first display gives them back there.
  const HelperRun mended = desktop_->helper(
      {"type-keys", "--window-id", shown->value("id", ""), "--stdin"}, {}, {}, "plain");
  EXPECT_EQ(mended.envelope.value("ok", false), true) << mended.stdout_text;
  EXPECT_TRUE(keyboard_map(desktop_->display()) == before);
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace nrv::test
