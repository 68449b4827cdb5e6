// The desktop helper's commands that change text, on a desktop of the tests' own: the CLIPBOARD
// selection read, owned and cleared, and text set or typed into the GTK test window's entries,
// as the engine runs them (one process per command).

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace nrv::test {
namespace {

// Whether a process is gone (or only waits to be reaped by whoever adopted it).
bool process_ended(long pid) {
  // A pid whose stat file cannot be read counts as ended, so a process already reaped answers true
  // as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  // The state letter follows the command name, which sits in parentheses and may itself hold ')',
  // so the last ')' is searched; for "123 (sh) Z 1 …" the ')' is at index 7 and index 9 holds 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// One private desktop serves the whole suite, while each test gets a fresh fixture and so starts
// with an empty list of clipboard owners.
class InputDesktopTest : public ::testing::Test {
 protected:
  // Built once for every test in the suite; SetUp reports its failure instead of each test failing
  // on its own.
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{});
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  // Clipboard owners outlive the commands by design: each test ends the ones it made.
  void TearDown() override {
    // Clearing first lets owners end by themselves, as the clipboard tests expect; only those
    // still running afterwards are killed.
    desktop_->helper({"clipboard-clear"});
    for (const long pid : owners_) {
      // A pid already gone or a zombie is skipped, so only live owners are signalled.
      if (!process_ended(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }

  // No extra environment and no removed variables; the optional input is fed to the helper's
  // standard input.
  HelperRun run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    return desktop_->helper(args, {}, {}, input);
  }

  // A failed command is recorded as a test failure but still returns its data, or null when the
  // reply has none, so the test goes on and reports more.
  Json ok_data(const std::vector<std::string>& args,
               const std::optional<std::string>& input = std::nullopt) {
    const HelperRun done = run(args, input);
    EXPECT_EQ(done.envelope.value("ok", false), true) << done.stdout_text;
    return done.envelope.value("data", Json(nullptr));
  }

  // Puts a text on the clipboard and remembers its owner for the teardown.
  long set_clipboard(const std::string& text) {
    // The text reaches the helper on standard input, and the reply names the process left holding
    // the clipboard.
    const Json data = ok_data({"clipboard-set", "--stdin"}, text);
    const long pid = data.value("owner_pid", 0L);
    EXPECT_GT(pid, 0) << data.dump();
    // A missing or zero pid is not kept, so the teardown never calls kill with 0, which would
    // signal the whole process group.
    if (pid > 0) {
      owners_.push_back(pid);
    }
    return pid;
  }

  // The window id is written only when the window showed and a place for it was given; the program
  // is returned either way so its window closes when the caller drops it.
  std::unique_ptr<Program> open_window(const std::string& title,
                                       std::vector<std::string> extra = {},
                                       std::string* window_id = nullptr) {
    std::vector<std::string> arguments{NRV_DESKTOP_TEST_WINDOW, "--title", title};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto program = desktop_->start(arguments);
    const auto window = desktop_->wait_for_window(title);
    EXPECT_TRUE(window.has_value()) << title << " never showed";
    if (window && window_id != nullptr) {
      *window_id = window->value("id", "");
    }
    return program;
  }

  // The element of a window's snapshot with this name (its ref and value), read afresh.
  Json element(const std::string& window_id, const std::string& name) {
    // Each call takes a new snapshot, so values read after a command reflect that command.
    const Json data = ok_data({"snapshot", "--window-id", window_id, "--session", "norvessa"});
    Json found;
    // Depth-first walk with an explicit stack: children are pushed in order and popped from the
    // back, so later siblings are visited first, and the first match reached in that order is
    // kept.
    std::vector<Json> pending{data.value("tree", Json(nullptr))};
    while (!pending.empty()) {
      const Json node = pending.back();
      pending.pop_back();
      // Anything but an object, such as a null tree, is skipped rather than read.
      if (!node.is_object()) {
        continue;
      }
      if (node.value("name", "") == name && found.is_null()) {
        found = node;
      }
      for (const auto& child : node.value("children", Json::array())) {
        pending.push_back(child);
      }
    }
    EXPECT_TRUE(found.is_object()) << name << " is not in " << data.dump();
    return found;
  }

  // An element that is missing or has no value reads as an empty string.
  std::string value_of(const std::string& window_id, const std::string& name) {
    return element(window_id, name).value("value", "");
  }

  // The text goes on standard input, so line breaks, tabs and any bytes arrive unquoted.
  HelperRun type(const std::string& ref, const std::string& text) {
    return run({"type", ref, "--stdin", "--session", "norvessa"}, text);
  }

  static std::unique_ptr<PrivateDesktop> desktop_;
  // Owner pids gathered by set_clipboard during one test and ended in its TearDown.
  std::vector<long> owners_;
};
std::unique_ptr<PrivateDesktop> InputDesktopTest::desktop_;

TEST_F(InputDesktopTest, TextSetByOneProcessIsReadByTheNextAndClearedByAThird) {
  // Non-ASCII text checks that UTF-8 survives being set by one process and read by another.
  const std::string text = "héllo wörld €";
  const long owner = set_clipboard(text);
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", ""), text);

  // A text on the clipboard is no picture: the auto probe answers found false and writes no file.
  const auto out = desktop_->home() / "probe.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe.value("found", true), false) << probe.dump();
  EXPECT_FALSE(std::filesystem::exists(out));

  // Clearing ends the current owner, so the following read finds no text at all.
  ok_data({"clipboard-clear"});
  const Json empty = ok_data({"clipboard-get"});
  EXPECT_FALSE(empty.contains("text")) << empty.dump();
  // The owner ends once another (here: nobody) holds the clipboard.
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return process_ended(owner); }));
}

// An empty text is still a text: the read answers "" rather than leaving out the field, so the
// default "missing" would show otherwise.
TEST_F(InputDesktopTest, ANewTextReplacesTheOldOneAndEndsItsOwner) {
  const long first = set_clipboard("first");
  set_clipboard("");
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", "missing"), "");
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return process_ended(first); }));
}

// With nothing on the clipboard the plain read answers an empty object, and the probe answers
// found false and nothing else.
TEST_F(InputDesktopTest, AnEmptyClipboardReadsOkWithoutTextAndFindsNothing) {
  ok_data({"clipboard-clear"});
  const Json plain = ok_data({"clipboard-get"});
  EXPECT_EQ(plain, Json::object());
  const auto out = desktop_->home() / "nothing.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe, (Json{{"found", false}}));
}

// The test window owns a picture and no text, so the plain read has no text field.
TEST_F(InputDesktopTest, APictureOnTheClipboardIsFoundAndWrittenAsPng) {
  auto window = open_window("Picture Owner", {"--clipboard-image"});
  const Json plain = ok_data({"clipboard-get"});
  EXPECT_FALSE(plain.contains("text")) << plain.dump();

  const auto out = desktop_->home() / "clipboard.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe.value("found", false), true) << probe.dump();
  // libpng's simplified reader, asked for RGB, gives three bytes per pixel: rgb[0] and rgb[1] are
  // the first pixel's red and green.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, out.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  EXPECT_EQ(image.width, 16U);
  EXPECT_EQ(image.height, 12U);
  EXPECT_EQ(rgb[0], 0xff);
  EXPECT_EQ(rgb[1], 0);
}

TEST_F(InputDesktopTest, ATextSentInPiecesIsReadWhole) {
  // GTK hands this text over in several pieces, so a reader that took only the first would fail
  // the size check.
  constexpr long kBytes = 300'000;  // above what GTK sends in one piece
  auto window = open_window("Long Text Owner", {"--clipboard-text", std::to_string(kBytes)});
  const std::string text = ok_data({"clipboard-get"}).value("text", "");
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kBytes));
  // Every 9,973rd byte is sampled against the pattern 'a' + i % 26; at i = 9,973 that is 'p',
  // since 9,973 % 26 is 15.
  for (long i = 0; i < kBytes; i += 9'973) {
    ASSERT_EQ(text[static_cast<std::size_t>(i)], static_cast<char>('a' + i % 26)) << i;
  }
}

// Each case is refused with its code: a png format, auto with no --out, set without --stdin, a
// text holding the invalid UTF-8 byte 0xff, and clear with an extra argument.
TEST_F(InputDesktopTest, BadClipboardArgumentsAndTextsAreRefusedAndChangeNothing) {
  set_clipboard("kept");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string code;
  } cases[] = {
      {{"clipboard-get", "--format", "png", "--out", "/tmp/x.png"}, std::nullopt, "INVALID_ARGS"},
      {{"clipboard-get", "--format", "auto"}, std::nullopt, "INVALID_ARGS"},
      {{"clipboard-set"}, std::string("text"), "INVALID_ARGS"},
      {{"clipboard-set", "--stdin"}, std::string("bad \xff byte"), "INVALID_INPUT"},
      {{"clipboard-clear", "now"}, std::nullopt, "INVALID_ARGS"},
  };
  // Each case is its own helper process, as the engine runs them; the final read shows none of
  // them replaced "kept".
  for (const auto& each : cases) {
    const HelperRun done = run(each.args, each.input);
    EXPECT_EQ(done.envelope.value("ok", true), false) << done.stdout_text;
    EXPECT_EQ(done.envelope["error"].value("code", ""), each.code) << done.stdout_text;
  }
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", ""), "kept");
}

// The same text is put in twice, once by set-value and once by typing, each into an emptied entry.
TEST_F(InputDesktopTest, SetValueAndTypePutTheTextIntoTheEntryExactly) {
  std::string id;
  auto window = open_window("Typing Window", {}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  const std::string text = "héllo wörld €";

  // set-value writes the whole value at once; the empty set-value afterwards clears the entry
  // before typing.
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, text);
  EXPECT_EQ(value_of(id, "Your name"), text);

  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
  const HelperRun typed = type(ref, text);
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(value_of(id, "Your name"), text);
  // The keys lent to "é", "ö" and "€" are given back, and nothing is left to mend.
  EXPECT_FALSE(std::filesystem::exists(desktop_->lent_keys_record()));
}

TEST_F(InputDesktopTest, TypingKeepsWhatTheFocusedEntryHeldAndMindsCapsLock) {
  std::string id;
  auto window = open_window("Caps Window", {}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  // The entry has the focus and its text "Ada", with the cursor at its end.
  ok_data({"press", "right", "--force", "--window-id", id});
  // XCloseDisplay is the deleter, so the connection closes even when an assertion returns early.
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(desktop_->display().c_str()),
                                                      XCloseDisplay);
  ASSERT_TRUE(display);
  // Caps Lock is locked on the core keyboard, and XSync makes the server apply it before the
  // helper types.
  XkbLockModifiers(display.get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(display.get(), False);
  const HelperRun typed = type(ref, " Lovelace, née Byron; ÉTÉ €");
  // Caps Lock is unlocked before the checks so that later tests do not inherit it; the expected
  // value keeps its mixed case in spite of it.
  XkbLockModifiers(display.get(), XkbUseCoreKbd, LockMask, 0);
  XSync(display.get(), False);
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(value_of(id, "Your name"), "Ada Lovelace, née Byron; ÉTÉ €");
}

// Lines, as a long text is written: one line of thousands of characters would measure the
// app's relayout of that line on every key, not the typing.
TEST_F(InputDesktopTest, ALongCyrillicTextWithLinesIsTypedExactlyIntoMultiLineText) {
  // The 47 letters take 94 bytes, and i steps two bytes at a time, wrapping to 0.
  std::string id;
  auto window = open_window("Cyrillic Window", {"--notes"}, &id);
  const std::string ref = element(id, "Notes").value("ref_id", "");
  const std::string alphabet = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМН";
  std::string text;
  // Every 60th step is a line break, so a line is at most 59 letters; a text at 9,499 bytes takes
  // a break rather than a two-byte letter, so the loop always ends at exactly 9,500.
  for (std::size_t i = 0, letters = 0; text.size() < 9'500; i = (i + 2) % alphabet.size()) {
    if (++letters % 60 == 0 || text.size() == 9'499) {
      text += "\n";
      continue;
    }
    text += alphabet.substr(i, 2);  // each of these letters is two bytes
  }
  ASSERT_EQ(text.size(), 9'500U);
  const HelperRun typed = type(ref, text);
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  // A read shows only the start of a long value: the whole text is copied out instead.
  ok_data({"press", "ctrl+a", "--force", "--window-id", id});
  ok_data({"press", "ctrl+c", "--force", "--window-id", id});
  std::string value;
  // The copy reaches the clipboard some time after the key press, so the read is retried until it
  // is at least as long as the text.
  wait_until(kComeUpLimit, [&] {
    value = ok_data({"clipboard-get"}).value("text", "");
    return value.size() >= text.size();
  });
  EXPECT_EQ(value.size(), text.size());
  // The first differing byte is reported so that a mismatch in 9,500 bytes can be found.
  const auto differs = std::mismatch(value.begin(), value.end(), text.begin(), text.end());
  EXPECT_TRUE(value == text) << "the typed text differs from the text given at byte "
                             << (differs.first - value.begin());
}

// The entry is filled with "kept" first: its staying so shows the refusal comes before any key is
// sent.
TEST_F(InputDesktopTest, TabsAndLineBreaksAreRefusedInAOneLineEntryAndNothingIsTyped) {
  std::string id;
  auto window = open_window("Refusing Window", {}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "kept");
  // A tab, a line break and a bell are each refused with UNTYPABLE_TEXT in a one-line entry.
  for (const std::string text : {"user\tsecret", "one\ntwo", "bell\a"}) {
    const HelperRun done = type(ref, text);
    EXPECT_EQ(done.envelope.value("ok", true), false) << done.stdout_text;
    EXPECT_EQ(done.envelope["error"].value("code", ""), "UNTYPABLE_TEXT") << done.stdout_text;
  }
  EXPECT_EQ(value_of(id, "Your name"), "kept");
}

// In multi-line text a tab is text; where the text moves the focus on at a tab instead, the
// typing stops there and says so, typing nothing into the field the focus went to.
TEST_F(InputDesktopTest, ATabIsTextInMultiLineTextAndStopsTypingWhereItMovesTheFocus) {
  std::string id;
  auto window = open_window("Tab Window", {"--notes"}, &id);
  const std::string ref = element(id, "Notes").value("ref_id", "");
  // In multi-line text the tab and the line break both land as they are.
  const std::string tabbed = "name\tqty\napples\t3";
  const HelperRun typed = type(ref, tabbed);
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(value_of(id, "Notes"), tabbed);

  std::string moving_id;
  // Here the text moves the focus on at a tab: "ab" stays, and "Your name" keeps its own "Ada", so
  // "cd" went nowhere.
  auto moving = open_window("Tab Moving Window", {"--notes-tab-moves"}, &moving_id);
  const std::string notes = element(moving_id, "Notes").value("ref_id", "");
  const HelperRun stopped = type(notes, "ab\tcd");
  EXPECT_EQ(stopped.envelope.value("ok", true), false) << stopped.stdout_text;
  EXPECT_EQ(stopped.envelope["error"].value("code", ""), "FOCUS_CHANGED") << stopped.stdout_text;
  EXPECT_EQ(value_of(moving_id, "Notes"), "ab");
  EXPECT_EQ(value_of(moving_id, "Your name"), "Ada");
}

TEST_F(InputDesktopTest, TypingByRefWhileAnotherWindowHasTheFocusLandsInTheTarget) {
  std::string target_id;
  std::string other_id;
  auto target = open_window("Target Window", {}, &target_id);
  auto other = open_window("Other Window", {}, &other_id);
  const std::string ref = element(target_id, "Your name").value("ref_id", "");
  // The target is emptied first so its value afterwards can only come from this typing.
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
  {
    // The test's own X connection gives the input focus to the other window and is closed at the
    // end of the block.
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(desktop_->display().c_str()),
                                                        XCloseDisplay);
    ASSERT_TRUE(display);
    XSetInputFocus(display.get(), std::stoul(other_id.substr(2)), RevertToParent, CurrentTime);
    XSync(display.get(), False);
  }
  // Typing by ref must bring the text into the target; the other window's entry keeps "Ada".
  const HelperRun typed = type(ref, "into the target");
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(value_of(target_id, "Your name"), "into the target");
  EXPECT_EQ(value_of(other_id, "Your name"), "Ada");
}

TEST_F(InputDesktopTest, TypingStopsWhenTheFocusMovesAway) {
  std::string id;
  // The window takes the focus away after three characters, so of the 200 only "xxx" lands and the
  // command answers FOCUS_CHANGED.
  auto window = open_window("Focus Thief Window", {"--steal-focus-after", "3"}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  ok_data({"set-value", ref, "--stdin", "--session", "norvessa"}, "");
  const HelperRun done = type(ref, std::string(200, 'x'));
  EXPECT_EQ(done.envelope.value("ok", true), false) << done.stdout_text;
  EXPECT_EQ(done.envelope["error"].value("code", ""), "FOCUS_CHANGED") << done.stdout_text;
  EXPECT_EQ(value_of(id, "Your name"), "xxx");
}

// A run killed mid-typing leaves a key mapped and a record of it; the next run must restore the
// key and remove the record.
TEST_F(InputDesktopTest, KeysLentByAKilledRunAreGivenBackByTheNext) {
  std::string id;
  auto window = open_window("Mending Window", {}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(desktop_->display().c_str()),
                                                      XCloseDisplay);
  ASSERT_TRUE(display);
  // A free key, lent as a killed run would have left it.
  int low = 0;
  int high = 0;
  XDisplayKeycodes(display.get(), &low, &high);
  int per = 0;
  // The map holds per keysyms for each keycode from low up, so a code's entries start at (code -
  // low) * per.
  KeySym* map = XGetKeyboardMapping(display.get(), static_cast<KeyCode>(low), high - low + 1, &per);
  int spare = 0;
  // The search runs from the highest keycode down and stops at the first code whose keysyms are
  // all NoSymbol.
  for (int code = high; code >= low && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) {
      empty = empty && map[(code - low) * per + i] == NoSymbol;
    }
    spare = empty ? code : 0;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  // 0x1000000 plus a Unicode code point is the X keysym for that character.
  KeySym lent = 0x1000000 + 0x263a;
  XChangeKeyboardMapping(display.get(), spare, 1, &lent, 1);
  XSync(display.get(), False);
  // The record names this server and the spare keycode with an empty keysym list, which is what
  // the check after the run expects the key to hold again.
  std::filesystem::create_directories(desktop_->state_folder());
  write_file(desktop_->lent_keys_record(),
             "{\"server\":\"" + desktop_->server_name() +
                 "\",\"keys\":[{\"keycode\":" + std::to_string(spare) + ",\"keysyms\":[]}]}");

  // A plain ASCII text needs no lent key, so any restoring the run does comes from the record.
  const HelperRun typed = type(ref, "plain");
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  int count = 0;
  KeySym* after = XGetKeyboardMapping(display.get(), static_cast<KeyCode>(spare), 1, &count);
  EXPECT_EQ(after[0], static_cast<KeySym>(NoSymbol));
  XFree(after);
  EXPECT_FALSE(std::filesystem::exists(desktop_->lent_keys_record()));
}

// The ref is taken while the window is open; dropping the program closes the window.
TEST_F(InputDesktopTest, TextCommandsOnAClosedWindowAnswerTheStaleRef) {
  std::string id;
  auto window = open_window("Closing Window", {}, &id);
  const std::string ref = element(id, "Your name").value("ref_id", "");
  window.reset();
  // The commands are sent only after list-windows no longer shows the window, so the ref is stale
  // for certain.
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const Json windows = ok_data({"list-windows"});
    return std::none_of(windows.begin(), windows.end(),
                        [&](const Json& w) { return w.value("id", "") == id; });
  }));
  // Both commands answer STALE_REF for a ref whose window is gone.
  for (const std::string command : {"type", "set-value"}) {
    const HelperRun done = run({command, ref, "--stdin", "--session", "norvessa"}, "text");
    EXPECT_EQ(done.envelope["error"].value("code", ""), "STALE_REF") << done.stdout_text;
  }
}

}  // namespace
}  // namespace nrv::test
