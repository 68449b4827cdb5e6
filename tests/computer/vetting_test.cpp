#include "nrv/computer/vetting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nrv/base/log.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

Json parse(const std::string& text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// Records written by the process logger while the capture lives.
class LogCapture {
 public:
  LogCapture() { init_logger({.folder = dir_.path(), .to_stdout = false}); }
  ~LogCapture() { init_logger({.to_stdout = false}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    const auto path = dir_ / "Norvessa.log";
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }

 private:
  test::TempDir dir_;
};

class Vetting : public ::testing::Test {
 protected:
  void SetUp() override { init_logger({.to_stdout = false}); }

  VettingContext context(bool browser = true) const {
    return VettingContext{.browser_available = browser, .now_ms = kNow, .elements = elements_};
  }
  // A well-formed command with `fields` (JSON members, comma first) added or replaced.
  static Json command(const std::string& fields = "") {
    Json base = parse(R"({"id": "cmd_0001", "tool": "list_apps", "args": {},
                          "deadlineAt": 1700000060000})");
    if (!fields.empty()) {
      const Json changes = parse("{" + fields + "}");
      for (const auto& [key, value] : changes.items()) {
        if (value == "<absent>") {
          base.erase(key);
        } else {
          base[key] = value;
        }
      }
    }
    return base;
  }

  ElementRegistry elements_;
};

TEST_F(Vetting, AcceptsAWellFormedCommandWithEveryField) {
  const std::string target(64, 'a');
  const VetOutcome outcome = vet_command(
      context(), command(R"("claimGeneration": 9007199254740991, "approvedTarget": ")" + target +
                         R"(", "callOrigin": null, "tool": "click", "args": {"x": 1.5},
                         "deadlineAt": 1700000060000.9)"));
  const auto* accepted = std::get_if<ComputerCommand>(&outcome);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->id, "cmd_0001");
  EXPECT_EQ(accepted->claim_generation, 9007199254740991ULL);
  EXPECT_EQ(accepted->approved_target, target);
  EXPECT_EQ(tool_of(accepted->tool), Tool::click);
  EXPECT_EQ(std::get<ClickArgs>(accepted->tool).args, parse(R"({"x": 1.5})"));
  EXPECT_EQ(accepted->deadline_at, 1'700'000'060'000);  // the fraction dropped
  EXPECT_FALSE(accepted->from_phone);

  const VetOutcome plain = vet_command(context(), command(R"("approvedTarget": null)"));
  ASSERT_TRUE(std::holds_alternative<ComputerCommand>(plain));
  EXPECT_EQ(std::get<ComputerCommand>(plain).claim_generation, std::nullopt);
  EXPECT_EQ(std::get<ComputerCommand>(plain).approved_target, std::nullopt);
}

TEST_F(Vetting, RefusesByTheFirstFailingCheck) {
  struct Case {
    std::string fields;
    std::string refusal;
    std::optional<std::string> id = "cmd_0001";
    std::optional<std::uint64_t> claim = std::nullopt;
  };
  const std::string lower_hash(64, 'f');
  const std::string upper_hash(64, 'F');
  const std::vector<Case> cases{
      // The id: its text is the answer's id even when malformed; otherwise there is none.
      {R"("id": "<absent>")", "Malformed command id.", std::nullopt},
      {R"("id": 12345678)", "Malformed command id.", std::nullopt},
      {R"("id": "abc")", "Malformed command id.", "abc"},
      {R"("id": "")", "Malformed command id.", ""},
      {R"("id": "cmd 0001")", "Malformed command id.", "cmd 0001"},
      {R"("id": ")" + std::string(65, 'a') + R"(")", "Malformed command id.", std::string(65, 'a')},
      {R"("id": "abc", "tool": 5, "claimGeneration": 7)", "Malformed command id.", "abc", 7},
      // The tool.
      {R"("tool": 5)", "This version of the desktop app can't do 5."},
      {R"("tool": "<absent>")", "This version of the desktop app can't do undefined."},
      {R"("tool": null)", "This version of the desktop app can't do null."},
      {R"("tool": ["a", 1])", "This version of the desktop app can't do a,1."},
      {R"("tool": "List_apps")", "This version of the desktop app can't do List_apps."},
      {R"("tool": "get_clipboard", "args": 1)",
       "This version of the desktop app can't do get_clipboard."},
      // The rest, in order.
      {R"("args": [], "deadlineAt": "x")", "Malformed arguments."},
      {R"("args": "<absent>")", "Malformed arguments."},
      {R"("deadlineAt": "123", "claimGeneration": 0)", "Malformed deadline."},
      {R"("deadlineAt": null)", "Malformed deadline."},
      {R"("claimGeneration": null)", "Malformed claim generation."},
      {R"("claimGeneration": 0)", "Malformed claim generation."},
      {R"("claimGeneration": 5.0)", "Malformed claim generation."},
      {R"("claimGeneration": 5e0)", "Malformed claim generation."},
      {R"("claimGeneration": -3)", "Malformed claim generation."},
      {R"("claimGeneration": 9007199254740992)", "Malformed claim generation."},
      {R"("claimGeneration": "5")", "Malformed claim generation."},
      {R"("claimGeneration": 5, "approvedTarget": ")" + upper_hash + R"(")", "Malformed approval.",
       "cmd_0001", 5},
      {R"("approvedTarget": ")" + lower_hash.substr(1) + R"(")", "Malformed approval."},
      {R"("approvedTarget": 1, "callOrigin": "Phone")", "Malformed approval."},
      {R"("callOrigin": "Phone")", "Malformed call origin."},
      {R"("callOrigin": "desktop", "args": {"session": 1})", "Malformed call origin."},
      {R"("args": {"urls": [], "session": "x"})", "This computer doesn't allow session."},
      {R"("tool": "run_command", "args": {"session": 1, "command": ""})",
       "This computer doesn't allow session."},
      // The tool's decoder.
      {R"("tool": "run_command", "args": {"command": " "})",
       "run_command needs a command (up to 20000 characters)."},
      {R"("tool": "open_app", "args": {})", "open_app takes an app name or bundle id."},
      {R"("tool": "open_url", "args": {"url": "mailto:a@b.c"})",
       "Only http and https links can be opened."},
      {R"("tool": "vault_fill", "args": {})", "Malformed vault ticket."},
      {R"("tool": "download_file", "args": {"url": 1})", "download_file needs a plain file name."},
      {R"("tool": "voice_attest_for_phone", "args": {})",
       "voice_attest_for_phone takes request_id only."},
      {R"("tool": "browser_page", "args": {"op": "write"}, "claimGeneration": 3)",
       "browser_page needs op read or act.", "cmd_0001", 3},
  };
  for (const auto& c : cases) {
    const VetOutcome outcome = vet_command(context(), command(c.fields));
    const auto* refusal = std::get_if<CommandRefusal>(&outcome);
    ASSERT_NE(refusal, nullptr) << c.fields;
    EXPECT_EQ(*refusal,
              (CommandRefusal{.text = c.refusal, .id = c.id, .claim_generation = c.claim}))
        << c.fields;
  }
}

// The refusal writes the tool as a page script would, however deep its arrays are nested.
TEST_F(Vetting, WritesAToolNestedAMillionDeepIntoItsRefusal) {
  Json tool = 1;
  for (int i = 0; i < 1'000'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(tool));
    tool = std::move(outer);
  }
  Json deep = command();
  deep["tool"] = std::move(tool);
  const VetOutcome outcome = vet_command(context(), deep);
  ASSERT_TRUE(std::holds_alternative<CommandRefusal>(outcome));
  EXPECT_EQ(std::get<CommandRefusal>(outcome).text, "This version of the desktop app can't do 1.");
}

TEST_F(Vetting, RefusesValuesThatAreNoObjectWithoutAnId) {
  for (const char* text : {"[]", R"(["id"])", "5", R"("cmd_0001")", "true", "null"}) {
    const VetOutcome outcome = vet_command(context(), parse(text));
    ASSERT_TRUE(std::holds_alternative<CommandRefusal>(outcome)) << text;
    EXPECT_EQ(std::get<CommandRefusal>(outcome), CommandRefusal{.text = "Malformed command."});
  }
}

TEST_F(Vetting, OffersBrowserPageOnlyWithABrowser) {
  const Json page = command(R"("tool": "browser_page", "args": {"op": "read"})");
  const VetOutcome without = vet_command(context(false), page);
  ASSERT_TRUE(std::holds_alternative<CommandRefusal>(without));
  EXPECT_EQ(std::get<CommandRefusal>(without).text,
            "This version of the desktop app can't do browser_page.");
  const VetOutcome with = vet_command(context(true), page);
  ASSERT_TRUE(std::holds_alternative<ComputerCommand>(with));
  EXPECT_EQ(tool_of(std::get<ComputerCommand>(with).tool), Tool::browser_page);
}

TEST_F(Vetting, DecodesEveryToolIntoItsVariant) {
  const std::string ticket = "nrvt1_" + std::string(43, 'x');
  const std::vector<std::pair<std::string, std::string>> tools{
      {"get_desktop_state", "{}"},
      {"get_screen_size", "{}"},
      {"list_apps", "{}"},
      {"list_windows", "{}"},
      {"get_window_state", R"({"window_id": 3})"},
      {"clipboard_read", "{}"},
      {"clipboard_write", R"({"text": "x"})"},
      {"click", R"({"x": 1, "y": 2})"},
      {"type_text", R"({"text": "hello"})"},
      {"press_key", R"({"key": "enter"})"},
      {"hotkey", R"({"keys": ["ctrl", "c"]})"},
      {"scroll", R"({"direction": "down"})"},
      {"open_app", R"({"name": "Notes"})"},
      {"open_url", R"({"url": "https://example.com"})"},
      {"run_command", R"({"command": "ls -la"})"},
      {"vault_fill", R"({"ticket": ")" + ticket + R"(", "element_token": "s00000000:1"})"},
      {"download_file",
       R"({"url": "https://h/api/computer/file?t=)" + ticket + R"(", "file_name": "a.txt"})"},
      {"voice_attest_for_phone", R"({"request_id": "request-1"})"},
      {"browser_page", R"({"op": "read", "view": "snapshot"})"},
  };
  ASSERT_EQ(tools.size(), kToolCount);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& [name, args] = tools[i];
    const VetOutcome outcome =
        vet_command(context(), command(R"("tool": ")" + name + R"(", "args": )" + args));
    const auto* accepted = std::get_if<ComputerCommand>(&outcome);
    ASSERT_NE(accepted, nullptr) << name;
    EXPECT_EQ(accepted->tool.index(), i) << name;
    EXPECT_EQ(tool_name(accepted->tool), name);
    EXPECT_EQ(tool_from_name(name), static_cast<Tool>(i));
    const bool decoded = name == "open_app" || name == "open_url" || name == "run_command" ||
                         name == "vault_fill" || name == "download_file" ||
                         name == "voice_attest_for_phone";
    EXPECT_EQ(raw_args(accepted->tool) == nullptr, decoded) << name;
  }
}

TEST_F(Vetting, ReadsTheDeadlineAsClampedWholeMilliseconds) {
  struct Case {
    std::string deadline;
    std::int64_t millis;
  };
  const std::vector<Case> cases{
      {"1.9e12", 1'900'000'000'000},
      {"1700000000001.99", 1'700'000'000'001},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const VetOutcome outcome = vet_command(context(), command(R"("deadlineAt": )" + c.deadline));
    ASSERT_TRUE(std::holds_alternative<ComputerCommand>(outcome)) << c.deadline;
    EXPECT_EQ(std::get<ComputerCommand>(outcome).deadline_at, c.millis) << c.deadline;
  }
  // A deadline far in the past is well formed, and then expired.
  const VetOutcome past = vet_command(context(), command(R"("deadlineAt": -1e300)"));
  ASSERT_TRUE(std::holds_alternative<CommandExpired>(past));
  EXPECT_EQ(std::get<CommandExpired>(past).command.deadline_at,
            std::numeric_limits<std::int64_t>::min());
}

TEST_F(Vetting, DropsExpiredCommandsBeforeLookingAtTheState) {
  LogCapture log;
  VettingContext held = context();
  held.control_held = true;
  for (std::int64_t deadline : {kNow, kNow - 1}) {
    const VetOutcome outcome = vet_command(
        held, command(R"("tool": "scroll", "deadlineAt": )" + std::to_string(deadline)));
    ASSERT_TRUE(std::holds_alternative<CommandExpired>(outcome)) << deadline;
    EXPECT_EQ(std::get<CommandExpired>(outcome).command.id, "cmd_0001");
  }
  const VetOutcome alive =
      vet_command(context(), command(R"("deadlineAt": )" + std::to_string(kNow + 1)));
  EXPECT_TRUE(std::holds_alternative<ComputerCommand>(alive));
  EXPECT_EQ(log.text().find("[nrv_computer::relay][WARN] computer-command-expired tool=scroll\n") !=
                std::string::npos,
            true)
      << log.text();
}

TEST_F(Vetting, BlocksWithThePollAnswersFlagsInOrder) {
  struct Case {
    bool held;
    bool paused;
    bool allow_phone;
    std::string fields;
    std::string text;  // "" when the command runs
  };
  const std::string held_text = "A person has taken control of this computer, so nothing was done.";
  const std::string paused_text = "Computer control is paused on the person's computer.";
  const std::string phone_text = "Calls from the phone are turned off on this computer.";
  const std::string floor_text =
      "This command can't run on an employee's computer: it would stop the machine.";
  const std::string shutdown = R"("tool": "run_command", "args": {"command": "shutdown now"})";
  const std::vector<Case> cases{
      {true, true, false, R"("callOrigin": "phone", )" + shutdown, held_text},
      {false, true, false, R"("callOrigin": "phone", )" + shutdown, paused_text},
      {false, false, false, R"("callOrigin": "phone", )" + shutdown, phone_text},
      {false, false, true, R"("callOrigin": "phone", )" + shutdown, floor_text},
      {false, false, false, shutdown, floor_text},
      {false, false, false, R"("callOrigin": "phone")", phone_text},
      {false, false, true, R"("callOrigin": "phone")", ""},
      {false, false, false, R"("callOrigin": null)", ""},
      {false, false, false, R"("tool": "press_key", "args": {"key": "power"})",
       "That shortcut would sleep, which employees never do."},
  };
  for (const auto& c : cases) {
    VettingContext ctx = context();
    ctx.control_held = c.held;
    ctx.paused = c.paused;
    ctx.allow_phone_calls = c.allow_phone;
    const VetOutcome outcome = vet_command(ctx, command(c.fields));
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<ComputerCommand>(outcome)) << c.fields;
      continue;
    }
    const auto* blocked = std::get_if<CommandBlocked>(&outcome);
    ASSERT_NE(blocked, nullptr) << c.fields;
    EXPECT_EQ(blocked->text, c.text) << c.fields;
    EXPECT_EQ(blocked->command.id, "cmd_0001");
  }
  const VetOutcome phone = vet_command(context(), command(R"("callOrigin": "phone")"));
  EXPECT_TRUE(std::get<CommandBlocked>(phone).command.from_phone);
}

TEST_F(Vetting, LogsEachRefusalAndBlockOnTheRelayTarget) {
  LogCapture log;
  vet_command(context(), parse("[]"));
  vet_command(context(), command(R"("id": "abc")"));
  VettingContext paused = context();
  paused.paused = true;
  vet_command(paused, command(R"("tool": "hotkey", "args": {"keys": []})"));
  vet_command(context(), command());  // accepted: nothing logged

  const std::string text = log.text();
  const std::string prefix = "[nrv_computer::relay][WARN] ";
  std::vector<std::string> messages;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    at += prefix.size();
    messages.push_back(text.substr(at, text.find('\n', at) - at));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "computer-command-refused error=Malformed command.",
                          "computer-command-refused error=Malformed command id.",
                          "computer-command-floor tool=hotkey",
                      }));
}

TEST_F(Vetting, ConsultsTheElementRegistryForTyping) {
  remember_window_elements(elements_, parse(R"({"elements": [
      {"element_token": "s00000001:1", "role": "textbox", "name": "Password"},
      {"element_token": "s00000001:2", "role": "textbox", "name": "Subject"}]})"));
  const VetOutcome secret = vet_command(
      context(), command(R"("tool": "type_text", "args": {"element_token": "s00000001:1"})"));
  ASSERT_TRUE(std::holds_alternative<CommandBlocked>(secret));
  EXPECT_EQ(std::get<CommandBlocked>(secret).text,
            "Employees never type into password, code or card fields. Ask the person with "
            "computer_request_secret.");
  for (const char* token : {"s00000001:2", "s00000001:3"}) {
    const VetOutcome plain = vet_command(
        context(), command(std::string(R"("tool": "type_text", "args": {"element_token": ")") +
                           token + R"("})"));
    EXPECT_TRUE(std::holds_alternative<ComputerCommand>(plain)) << token;
  }
}

}  // namespace
}  // namespace nrv
