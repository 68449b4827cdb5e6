// The saved-secret fill against the fake web API server's vault endpoint, with a scripted engine.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "branch_fakes.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/computer/vault_fill.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/log_capture.hpp"

namespace nrv {
namespace {

using test::Answer;
using test::FakeApiServer;
using test::run_until_done;

const std::string kTicket = "nrvt1_TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";
const std::string kCommandToken = "nrvd1_CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
const std::string kRelayToken = "nrvd1_RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR";
const std::string kSecret = "correct horse battery staple";

boost::asio::awaitable<std::string> relay_token() { co_return kRelayToken; }

EngineOutcome not_recording() {
  return EngineOutcome{.text = "ok", .structured = Json{{"enabled", false}}};
}

class VaultFillTest : public ::testing::Test {
 protected:
  VaultFillTest() {
    engine_->script.set_answer("get_recording_state", not_recording());
    engine_->script.set_answer("type_text", EngineOutcome{.text = "Typed 28 characters."});
    server_.set_fallback("vault", Answer::json(200, {{"value", kSecret}}));
  }

  static VaultFillArgs args(std::optional<std::string> delivery_mode = std::nullopt) {
    Json raw = {{"ticket", kTicket}, {"element_token", "s0a1b2c3d:17"}, {"pid", 42}};
    if (delivery_mode) {
      raw["delivery_mode"] = *delivery_mode;
    }
    auto decoded = decode_vault_fill(raw);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
    return *decoded;
  }

  ToolOutcome fill(VaultFillArgs fill_args, bool confirmed = true,
                   std::function<bool(const std::string&)> takes_text = {}) {
    return run_until_done(
        io_, run_vault_fill(std::move(fill_args),
                            VaultFillStep{.engine = engine_,
                                          .transport = transport_,
                                          .device_token = [] { return relay_token(); },
                                          .confirm = test::confirm_with(confirmed, confirms_),
                                          .takes_text = std::move(takes_text),
                                          .flags = flags_,
                                          .deadline = deadline_,
                                          .stop = stop_}));
  }

  std::vector<test::ToolScriptEngine::Call> typings() const {
    std::vector<test::ToolScriptEngine::Call> found;
    for (auto& call : engine_->script.calls()) {
      if (call.tool == "type_text") {
        found.push_back(call);
      }
    }
    return found;
  }

  // Nothing of the secret in the log (the engine's own records of its arguments aside).
  void expect_secret_kept() const {
    EXPECT_EQ(log_.text().find("horse"), std::string::npos) << log_.text();
  }

  test::LogCapture log_;
  FakeApiServer server_;
  boost::asio::io_context io_;
  std::shared_ptr<HttpTransport> transport_ =
      *HttpTransport::create(*Url::parse(server_.base_url()));
  std::shared_ptr<test::HookedEngine> engine_ = std::make_shared<test::HookedEngine>();
  std::shared_ptr<std::atomic<int>> confirms_ = std::make_shared<std::atomic<int>>(0);
  StepFlags flags_;
  CancellationToken stop_;
  CancellationToken deadline_ = stop_.child_token();
};

TEST_F(VaultFillTest, FillsOneFieldWithTheSecretFromTheVault) {
  ToolOutcome outcome = fill(args());

  EXPECT_EQ(outcome,
            ToolOutcome(EngineOutcome{
                .text = "Filled 1 field.", .structured = Json{{"filled", 1}}, .is_error = false}));
  EXPECT_TRUE(flags_.input_started);
  EXPECT_EQ(*confirms_, 1);

  auto posts = server_.requests("vault");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("authorization"), "Bearer " + kRelayToken);
  EXPECT_FALSE(posts[0].header("x-norvessa-desktop"));
  EXPECT_EQ(posts[0].json(), (Json{{"ticket", kTicket}}));

  EXPECT_EQ(engine_->script.tools_called(),
            (std::vector<std::string>{"get_recording_state", "type_text"}));
  EXPECT_EQ(engine_->script.calls()[0].arguments, Json::object());
  EXPECT_EQ(typings()[0].arguments, (Json{{"element_token", "s0a1b2c3d:17"},
                                          {"pid", 42},
                                          {std::string(kSavedSecretArgument), true},
                                          {"text", kSecret}}));

  EXPECT_EQ(log_.count("computer-vault-fill ok=true"), 1u);
  EXPECT_NE(log_.text().find("[nrv_computer::relay]"), std::string::npos);
  expect_secret_kept();
}

// A token that names no field that takes text leaves the ticket unspent: nothing is fetched or
// typed, and the next fill into a known field still gets the secret.
TEST_F(VaultFillTest, AFieldThatCannotTakeTheSecretLeavesTheTicketUnspent) {
  std::vector<std::string> asked;
  const ToolOutcome refused = fill(args(), true, [&](const std::string& token) {
    asked.push_back(token);
    return false;
  });
  EXPECT_EQ(refused, ToolOutcome(EngineOutcome{.text = std::string(kFillNoField),
                                               .structured = Json{{"filled", 0}},
                                               .is_error = true}));
  EXPECT_EQ(asked, std::vector<std::string>{"s0a1b2c3d:17"});
  EXPECT_TRUE(server_.requests("vault").empty());
  EXPECT_TRUE(typings().empty());

  const ToolOutcome filled = fill(args(), true, [](const std::string&) { return true; });
  EXPECT_FALSE(std::get<EngineOutcome>(filled).is_error);
  EXPECT_EQ(server_.requests("vault").size(), 1u);
}

TEST_F(VaultFillTest, NothingIsFetchedUnlessRecordingIsRuledOut) {
  const std::vector<std::pair<const char*, EngineResult>> answers{
      {"recording on", EngineOutcome{.structured = Json{{"enabled", true}}}},
      {"a text that does not say", EngineOutcome{.text = "Recording is off."}},
      {"engine call failed", std::unexpected(std::string("Computer control isn't running."))},
  };
  for (const auto& [label, answer] : answers) {
    SCOPED_TRACE(label);
    engine_->script.set_answer("get_recording_state", answer);
    ToolOutcome outcome = fill(args());
    EXPECT_EQ(outcome, ToolOutcome(fill_output(kFillRecording, 0, true)));
  }
  EXPECT_TRUE(server_.requests("vault").empty());
  EXPECT_TRUE(typings().empty());
  EXPECT_EQ(log_.count("computer-vault-fill ok=false"), answers.size());
}

TEST_F(VaultFillTest, AnyVaultFaultGivesTheOneSentence) {
  const std::vector<std::pair<const char*, Answer>> answers{
      {"404 with a good body", Answer::json(404, {{"value", kSecret}})},
      {"500", Answer::html(500, "<h1>oops</h1>")},
      {"under another key", Answer::json(200, {{"secret", kSecret}})},
      {"two texts", Answer::json(200, Json::array({kSecret, kSecret}))},
      {"value twice", Answer::raw_json(200, R"({"value":"a","value":"b"})")},
      {"empty", Answer::empty(200)},
      {"answer cut short", Answer::json(200, {{"value", kSecret}}).drop_after(5)},
  };
  for (const auto& [label, answer] : answers) {
    SCOPED_TRACE(label);
    server_.script("vault", answer);
    ToolOutcome outcome = fill(args());
    EXPECT_EQ(outcome, ToolOutcome(fill_output(
                           "The saved secret couldn't be fetched (it may have expired or already "
                           "been used).",
                           0, true)));
  }
  EXPECT_EQ(server_.requests("vault").size(), answers.size());
  EXPECT_TRUE(typings().empty());
}

TEST_F(VaultFillTest, ArrayAnswerIsAccepted) {
  server_.script("vault", Answer::json(200, Json::array({kSecret})));
  EXPECT_EQ(fill(args()), ToolOutcome(fill_output(kFillDone, 1, false)));
  EXPECT_EQ(typings().at(0).arguments["text"], kSecret);
}

TEST_F(VaultFillTest, RefusedTypingIsRetriedOnceInTheForeground) {
  const EngineResult refused = EngineOutcome{.text = "The field is read-only.", .is_error = true};
  const EngineResult typed = EngineOutcome{.text = "Typed."};
  const EngineResult failed = std::unexpected(std::string("The helper crashed."));
  struct Case {
    const char* label;
    std::optional<std::string> mode;
    std::vector<EngineResult> answers;
    std::vector<std::optional<std::string>> modes_sent;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {"default, then foreground succeeds",
       std::nullopt,
       {refused, typed},
       {std::nullopt, "foreground"},
       kFillDone},
      {"background, then foreground refused too",
       "background",
       {refused, refused},
       {"background", "foreground"},
       kFillRejected},
      {"foreground is not retried", "foreground", {refused}, {"foreground"}, kFillRejected},
      {"a failed call is not retried", std::nullopt, {failed}, {std::nullopt}, kFillTypingFailed},
      {"default succeeds at once", std::nullopt, {typed}, {std::nullopt}, kFillDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    engine_ = std::make_shared<test::HookedEngine>();
    engine_->script.set_answer("get_recording_state", not_recording());
    for (const auto& answer : c.answers) {
      engine_->script.answer("type_text", answer);
    }
    ToolOutcome outcome = fill(args(c.mode));
    const auto* output = std::get_if<EngineOutcome>(&outcome);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->text, c.text);
    EXPECT_EQ(output->structured, (Json{{"filled", c.text == kFillDone ? 1 : 0}}));
    EXPECT_EQ(output->is_error, c.text != kFillDone);
    EXPECT_FALSE(output->image);

    auto calls = typings();
    ASSERT_EQ(calls.size(), c.modes_sent.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json* mode = json_map_get(calls[i].arguments, "delivery_mode");
      EXPECT_EQ(mode ? std::optional<std::string>(mode->get<std::string>()) : std::nullopt,
                c.modes_sent[i]);
      EXPECT_EQ(calls[i].arguments["text"], kSecret);
    }
  }
  expect_secret_kept();
}

TEST_F(VaultFillTest, UnconfirmedStepDoesNothing) {
  EXPECT_EQ(fill(args(), /*confirmed=*/false), ToolOutcome(ToolFailed{"Stopped by the person."}));
  EXPECT_FALSE(flags_.input_started);
  EXPECT_TRUE(engine_->script.calls().empty());
  EXPECT_TRUE(server_.requests("vault").empty());
  EXPECT_EQ(log_.count("computer-vault-fill"), 0u);
}

TEST_F(VaultFillTest, StopWhileTypingEndsAsStopped) {
  engine_->wait_for_cancel = {"type_text"};
  engine_->during_call = [this](const std::string& tool) {
    if (tool == "type_text") {
      stop_.cancel();
    }
  };
  EXPECT_EQ(fill(args()), ToolOutcome(ToolFailed{"Stopped by the person."}));
  EXPECT_EQ(engine_->waited, std::vector<std::string>{"type_text"});
  EXPECT_EQ(log_.count("computer-vault-fill ok=false"), 1u);
}

TEST_F(VaultFillTest, SpentBudgetDuringThePostLeavesTheFetchSentence) {
  server_.script("vault", Answer::json(200, {{"value", kSecret}}).hold());
  std::thread budget([this] {
    server_.wait_for_requests("vault", 1);
    deadline_.cancel();
  });
  ToolOutcome outcome = fill(args());
  budget.join();
  EXPECT_EQ(outcome, ToolOutcome(fill_output(kFillNoSecret, 0, true)));
  EXPECT_TRUE(typings().empty());
  server_.release_all();
}

// Through the relay state: its engine and transport, and the command's own token when the relay
// has none (no credential on this host).
TEST(VaultFillRelayTest, UsesTheRelayStateAndFallsBackToTheCommandToken) {
  FakeApiServer server;
  server.set_fallback("vault", Answer::json(200, {{"value", kSecret}}));
  boost::asio::io_context io;
  auto engine = std::make_shared<test::HookedEngine>();
  engine->script.set_answer("get_recording_state", not_recording());
  engine->script.set_answer("type_text", EngineOutcome{.text = "Typed."});
  RelayConfig config{.base_url = *Url::parse(server.base_url()),
                     .device_id = "device-0123",
                     .label = "Test machine",
                     .app_version = "9.8.7",
                     .enabled = true,
                     .platform = Platform::Linux};
  auto state = make_control_state(io.get_executor(), config, std::make_shared<test::BranchHost>(),
                                  engine, RelayOptions{});
  StepFlags flags;
  CancellationToken stop;
  // The field a read showed.
  remember_window_elements(
      state->elements,
      Json{{"elements", Json::array({{{"element_token", "s0a1b2c3d:1"}, {"role", "textbox"}}})}});
  auto decoded = decode_vault_fill(Json{{"ticket", kTicket}, {"element_token", "s0a1b2c3d:1"}});
  ASSERT_TRUE(decoded);

  ToolOutcome outcome = run_until_done(
      io, run_vault_fill(*state, *decoded, kCommandToken,
                         test::confirm_with(true, std::make_shared<std::atomic<int>>(0)), flags,
                         stop.child_token(), stop));

  EXPECT_EQ(outcome, ToolOutcome(fill_output(kFillDone, 1, false)));
  auto posts = server.requests("vault");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer " + kCommandToken);
  state.reset();
}

}  // namespace
}  // namespace nrv
