// The agent-desktop engine behind the relay, with the stand-in helper: what the floor refuses
// never reaches the helper.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/secret_fields.hpp"

namespace nrv::test {
namespace {

class DesktopRelay : public CommandRoadTest {
 protected:
  // By default the focused control is the password field, so tests that never call write_script
  // type against a secret field.
  DesktopRelay() { write_script(kPasswordField); }

  static inline const Json kPasswordField = {
      {"role", "password"}, {"name", "Password"}, {"ref_id", "secret"}};
  static inline const Json kUserField = {{"role", "textbox"}, {"name", "User"}, {"ref_id", "user"}};

  // Rewrites the whole script so that w-1's focus list holds only the given field. The tree itself
  // stays the same. The clipboard holds "kept", so any clipboard use would show up as a helper
  // run.
  void write_script(const Json& focused) {
    const Json tree = {{"role", "window"},
                       {"name", "Sign in"},
                       {"children",
                        {{{"role", "textbox"}, {"name", "User"}, {"ref_id", "user"}},
                         {{"role", "password"}, {"name", "Password"}, {"ref_id", "secret"}}}}};
    const Json document = {
        {"log", (dir_ / "log.jsonl").string()},
        {"desktop",
         {{"state_file", (dir_ / "state.json").string()},
          {"windows", {{{"id", "w-1"}, {"pid", 10}, {"app_name", "Bank"}, {"is_focused", true}}}},
          {"snapshots", {{"w-1", {{"app", "Bank"}, {"tree", tree}}}}},
          {"focus", {{"w-1", {focused}}}},
          {"clipboard", "kept"}}}};
    write_file(script_path_, document.dump());
  }

  // Reads every logged run, one JSON object per line. If no helper has run yet, the log is missing
  // and the list is empty. The log is never removed, so the list covers the whole test.
  std::vector<Json> helper_runs() {
    std::vector<Json> runs;
    if (!std::filesystem::exists(dir_ / "log.jsonl")) {
      return runs;
    }
    std::istringstream lines(read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      runs.push_back(Json::parse(line));
    }
    return runs;
  }

  // Keeps just the first argument of each run, its command word, such as "snapshot".
  std::vector<std::string> helper_command_words() {
    std::vector<std::string> words;
    if (!std::filesystem::exists(dir_ / "log.jsonl")) {
      return words;
    }
    std::istringstream lines(read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      words.push_back(Json::parse(line).at("args").at(0).get<std::string>());
    }
    return words;
  }

  TempDir dir_;
  std::filesystem::path script_path_ = dir_ / "script.json";
  // Declared after script_path_ because it reads that path when it is built. Members are built in
  // the order they are declared.
  ScopedEnv script_env_{"NRV_FAKE_AGENT_DESKTOP_SCRIPT", script_path_.c_str()};
};

TEST_F(DesktopRelay, TypingIntoAPasswordFieldNamedByItsTokenIsRefusedBeforeAnyHelperRuns) {
  // The first poll reads window 1, which runs one snapshot and hands out the element tokens that
  // the typing step then uses.
  server_.script(
      "poll",
      Answer::json(200, poll_with(command("get_window_state",
                                          {{"window_id", 1}, {"include_screenshot", false}}))));
  Json typing = command("type_text", {{"element_token", "s00000001:2"}, {"text", "hunter2"}});
  typing["id"] = "cmd-0002-abcd";
  server_.script("poll", Answer::json(200, poll_with(typing)));
  // Once the scripted polls are used up, later polls answer an empty object and are held until the
  // test releases them.
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP),
                                                     Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  const Json read = result(1);
  EXPECT_EQ(read["ok"], true) << read;
  EXPECT_NE(read.dump().find("s00000001:2"), std::string::npos) << read;
  // After the read, only the snapshot has run.
  EXPECT_EQ(helper_command_words(), std::vector<std::string>{"snapshot"});

  const Json refused = result(2);
  EXPECT_EQ(refused["id"], "cmd-0002-abcd");
  EXPECT_EQ(refused["ok"], false) << refused;
  // The typed text must not be echoed back in the refusal.
  EXPECT_EQ(refused.dump().find("hunter2"), std::string::npos);
  EXPECT_NE(refused.dump().find(std::string(kSecretFieldRefusal)), std::string::npos) << refused;
  // No helper process ran for the refused step: not to type, not even to look at the focus.
  EXPECT_EQ(helper_command_words(), std::vector<std::string>{"snapshot"});
}

// Here the focused control is the plain User field, so typing without a token may go ahead.
TEST_F(DesktopRelay, TypingWithoutATokenLandsInTheFocusThatWasApproved) {
  write_script(kUserField);
  const Json typing = command("type_text", {{"text", "alice"}});
  server_.script("poll", Answer::json(200, poll_with(typing)));
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP),
                                                     Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  Json answer = result(1);
  // The engine may first ask for approval. If it does, the same command is sent again, with
  // approvedTarget set to the targetHash it asked about, and the held poll is released so that the
  // answer arrives as result 2.
  if (answer.contains("needsApproval")) {
    Json approved = typing;
    approved["approvedTarget"] = answer["needsApproval"]["targetHash"];
    server_.script("poll", Answer::json(200, poll_with(approved)));
    server_.release("poll");
    answer = result(2);
  }
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["result"]["text"], "Typed.") << answer;
  // The engine looked at the focus again and, finding the approved field, typed into it
  // without touching the clipboard.
  const std::vector<Json> runs = helper_runs();
  ASSERT_FALSE(runs.empty());
  // The text goes to the helper on stdin, not in its arguments, aimed at the focused field's ref
  // "user".
  EXPECT_EQ(runs.back()["args"], (Json{"type", "user", "--stdin", "--session", "norvessa"}));
  EXPECT_EQ(runs.back()["stdin"], "alice");
  for (const Json& run : runs) {
    EXPECT_FALSE(run["args"][0].get<std::string>().starts_with("clipboard")) << run;
  }
}

// Pasting puts the clipboard's text into the focused field: into a password field it is refused
// as typing is, before any key reaches the app.
TEST_F(DesktopRelay, PastingIntoAFocusedPasswordFieldIsRefusedLikeTyping) {
  // Three ways of pasting: ctrl+v and ctrl+shift+v as hotkeys, and shift+Insert as one key press.
  const std::vector<std::pair<std::string, Json>> pastes{
      {"hotkey", {{"keys", {"ctrl", "v"}}}},
      {"hotkey", {{"keys", {"ctrl", "shift", "v"}}}},
      {"press_key", {{"key", "shift+Insert"}}},
  };
  // n counts the scripted pastes and numbers their ids, so that result i belongs to pastes[i - 1].
  int n = 0;
  for (const auto& [tool, arguments] : pastes) {
    Json paste = command(tool, arguments);
    paste["id"] = "cmd-paste-" + std::to_string(++n);
    server_.script("poll", Answer::json(200, poll_with(paste)));
  }
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP),
                                                     Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  for (int i = 1; i <= n; ++i) {
    const Json refused = result(i);
    EXPECT_EQ(refused["ok"], false) << pastes[i - 1].second << refused;
    EXPECT_NE(refused.dump().find(std::string(kSecretFieldRefusal)), std::string::npos)
        << pastes[i - 1].second << refused;
  }
  // A press of any paste key would show up as a "press" run. None may appear.
  for (const std::string& words : helper_command_words()) {
    EXPECT_NE(words, "press");
  }
}

// A read with a query lists the controls that match and shows tokens only for them, so that a
// step by such a token is described from what the read remembered (its app and window); a query
// that matches nothing says so.
TEST_F(DesktopRelay, TokensOfAReadWithAQueryAreDescribedAndAQueryThatMatchesNothingSaysSo) {
  // One window holds a Delete button and an Open button. Only a matching control gets a token.
  const Json editor_tree = {{"role", "window"},
                            {"children",
                             {{{"role", "button"}, {"name", "Delete"}, {"ref_id", "delete"}},
                              {{"role", "button"}, {"name", "Open"}, {"ref_id", "open"}}}}};
  const Json document = {{"log", (dir_ / "log.jsonl").string()},
                         {"desktop",
                          {{"state_file", (dir_ / "state.json").string()},
                           {"windows",
                            {{{"id", "w-1"},
                              {"pid", 10},
                              {"app_name", "gedit"},
                              {"title", "Notes"},
                              {"visible", true},
                              {"is_focused", true}}}},
                           {"snapshots", {{"w-1", {{"app", "gedit"}, {"tree", editor_tree}}}}}}}};
  // This test replaces the constructor's script with this single gedit window, which has no focus
  // list.
  write_file(script_path_, document.dump());

  Json none = command("get_window_state",
                      {{"window_id", 1}, {"query", "Zebra"}, {"include_screenshot", false}});
  none["id"] = "cmd-0001-abcd";
  // "dele" matches the button named "Delete" even though its case differs.
  Json some = command("get_window_state",
                      {{"window_id", 1}, {"query", "dele"}, {"include_screenshot", false}});
  some["id"] = "cmd-0002-abcd";
  for (const Json& step : {none, some}) {
    server_.script("poll", Answer::json(200, poll_with(step)));
  }
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP),
                                                     Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  const Json nothing = result(1);
  const std::string nothing_text = nothing["result"]["text"];
  EXPECT_NE(nothing_text.find("No control of this window matches \"Zebra\""), std::string::npos)
      << nothing;
  // No token to act on is shown.
  EXPECT_EQ(nothing_text.find("[s0"), std::string::npos) << nothing;
  EXPECT_EQ(nothing["result"]["structured"]["elements"], Json::array());

  const Json found = result(2);
  const Json& elements = found["result"]["structured"]["elements"];
  ASSERT_EQ(elements.size(), 1u) << found;
  const std::string token = elements[0]["element_token"];
  const std::string found_text = found["result"]["text"];
  // Both buttons are listed, but only Delete carries its token in brackets. Open shows without
  // one.
  EXPECT_NE(found_text.find("button \"Delete\" [" + token + "]"), std::string::npos) << found;
  EXPECT_NE(found_text.find("button \"Open\""), std::string::npos) << found;
  EXPECT_EQ(found_text.find("button \"Open\" ["), std::string::npos) << found;

  // The token comes from the read. The approval's facts name the app gedit and the control Delete,
  // which the read remembered, and the reason matches the word delete.
  Json click = command("click", {{"element_token", token}});
  click["id"] = "cmd-0003-abcd";
  server_.script("poll", Answer::json(200, poll_with(click)));
  server_.release("poll");
  const Json asked = result(3);
  ASSERT_TRUE(asked.contains("needsApproval")) << asked;
  EXPECT_EQ(asked["needsApproval"]["reason"], "it may pay, buy, send, post, submit or delete")
      << asked;
  EXPECT_EQ(asked["needsApproval"]["facts"]["app"], "gedit") << asked;
  EXPECT_EQ(asked["needsApproval"]["facts"]["name"], "Delete") << asked;
}

// A click by the token of a read whose tokens a later read of another window pushed out: the
// answer says it is from an old read, before any approval is asked, and nothing more runs.
TEST_F(DesktopRelay, AClickByATokenPushedOutByNewerReadsIsAnsweredAsAnOldReadWithoutApproval) {
  // 5,000 buttons make every read of w-2 hand out tokens up to the limit.
  Json buttons = Json::array();
  for (int i = 0; i < 5'000; ++i) {
    buttons.push_back(
        {{"role", "button"}, {"name", "Cell"}, {"ref_id", "cell" + std::to_string(i)}});
  }
  const Json editor_tree = {
      {"role", "window"},
      {"children", {{{"role", "button"}, {"name", "Delete"}, {"ref_id", "delete"}}}}};
  const Json sheet_tree = {{"role", "window"}, {"children", buttons}};
  const Json document = {
      {"log", (dir_ / "log.jsonl").string()},
      {"desktop",
       {{"state_file", (dir_ / "state.json").string()},
        {"windows",
         {{{"id", "w-1"}, {"pid", 10}, {"app_name", "gedit"}, {"is_focused", false}},
          {{"id", "w-2"}, {"pid", 11}, {"app_name", "Gnumeric"}, {"is_focused", true}}}},
        {"snapshots",
         {{"w-1", {{"app", "gedit"}, {"tree", editor_tree}}},
          {"w-2", {{"app", "Gnumeric"}, {"tree", sheet_tree}}}}}}}};
  write_file(script_path_, document.dump());

  Json first = command("get_window_state", {{"window_id", 1}, {"include_screenshot", false}});
  first["id"] = "cmd-0001-abcd";
  // A read mints tokens for the controls it lists, at most 600: nine reads push the first out.
  constexpr int kLaterReads = 9;
  std::vector<Json> steps{first};
  for (int i = 0; i < kLaterReads; ++i) {
    Json later = command("get_window_state", {{"window_id", 2}, {"include_screenshot", false}});
    later["id"] = "cmd-read-" + std::to_string(i);
    steps.push_back(later);
  }
  // A token from the first read, of gedit's window. By this point the nine reads of w-2 have
  // pushed it out.
  Json click = command("click", {{"element_token", "s00000001:1"}});
  click["id"] = "cmd-0003-abcd";
  steps.push_back(click);
  for (const Json& step : steps) {
    server_.script("poll", Answer::json(200, poll_with(step)));
  }
  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(std::filesystem::path(NRV_FAKE_AGENT_DESKTOP),
                                                     Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  // The first read's answer did contain the token the click will use.
  EXPECT_NE(result(1).dump().find("s00000001:1"), std::string::npos);
  for (int i = 0; i < kLaterReads; ++i) {
    EXPECT_EQ(result(2 + i)["ok"], true);
  }
  const Json answer = result(2 + kLaterReads);
  EXPECT_EQ(answer["id"], "cmd-0003-abcd");
  // An old read is reported before any approval is asked, and the answer names nothing from the
  // newer Gnumeric reads.
  EXPECT_FALSE(answer.contains("needsApproval")) << answer;
  EXPECT_NE(answer.dump().find(std::string(kOldReadText)), std::string::npos) << answer;
  EXPECT_EQ(answer.dump().find("Gnumeric"), std::string::npos) << answer;
  // Ten snapshots ran, one for each read. The click ran no helper at all.
  EXPECT_EQ(helper_command_words(), std::vector<std::string>(1 + kLaterReads, "snapshot"));
}

}  // namespace
}  // namespace nrv::test
