// Typing, the focused element and the clipboard tools of the agent-desktop engine, against the
// stand-in helper whose clipboard and focus outlive each run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "desktop_stand_in_fixture.hpp"
#include "engine_printers.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::run_until_done;
using Commands = std::vector<std::vector<std::string>>;

// The one focused match the helper reports for window w-2. Its states hold a non-string 7 and its
// bounds keys are out of order, while kBodyFingerprint keeps only the string states and sorts the
// bounds keys.
const Json kBodyMatch = {{"role", "textbox"},
                         {"name", "Body"},
                         {"ref_id", "body"},
                         {"type", "text"},
                         {"states", {"focused", "editable", 7}},
                         {"bounds", {{"y", 40}, {"x", 10}, {"width", 300}, {"height", 20}}}};

// Builds the desktop the helper replays. Two windows, of which only w-2 is focused. Two apps, and
// only Editor has a bundle id. One focused match in w-2. A tree for w-1 whose textbox "User"
// yields the element token the typing tests use. A clipboard holding "kept". state_file is where
// the helper keeps its state, and clipboard() reads it back from there.
Json typing_model(const std::filesystem::path& state_file) {
  Json tree = {{"role", "window"},
               {"name", "Sign in"},
               {"children",
                {{{"role", "textbox"}, {"name", "User"}, {"ref_id", "user"}},
                 {{"role", "password"}, {"name", "Password"}, {"ref_id", "secret"}}}}};
  return Json{{"state_file", state_file.string()},
              {"windows",
               {{{"id", "w-1"}, {"pid", 10}, {"app_name", "Files"}, {"title", "Home"}},
                {{"id", "w-2"},
                 {"pid", 11},
                 {"app_name", "Editor"},
                 {"title", "notes.txt"},
                 {"is_focused", true}}}},
              {"apps",
               {{{"name", "Files"}, {"pid", 10}},
                {{"name", "Editor"}, {"pid", 11}, {"bundle_id", "org.example.editor"}}}},
              {"focus", {{"w-2", {kBodyMatch}}}},
              {"snapshots", {{"w-1", {{"app", "Files"}, {"tree", tree}}}}},
              {"clipboard", "kept"}};
}

// The identity record of the Body field in the Editor window, as the engine writes it.
const char* const kBodyFingerprint =
    R"({"focused":{"bounds":{"height":20,"width":300,"x":10,"y":40},"description":"",)"
    R"("field_type":"text","name":"Body","native_id":null,"role":"textbox",)"
    R"("states":["focused","editable"]},"window":{"app_name":"Editor",)"
    R"("bundle_id":"org.example.editor","pid":11,"title":"notes.txt","window_id":2}})";

// Each test scripts the helper, starts an engine, then drains the helper's run log with runs() or
// commands(), so each check sees only the runs made since the previous drain.
class DesktopTyping : public test::DesktopStandInTest {
 protected:
  // Scripting in the constructor gives every test the default model and no per-command replies,
  // even a test that never calls script itself.
  DesktopTyping() { script(Json::object()); }

  // Json::update replaces whole top-level keys, so a change such as "focus" or "windows" swaps out
  // the model's entire value rather than merging into it. Deleting the state file and the log
  // first resets the clipboard to "kept" and discards earlier runs, even for an engine that is
  // already started.
  void script(Json commands, Json desktop_changes = Json::object()) {
    Json desktop = typing_model(dir_ / "state.json");
    desktop.update(desktop_changes);
    std::filesystem::remove(dir_ / "state.json");
    std::filesystem::remove(log_path_);
    write_script(std::move(commands), std::move(desktop));
  }

  // Defaults to Linux and to fast timings, so a paste's settle wait lasts 1 ms instead of holding
  // each test up.
  std::shared_ptr<AgentDesktopEngine> started(Platform platform = Platform::Linux,
                                              AgentDesktopTimings timings = fast()) {
    return DesktopStandInTest::started(platform, timings);
  }

  // Only paste_settle is set; the designated initializer leaves every other timing at its default.
  static AgentDesktopTimings fast() {
    return AgentDesktopTimings{.paste_settle = std::chrono::milliseconds(1)};
  }

  struct Run {
    std::vector<std::string> args;
    std::string input;
  };
  // The helper's runs since the last look, in order.
  std::vector<Run> runs() {
    // Each log entry must carry both "args" and "stdin"; .at throws if either is missing.
    std::vector<Run> found;
    for (const Json& entry : take_runs()) {
      found.push_back(Run{entry.at("args").get<std::vector<std::string>>(),
                          entry.at("stdin").get<std::string>()});
    }
    return found;
  }
  // Same drain as runs(), but it keeps only the argument lists, for tests that ignore what went
  // through stdin.
  Commands commands() {
    Commands found;
    for (Run& run : runs()) {
      found.push_back(std::move(run.args));
    }
    return found;
  }

  // A missing "clipboard" key comes back as null Json, which is how the tests tell an empty
  // clipboard apart from an empty string.
  Json clipboard() {
    return Json::parse(test::read_file(dir_ / "state.json")).value("clipboard", Json());
  }

  // The token of a helper reference, from a read of the sign-in window.
  std::string token_of(ComputerEngine& engine, const std::string& label) {
    // window_id 1 names w-1, the sign-in window, just as the fingerprint gives w-2 the window_id
    // 2. The runs() after the read throws away the read's own helper runs, so the caller's next
    // runs() sees only its typing call.
    const EngineOutcome read =
        call(engine, "get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
    runs();
    for (const Json& element : read.structured->at("elements")) {
      if (element.at("label") == label) {
        return element.at("element_token").get<std::string>();
      }
    }
    // ADD_FAILURE marks the test failed but lets it go on; the empty token it returns then makes
    // the typing call fail as well.
    ADD_FAILURE() << "no control " << label;
    return {};
  }

  // value() throws when the answer has no structured part, for instance when no focused field was
  // found.
  std::string fingerprint(ComputerEngine& engine) {
    const EngineOutcome focus = call(engine, "get_focused_element", Json::object());
    runs();
    return focus.structured.value().at("fingerprint").get<std::string>();
  }

  // Members initialize in declaration order, so temp_ exists before temp_env_ points TMPDIR at it.
  // The engine's clipboard probe folders are then created here, and tests can check the folder is
  // empty once the engine is done.
  std::filesystem::path temp_ = [this] {
    std::filesystem::create_directory(dir_ / "tmp");
    return dir_ / "tmp";
  }();
  test::ScopedEnv temp_env_{"TMPDIR", temp_.c_str()};
};

// The three runs one focus lookup costs: list the windows, find the focused element in the focused
// window w-2 asking for at most two matches, then list the apps for the window's bundle id.
const Commands kFocusSearch = {{"list-windows", "--timeout-ms", "10000"},
                               {"find", "--window-id", "w-2", "--state", "focused=true", "--limit",
                                "2", "--timeout-ms", "10000", "--session", "norvessa"},
                               {"list-apps"}};

// a is taken by value, so the result is a fresh list and neither operand changes.
Commands operator+(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Outcomes are compared whole, so the expected text, the missing image and structured parts, and
// is_error must all match exactly.
EngineOutcome error(std::string text) {
  return EngineOutcome{
      .text = std::move(text), .image = std::nullopt, .structured = std::nullopt, .is_error = true};
}

EngineOutcome typed() {
  return EngineOutcome{
      .text = "Typed.", .image = std::nullopt, .structured = std::nullopt, .is_error = false};
}

const char* const kFocusChanged =
    "What this step would act on changed since it was approved, so nothing was done. Look again "
    "before trying it.";

// The answer's text is role, quoted name and app. Its structured part is the identity record plus
// that same record serialized under "fingerprint".
TEST_F(DesktopTyping, FocusedElementAnswersItsIdentityAndFingerprint) {
  auto engine = started();
  const EngineOutcome outcome = call(*engine, "get_focused_element", Json::object());
  EXPECT_EQ(outcome.text, "textbox \"Body\" in Editor");
  EXPECT_FALSE(outcome.is_error);
  Json expected = Json::parse(kBodyFingerprint);
  expected["fingerprint"] = kBodyFingerprint;
  EXPECT_EQ(outcome.structured, expected);
  EXPECT_EQ(commands(), kFocusSearch);

  // The same unchanged control gives the same text; a changed title gives another.
  EXPECT_EQ(call(*engine, "get_focused_element", Json::object()), outcome);
  // The new window list drops w-2's title, which changes the window part of the identity and with
  // it the fingerprint.
  script(
      Json::object(),
      {{"windows", {{{"id", "w-2"}, {"pid", 11}, {"app_name", "Editor"}, {"is_focused", true}}}}});
  EXPECT_NE(call(*engine, "get_focused_element", Json::object()).structured->at("fingerprint"),
            kBodyFingerprint);

  // No focused control: the one failure text.
  script(Json::object(), {{"focus", Json::object()}});
  // An empty focus map gives the find no match, and the tool answers with one fixed error instead
  // of an identity.
  EXPECT_EQ(call(*engine, "get_focused_element", Json::object()),
            error("This computer couldn't read which field has focus."));
}

TEST_F(DesktopTyping, TypingIntoATokensControl) {
  // The limit counts bytes. It stands at 9,500: 9,500 bytes pass and 9,501 are refused, on Linux
  // and for Win32 foreground typing alike.
  const std::string limit = "Text exceeds the desktop engine's private input limit.";
  std::string three_byte;
  // 3,200 euro signs are 3 bytes each in UTF-8, so 9,600 bytes in only 3,200 characters. They are
  // refused, which shows the count is in bytes, not characters.
  for (int i = 0; i < 3'200; ++i) {
    three_byte += "\u20ac";
  }
  struct Case {
    const char* name;
    Platform platform;
    bool foreground;
    std::string text;
    std::vector<std::string> command;  // empty: refused before any command
    bool saved_secret = false;         // the saved-secret fill's typing
  };
  // Win32 background typing sets the element's value, and the byte limit does not apply to it:
  // 20,000 bytes go through.
  const std::vector<std::string> set_value{"set-value", "user", "--stdin", "--session", "norvessa"};
  const std::vector<std::string> type{"type", "user", "--stdin", "--session", "norvessa"};
  // Foreground delivery puts --headed in front of the helper's command on both platforms.
  const std::vector<std::string> headed{"--headed", "type",      "user",
                                        "--stdin",  "--session", "norvessa"};
  // On Win32 a foreground saved-secret fill runs the plain headed command, without the
  // --saved-secret flag that Linux adds.
  const Case cases[] = {
      {"win32 sets the value", Platform::Win32, false, std::string(20'000, 'a'), set_value},
      {"win32 foreground at the limit", Platform::Win32, true, std::string(9'500, 'a'), headed},
      {"win32 foreground over it", Platform::Win32, true, std::string(9'501, 'a'), {}},
      {"linux at the limit", Platform::Linux, false, std::string(9'500, 'a'), type},
      {"linux over it", Platform::Linux, false, std::string(9'501, 'a'), {}},
      {"linux counts bytes", Platform::Linux, false, three_byte, {}},
      {"linux foreground", Platform::Linux, true, "hello", headed},
      // Our own helper is told of a saved secret, which it then never pastes.
      {"linux saved secret",
       Platform::Linux,
       false,
       "Vault-\U0001F642",
       {"type", "--saved-secret", "user", "--stdin", "--session", "norvessa"},
       true},
      {"linux foreground saved secret",
       Platform::Linux,
       true,
       "Vault-\U0001F642",
       {"--headed", "type", "--saved-secret", "user", "--stdin", "--session", "norvessa"},
       true},
      {"win32 foreground saved secret", Platform::Win32, true, "Vault-\U0001F642", headed, true},
  };
  // Each case starts a fresh engine on its own platform and fetches a fresh token from it.
  for (const Case& c : cases) {
    auto engine = started(c.platform);
    Json arguments{{"element_token", token_of(*engine, "User")}, {"text", c.text}};
    if (c.foreground) {
      arguments["delivery_mode"] = "foreground";
    }
    if (c.saved_secret) {
      arguments["saved_secret"] = true;
    }
    const EngineOutcome outcome = call(*engine, "type_text", arguments);
    const std::vector<Run> helper_runs = runs();
    // A refused text never reaches the helper: the limit is checked before any command runs.
    if (c.command.empty()) {
      EXPECT_EQ(outcome, error(limit)) << c.name;
      EXPECT_TRUE(helper_runs.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(outcome, typed()) << c.name;
    // Exactly one run. The text travels on stdin and never as an argument.
    ASSERT_EQ(helper_runs.size(), 1u) << c.name;
    EXPECT_EQ(helper_runs[0].args, c.command) << c.name;
    EXPECT_EQ(helper_runs[0].input, c.text) << c.name;
  }
}

// What the helper says of characters that came through the element's editable text rather than
// the keyboard reaches the answer; every other typing answer is "Typed.".
TEST_F(DesktopTyping, CharactersInsertedAsTextAreSaid) {
  // A note is added only when the field has the right type: a non-empty string for
  // inserted_as_text or field_text, or true for app_added_text. A number or a string where true is
  // expected falls back to plain "Typed.". field_text_cut true turns "holds" into "begins".
  const struct {
    Json data;
    std::string text;
  } cases[] = {
      {{{"typed", 5}, {"inserted_as_text", "\U0001F642\U0001F44D"}},
       "Typed. The app took no key for \U0001F642\U0001F44D, so these characters were inserted as "
       "text instead."},
      {{{"typed", 5}, {"inserted_as_text", ""}}, "Typed."},
      {{{"typed", 5}, {"inserted_as_text", 7}}, "Typed."},
      {{{"typed", 5}}, "Typed."},
      {{{"typed", 5}, {"app_added_text", true}},
       "Typed. The field now differs from the text sent: the app added text of its own (such as "
       "an indent). Read the field to see what it holds."},
      {{{"typed", 5}, {"app_added_text", "yes"}}, "Typed."},
      {{{"typed", 16}, {"field_text", "gedit-victim.txt.txt"}},
       "Typed. The field now holds \"gedit-victim.txt.txt\", not only the text typed."},
      {{{"typed", 3}, {"field_text", "other.txt"}, {"field_selected", "er.txt"}},
       "Typed. The field now holds \"other.txt\", not only the text typed. Of it, \"er.txt\" is "
       "selected, which the next key typed there replaces."},
      {{{"typed", 3}, {"field_text", "abcdef"}, {"field_text_cut", true}},
       "Typed. The field now holds more than was typed; it begins \"abcdef\"."},
      {{{"typed", 5}, {"field_text", 7}}, "Typed."},
  };
  for (const auto& c : cases) {
    // Every "type" run replies with the given data. Each case re-scripts the helper and starts a
    // new engine.
    script({{"type", {{"reply", {{"ok", true}, {"data", c.data}}}}}});
    auto engine = started();
    const EngineOutcome outcome =
        call(*engine, "type_text", {{"element_token", token_of(*engine, "User")}, {"text", "x"}});
    EXPECT_EQ(outcome.text, c.text) << c.data;
    EXPECT_FALSE(outcome.is_error);
  }
}

// A field filled from the person's saved secrets never has its text named after typing: neither
// in the step that filled it nor in a later one typing beside the secret.
TEST_F(DesktopTyping, AFieldFilledFromSavedSecretsIsNeverNamed) {
  // The helper's reply names field text that contains the secret; both calls below still answer
  // plain "Typed.".
  script(
      {{"type",
        {{"reply",
          {{"ok", true}, {"data", {{"typed", 15}, {"field_text", "Vault-Pass-1234 (old)"}}}}}}}});
  auto engine = started();
  const std::string token = token_of(*engine, "User");
  EXPECT_EQ(call(*engine, "type_text",
                 {{"element_token", token}, {"text", "Vault-Pass-1234"}, {"saved_secret", true}}),
            typed());
  // This call has no saved_secret flag, yet the field text is still withheld, so the engine
  // carries the mark from the first fill on the same token.
  EXPECT_EQ(call(*engine, "type_text", {{"element_token", token}, {"text", " (old)"}}), typed());
}

// Nothing to type is said plainly, with a token or without, and no helper runs.
TEST_F(DesktopTyping, AnEmptyTextIsRefusedPlainly) {
  auto engine = started();
  const std::string token = token_of(*engine, "User");
  // The token read has already drained its runs. This drain leaves the log empty, so the final
  // check covers only the typing calls.
  runs();
  // Three shapes give the same refusal: an empty text with no token, an empty text with a token,
  // and no text at all.
  for (const Json& arguments :
       {Json{{"text", ""}}, Json{{"element_token", token}, {"text", ""}}, Json::object()}) {
    EXPECT_EQ(call(*engine, "type_text", arguments),
              error("There is no text to type, so nothing was typed."))
        << arguments;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(DesktopTyping, TheApprovedFocusIsTypedIntoWithoutTheClipboard) {
  auto engine = started();
  // The fingerprint from get_focused_element is what a caller passes back as expected_focus.
  const std::string expected = fingerprint(*engine);
  EXPECT_EQ(expected, kBodyFingerprint);
  EXPECT_EQ(call(*engine, "type_text", {{"text", "hello"}, {"expected_focus", expected}}), typed());
  const std::vector<Run> helper_runs = runs();
  Commands seen;
  for (const Run& run : helper_runs) {
    seen.push_back(run.args);
  }
  // With expected_focus, the engine repeats the focus search and types into the ref it found
  // ("body") with the type command, so nothing is pasted.
  EXPECT_EQ(seen, (kFocusSearch + Commands{{"type", "body", "--stdin", "--session", "norvessa"}}));
  EXPECT_EQ(helper_runs.back().input, "hello");
  EXPECT_EQ(clipboard(), "kept");

  // A focus that moved since: nothing is done, and the clipboard is never read.
  script(Json::object(), {{"focus", {{"w-2", {Json{{"role", "textbox"}, {"name", "Subject"}}}}}}});
  // The new focus match has the name "Subject", so its fingerprint differs from the approved one.
  EXPECT_EQ(call(*engine, "type_text", {{"text", "hello"}, {"expected_focus", expected}}),
            error(kFocusChanged));
  // Only the focus search runs: no typing command and no clipboard command.
  EXPECT_EQ(commands(), kFocusSearch);
}

TEST_F(DesktopTyping, WithoutATokenLinuxTypesKeysIntoTheWindowThePasteWouldReach) {
  const std::string limit = "Text exceeds the desktop engine's private input limit.";
  std::string three_byte;
  // 3,167 euro signs are 9,501 bytes; with "ab" added they are 9,503 bytes in just 3,169
  // characters, so the text is refused.
  for (int i = 0; i < 3'167; ++i) {
    three_byte += "\u20ac";
  }
  struct Case {
    const char* name;
    Json arguments;
    Commands commands;  // empty: refused before any command
  };
  const Json at_limit = std::string(9'500, 'a');
  // With a pid, the engine lists the apps and types into the app that has that pid (10 is Files).
  // Without one, it lists the windows and types into the focused one, w-2.
  const Case cases[] = {
      {"the focused window",
       {{"text", "ls -l"}},
       {{"list-windows", "--timeout-ms", "10000"}, {"type-keys", "--stdin", "--window-id", "w-2"}}},
      {"the app of the pid",
       {{"text", "ls -l"}, {"pid", 10}},
       {{"list-apps"}, {"type-keys", "--stdin", "--app", "Files"}}},
      {"at the limit",
       {{"text", at_limit}},
       {{"list-windows", "--timeout-ms", "10000"}, {"type-keys", "--stdin", "--window-id", "w-2"}}},
      {"over it", {{"text", std::string(9'501, 'a')}}, {}},
      {"over it in bytes", {{"text", three_byte + "ab"}}, {}},
  };
  for (const Case& c : cases) {
    script(Json::object());
    auto engine = started(Platform::Linux);
    const EngineOutcome outcome = call(*engine, "type_text", c.arguments);
    const std::vector<Run> helper_runs = runs();
    Commands seen;
    for (const Run& run : helper_runs) {
      seen.push_back(run.args);
    }
    if (c.commands.empty()) {
      EXPECT_EQ(outcome, error(limit)) << c.name;
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(outcome, typed()) << c.name;
    EXPECT_EQ(seen, c.commands) << c.name;
    // On Linux the keys go through type-keys on stdin, and the clipboard keeps "kept" throughout.
    EXPECT_EQ(helper_runs.back().input, c.arguments.at("text")) << c.name;
    EXPECT_EQ(clipboard(), "kept") << c.name;
  }
}

TEST_F(DesktopTyping, PastingSavesAndRestoresTheClipboard) {
  struct Case {
    const char* name;
    Platform platform;
    Json clipboard_before;  // null: empty
    const char* keys;
  };
  // An empty string is still text and is restored with clipboard-set. A null clipboard holds no
  // text, which triggers an image probe and ends in clipboard-clear.
  const Case cases[] = {
      {"win32", Platform::Win32, "kept", "ctrl+v"},
      {"darwin", Platform::Darwin, "kept", "cmd+v"},
      {"the empty text", Platform::Win32, "", "ctrl+v"},
      {"an empty clipboard", Platform::Darwin, nullptr, "cmd+v"},
  };
  for (const Case& c : cases) {
    script(Json::object(), {{"clipboard", c.clipboard_before}});
    auto engine = started(c.platform);
    EXPECT_EQ(call(*engine, "type_text", {{"text", "new words"}}), typed()) << c.name;
    const std::vector<Run> helper_runs = runs();
    Commands seen;
    for (const Run& run : helper_runs) {
      seen.push_back(run.args);
    }
    Commands expected{{"list-windows", "--timeout-ms", "10000"}, {"clipboard-get"}};
    // When the first clipboard-get finds no text, a second one with --format auto writes to
    // clipboard.png inside a new nrv-clip- folder under TMPDIR.
    if (c.clipboard_before.is_null()) {
      ASSERT_GE(seen.size(), 3u) << c.name;
      ASSERT_EQ(seen[2].size(), 5u) << c.name;
      const std::filesystem::path out = seen[2][4];
      EXPECT_EQ(out.filename(), "clipboard.png") << c.name;
      EXPECT_EQ(out.parent_path().parent_path(), temp_) << c.name;
      EXPECT_TRUE(out.parent_path().filename().string().starts_with("nrv-clip-")) << c.name;
      expected.push_back({"clipboard-get", "--format", "auto", "--out", out.string()});
    }
    // After the text is set, the paste key is pressed in w-2, and the restore reads the clipboard
    // again before putting anything back.
    expected = expected + Commands{{"clipboard-set", "--stdin"},
                                   {"press", c.keys, "--force", "--window-id", "w-2"},
                                   {"clipboard-get"}};
    if (c.clipboard_before.is_null()) {
      expected.push_back({"clipboard-clear"});
    } else {
      expected.push_back({"clipboard-set", "--stdin"});
    }
    EXPECT_EQ(seen, expected) << c.name;
    // The clipboard-set that carries the typed text is the fourth run when there was a probe and
    // the third run otherwise.
    const std::size_t set = c.clipboard_before.is_null() ? 3 : 2;
    EXPECT_EQ(helper_runs.at(set).input, "new words") << c.name;
    if (!c.clipboard_before.is_null()) {
      EXPECT_EQ(helper_runs.back().input, c.clipboard_before) << c.name;
    }
    EXPECT_EQ(clipboard(), c.clipboard_before) << c.name;
    if (c.clipboard_before.is_null()) {
      // The helper records the probe folder's mode; 0700 is an octal literal meaning read, write
      // and execute for the owner only.
      EXPECT_EQ(Json::parse(test::read_file(dir_ / "state.json")).at("probe_folder_mode"), 0700)
          << c.name;
    }
    // The probe folder is gone once the call returns, so TMPDIR is left empty.
    EXPECT_TRUE(std::filesystem::is_empty(temp_)) << c.name;
  }
}

TEST_F(DesktopTyping, AClipboardThatCannotBeSavedIsLeftAlone) {
  struct Case {
    const char* name;
    Json commands;
    Json changes;
    const char* text;
  };
  // A picture on the clipboard and a failed clipboard-get are both refused with their own text,
  // and each text asks for an element_token.
  const Case cases[] = {
      {"a picture",
       Json::object(),
       {{"clipboard", {{"image", "png"}}}},
       "Your clipboard holds something other than text, so typing there would overwrite it. "
       "Name the field with its element_token."},
      {"an unreadable clipboard",
       {{"clipboard-get", {{"reply", {{"ok", false}, {"error", {{"message", "busy"}}}}}}}},
       Json::object(),
       "Couldn't read the clipboard before typing, so I didn't overwrite it. Name the field with "
       "its element_token."},
  };
  for (const Case& c : cases) {
    script(c.commands, c.changes);
    auto engine = started(Platform::Win32);
    EXPECT_EQ(call(*engine, "type_text", {{"text", "new words"}}), error(c.text)) << c.name;
    // Neither case writes the clipboard or presses a key.
    for (const auto& command : commands()) {
      EXPECT_NE(command[0], "clipboard-set") << c.name;
      EXPECT_NE(command[0], "press") << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp_)) << c.name;
  }
}

TEST_F(DesktopTyping, TheRestoreRunsWhateverHappensAfterTheClipboardWasWritten) {
  // The focus moves while the text sits on the clipboard: nothing is pasted, and the person's
  // clipboard comes back.
  const Json moved = {{"focus", {{"w-2", {Json{{"role", "textbox"}, {"name", "Subject"}}}}}}};
  // "after" makes the helper apply the changes once the named command has run. Here the focus
  // moves right after the text is put on the clipboard.
  script(Json::object(), {{"after", {{"clipboard-set", moved}}}});
  auto engine = started(Platform::Win32);
  const std::string expected = std::string(kBodyFingerprint);
  EXPECT_EQ(
      call(*engine, "type_text",
           {{"text", "new words"}, {"expected_focus", expected}, {"delivery_mode", "foreground"}}),
      error(kFocusChanged));
  // The focus is checked once before the clipboard is touched and again after the text is set. The
  // second check fails, so nothing is pressed, and the restore reads the clipboard and writes
  // "kept" back.
  EXPECT_EQ(commands(), (kFocusSearch + Commands{{"clipboard-get"}, {"clipboard-set", "--stdin"}} +
                         kFocusSearch + Commands{{"clipboard-get"}, {"clipboard-set", "--stdin"}}));
  EXPECT_EQ(clipboard(), "kept");

  // The person copies something before the restore: it stays.
  script(Json::object(), {{"after", {{"press", {{"clipboard", "the person's"}}}}}});
  EXPECT_EQ(
      call(*engine, "type_text",
           {{"text", "new words"}, {"expected_focus", expected}, {"delivery_mode", "foreground"}}),
      typed());
  EXPECT_EQ(
      commands(),
      (kFocusSearch + Commands{{"clipboard-get"}, {"clipboard-set", "--stdin"}} + kFocusSearch +
       Commands{{"press", "ctrl+v", "--force", "--window-id", "w-2"}, {"clipboard-get"}}));
  EXPECT_EQ(clipboard(), "the person's");

  // A failed paste still restores.
  script({{"press", {{"reply", {{"ok", false}, {"error", {{"message", "No keyboard."}}}}}}}});
  // Without expected_focus there is no focus search. The helper's failure message becomes the
  // answer text word for word, and the restore still puts "kept" back.
  const EngineOutcome failed = call(*engine, "type_text", {{"text", "new words"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "No keyboard.");
  EXPECT_EQ(clipboard(), "kept");
}

TEST_F(DesktopTyping, ACancelledPasteStillRestoresTheClipboard) {
  // The helper writes this file when it runs press. The coroutine below polls for it every 2 ms
  // and then cancels, so the cancel arrives during the paste's settle wait.
  const auto pressed = dir_ / "press.pid";
  script(
      {{"press", {{"pid_file", pressed.string()}, {"reply", {{"ok", true}, {"data", nullptr}}}}}});
  // The paste's wait would outlast the test; the cancel ends it.
  auto engine =
      started(Platform::Win32, AgentDesktopTimings{.paste_settle = std::chrono::hours(1)});
  CancellationToken cancel;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!std::filesystem::exists(pressed)) {
          tick.expires_after(std::chrono::milliseconds(2));
          co_await tick.async_wait(asio::use_awaitable);
        }
        cancel.cancel();
      },
      [](std::exception_ptr) {});
  const EngineOutcome outcome = call(*engine, "type_text", {{"text", "new words"}}, cancel);
  EXPECT_TRUE(outcome.is_error);
  // The last two runs are the restore's read and write, so cancelling the call does not skip the
  // restore.
  EXPECT_EQ(outcome.text, "The operation was aborted.");
  const Commands seen = commands();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], (std::vector<std::string>{"clipboard-get"}));
  EXPECT_EQ(seen.back(), (std::vector<std::string>{"clipboard-set", "--stdin"}));
  EXPECT_EQ(clipboard(), "kept");
}

TEST_F(DesktopTyping, ClipboardToolsReadAndWriteText) {
  auto engine = started();
  struct Read {
    Json held;
    std::string text;
  };
  // A null clipboard and a picture both read as an empty text. Each read costs one clipboard-get.
  for (const Read& c : {Read{"kept", "kept"}, Read{nullptr, ""}, Read{{{"image", "png"}}, ""}}) {
    script(Json::object(), {{"clipboard", c.held}});
    EXPECT_EQ(call(*engine, "clipboard_read", Json::object()),
              (EngineOutcome{.text = c.text,
                             .image = std::nullopt,
                             .structured = Json{{"text", c.text}},
                             .is_error = false}))
        << c.held;
    EXPECT_EQ(commands(), Commands{{"clipboard-get"}});
  }
  struct Write {
    Json arguments;
    std::string written;
  };
  // A text that is not a string is written as its JSON form: 42 becomes "42" and null becomes
  // "null". A missing text writes the empty string.
  for (const Write& c : {Write{{{"text", "new"}}, "new"}, Write{{{"text", 42}}, "42"},
                         Write{{{"text", nullptr}}, "null"}, Write{Json::object(), ""}}) {
    script(Json::object());
    EXPECT_EQ(call(*engine, "clipboard_write", c.arguments),
              (EngineOutcome{.text = "Copied.",
                             .image = std::nullopt,
                             .structured = std::nullopt,
                             .is_error = false}))
        << c.arguments;
    EXPECT_EQ(clipboard(), c.written) << c.arguments;
  }
  script(
      {{"clipboard-get", {{"reply", {{"ok", false}, {"error", {{"message", "No clipboard."}}}}}}}});
  // A failed clipboard-get passes the helper's message through as the answer.
  EXPECT_EQ(call(*engine, "clipboard_read", Json::object()).text, "No clipboard.");
}

}  // namespace
}  // namespace nrv
