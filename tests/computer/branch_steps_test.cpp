// The tool branches that need no network: clipboard, links and apps against a recording host and
// a scripted engine; the pure helpers of the saved-secret fill and of the file download; the
// download file's guard on a real folder.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "branch_fakes.hpp"
#include "nrv/computer/clipboard_steps.hpp"
#include "nrv/computer/file_download.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/vault_fill.hpp"
#include "nrv/test/deep_json.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using test::BranchHost;
using test::HookedEngine;
using test::run_until_done;

// Returns the message of a ToolFailed outcome, or a marker text that matches no expected message.
// A comparison against an expected failure therefore fails visibly when the step succeeded
// instead.
std::string failure_text(const ToolOutcome& outcome) {
  const auto* failed = std::get_if<ToolFailed>(&outcome);
  return failed != nullptr ? failed->message : std::string("<not a failure>");
}

// Points into the variant only when the outcome is engine output, and is null otherwise. Callers
// assert it is non-null before reading the text.
const EngineOutcome* output_of(const ToolOutcome& outcome) {
  return std::get_if<EngineOutcome>(&outcome);
}

// ---- shared outcome rules ----

TEST(StepOutcomeTest, StopReplacesAnyOutcomeOnlyOnceFired) {
  // A fresh token has not fired, so stopped_or must hand the outcome back unchanged. Once cancel()
  // runs, it replaces both a success and a different failure with the stop text.
  CancellationToken stop;
  ToolOutcome output = text_output("done");
  EXPECT_EQ(stopped_or(stop, output), output);
  stop.cancel();
  EXPECT_EQ(failure_text(stopped_or(stop, output)), "Stopped by the person.");
  EXPECT_EQ(failure_text(stopped_or(stop, ToolFailed{"other"})), "Stopped by the person.");
  // took_too_long builds the deadline failure on its own, with no token involved.
  EXPECT_EQ(failure_text(took_too_long()),
            "That took too long on the person's computer, so it was stopped.");
  // text_output is expected to equal an EngineOutcome that carries only the text, with every other
  // field left at its default.
  EXPECT_EQ(text_output("x"), (EngineOutcome{.text = "x"}));
}

// ---- clipboard, links and apps ----

class BranchStepTest : public ::testing::Test {
 protected:
  // run_until_done drives the branch coroutines on this context until they finish.
  boost::asio::io_context io_;
  std::shared_ptr<BranchHost> host_ = std::make_shared<BranchHost>();
  std::shared_ptr<HookedEngine> engine_ = std::make_shared<HookedEngine>();
  CancellationToken stop_;
  // The deadline is derived from the stop token through child_token, the same pairing each
  // clipboard case builds for itself.
  CancellationToken deadline_ = stop_.child_token();
  StepFlags flags_;
  // Held through a shared_ptr so the count outlives each confirmation coroutine and the test can
  // read it after the run.
  std::shared_ptr<std::atomic<int>> confirms_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(BranchStepTest, ClipboardReadIsReadOnlyWhenThePersonAllows) {
  // Each case chooses how the fake host answers, which answer it gives in Answer mode, which token
  // fires while the question is open, and which failure text is expected.
  struct Case {
    const char* label;
    BranchHost::Clipboard mode;
    ClipboardAnswer answer;
    enum { None, Deadline, Stop } fires;  // what fires while the question is open
    std::string failure;                  // empty: the engine's answer is the outcome
  };
  // The expected texts come from the library's own constants, so the test follows their wording.
  const std::string denied(kClipboardDenied);
  const std::string unanswered(kClipboardUnanswered);
  const std::string stopped(kStoppedByPerson);
  // In "stop, then allowed" the host still answers AllowedOnce, but while_asking fires the stop
  // token before that answer is delivered, so the stop wins. In "host gives up on the deadline"
  // the host answers Denied, yet the expected outcome is "unanswered", not "denied".
  const std::vector<Case> cases{
      {"allowed once", BranchHost::Clipboard::Answer, ClipboardAnswer::AllowedOnce, Case::None, ""},
      {"always allowed", BranchHost::Clipboard::Answer, ClipboardAnswer::AlwaysAllowed, Case::None,
       ""},
      {"denied", BranchHost::Clipboard::Answer, ClipboardAnswer::Denied, Case::None, denied},
      {"nobody answers", BranchHost::Clipboard::Never, ClipboardAnswer::Denied, Case::Deadline,
       unanswered},
      // The host ends the question with Denied when the token fires: still no answer.
      {"host gives up on the deadline", BranchHost::Clipboard::HoldUntilCancelled,
       ClipboardAnswer::Denied, Case::Deadline, unanswered},
      {"stop while asking", BranchHost::Clipboard::HoldUntilCancelled, ClipboardAnswer::Denied,
       Case::Stop, stopped},
      {"stop, then allowed", BranchHost::Clipboard::Answer, ClipboardAnswer::AllowedOnce,
       Case::Stop, stopped},
      {"stop, nobody answers", BranchHost::Clipboard::Never, ClipboardAnswer::Denied, Case::Stop,
       stopped},
  };
  // Each case builds its own host, engine and tokens, so a token fired or a call recorded in one
  // case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto host = std::make_shared<BranchHost>();
    auto engine = std::make_shared<HookedEngine>();
    // Scripting the engine's clipboard_read answer lets a successful case show that answer passing
    // through unchanged.
    engine->script.answer("clipboard_read", EngineOutcome{.text = "clipboard text"});
    CancellationToken stop;
    CancellationToken deadline = stop.child_token();
    host->clipboard = c.mode;
    host->clipboard_answer = c.answer;
    // Captures the case and both tokens by reference. The host calls it inside ask_clipboard_read:
    // in Answer mode before the answer is delivered, and in the other modes after the question has
    // been parked.
    host->while_asking = [&] {
      if (c.fires == Case::Deadline) {
        deadline.cancel();
      } else if (c.fires == Case::Stop) {
        stop.cancel();
      }
    };
    ToolOutcome outcome =
        run_until_done(io_, run_clipboard_read(host, ClipboardReadArgs{Json{{"format", "text"}}},
                                               deadline, stop, test::engine_desktop_path(engine)));
    // Exactly one question is asked per run, whatever the outcome.
    EXPECT_EQ(host->clipboard_asks, 1);
    // An empty expected failure means the engine's answer must be the outcome, reached through a
    // single clipboard_read call that carries the decoded arguments.
    if (c.failure.empty()) {
      ASSERT_NE(output_of(outcome), nullptr) << failure_text(outcome);
      EXPECT_EQ(output_of(outcome)->text, "clipboard text");
      ASSERT_EQ(engine->script.calls().size(), 1u);
      EXPECT_EQ(engine->script.calls()[0].tool, "clipboard_read");
      EXPECT_EQ(engine->script.calls()[0].arguments, (Json{{"format", "text"}}));
    } else {
      EXPECT_EQ(failure_text(outcome), c.failure);
      // On any failure the engine must see no call at all.
      EXPECT_TRUE(engine->script.calls().empty()) << "the clipboard must not be read";
    }
  }
}

TEST_F(BranchStepTest, OpenUrlOpensOnlyAfterTheConfirmation) {
  auto args = decode_open_url(Json{{"url", "HTTP://Example.COM/a b?q=1"}});
  ASSERT_TRUE(args);

  // A refused confirmation yields the stop text, opens nothing and leaves input_started false.
  ToolOutcome refused =
      run_until_done(io_, run_open_url(host_, *args, test::confirm_with(false, confirms_), flags_));
  EXPECT_EQ(failure_text(refused), "Stopped by the person.");
  EXPECT_TRUE(host_->revealed().empty());
  EXPECT_FALSE(flags_.input_started);
  // The confirmation is asked once for the refused run.
  EXPECT_EQ(*confirms_, 1);

  // With approval, the normalised link goes to the host's reveal_path and input_started becomes
  // true.
  ToolOutcome opened =
      run_until_done(io_, run_open_url(host_, *args, test::confirm_with(true, confirms_), flags_));
  EXPECT_EQ(opened, ToolOutcome(EngineOutcome{.text = "Opened in the default browser."}));
  EXPECT_EQ(host_->revealed(), std::vector<std::string>{"http://example.com/a%20b?q=1"});
  EXPECT_TRUE(flags_.input_started);

  // Makes the host's reveal_path return this text as an error. The branch is expected to pass the
  // text through as its failure message.
  host_->reveal_failure = "No application is registered for this link.";
  ToolOutcome failed =
      run_until_done(io_, run_open_url(host_, *args, test::confirm_with(true, confirms_), flags_));
  EXPECT_EQ(failure_text(failed), "No application is registered for this link.");
}

TEST_F(BranchStepTest, OpenAppAndClipboardWriteGoDownTheDesktopPath) {
  // set_answer scripts the engine's reply for each tool that these branches hand to the desktop
  // path.
  engine_->script.set_answer("launch_app", EngineOutcome{.text = "Opened Files."});
  engine_->script.set_answer("clipboard_write", EngineOutcome{.text = "Copied."});

  // A name of only spaces is expected to be dropped, so the engine arguments carry the bundle id
  // alone, as the checks on calls[0] show.
  auto bundle_only = decode_open_app(Json{{"name", "  "}, {"bundle_id", "org.gnome.Nautilus"}});
  ASSERT_TRUE(bundle_only);
  ToolOutcome launched =
      run_until_done(io_, run_open_app(*bundle_only, test::engine_desktop_path(engine_)));
  ASSERT_NE(output_of(launched), nullptr);
  EXPECT_EQ(output_of(launched)->text, "Opened Files.");

  // The write's outcome is ignored; only the engine call it makes is checked.
  run_until_done(io_, run_clipboard_write(ClipboardWriteArgs{Json{{"text", "hello"}}},
                                          test::engine_desktop_path(engine_)));

  // The script records both calls in the order they were made.
  auto calls = engine_->script.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "launch_app");
  EXPECT_EQ(calls[0].arguments, (Json{{"bundle_id", "org.gnome.Nautilus"}}));
  EXPECT_FALSE(calls[0].arguments.contains("name"));
  EXPECT_EQ(calls[1].tool, "clipboard_write");
  EXPECT_EQ(calls[1].arguments, (Json{{"text", "hello"}}));

  // open_app_step builds the arguments directly: the name alone when there is no bundle id, and
  // both members when both are given.
  EXPECT_EQ(open_app_step(OpenAppArgs{.name = "Files", .bundle_id = std::nullopt}),
            (EngineStep{"launch_app", Json{{"name", "Files"}}}));
  EXPECT_EQ(
      open_app_step(OpenAppArgs{.name = "Files", .bundle_id = "org.gnome.Nautilus"}),
      (EngineStep{"launch_app", Json{{"bundle_id", "org.gnome.Nautilus"}, {"name", "Files"}}}));
  // Empty read arguments give an empty JSON object, not null.
  EXPECT_EQ(clipboard_read_step(ClipboardReadArgs{}),
            (EngineStep{"clipboard_read", Json::object()}));
}

// ---- saved-secret fill: the pure helpers ----

TEST(VaultFillPartsTest, RecordingStateFromTheEngineAnswer) {
  struct Case {
    const char* label;
    EngineResult answer;
    RecordingState expected;
  };
  // A boolean "enabled" in the structured part decides first, even against text that says
  // otherwise. A non-boolean falls back to reading the text, which must contain the word
  // "enabled". The is_error mark does not stop the text being read. A failed call or empty answer
  // is Unknown.
  const std::vector<Case> cases{
      {"call failed", std::unexpected(std::string("no engine")), RecordingState::Unknown},
      {"structured false, any text",
       EngineOutcome{.text = "enabled: yes", .structured = Json{{"enabled", false}}},
       RecordingState::Off},
      {"structured true", EngineOutcome{.structured = Json{{"enabled", true}}}, RecordingState::On},
      {"structured not a flag falls back to the text",
       EngineOutcome{.text = "enabled=off", .structured = Json{{"enabled", "no"}}},
       RecordingState::Off},
      {"text on", EngineOutcome{.text = "Recording enabled: true"}, RecordingState::On},
      {"text off", EngineOutcome{.text = "{\"enabled\": false}"}, RecordingState::Off},
      {"text off with error mark", EngineOutcome{.text = "enabled no", .is_error = true},
       RecordingState::Off},
      {"no enabled word", EngineOutcome{.text = "Recording is off."}, RecordingState::Unknown},
      {"empty", EngineOutcome{}, RecordingState::Unknown},
  };
  // The label is streamed into the failure message, so the failing case can be named.
  for (const auto& c : cases) {
    EXPECT_EQ(recording_state_of(c.answer), c.expected) << c.label;
  }
}

TEST(VaultFillPartsTest, VaultResponseForms) {
  struct Case {
    std::string text;
    std::optional<std::string> secret;  // nothing: refused
  };
  const std::vector<Case> cases{
      {R"({"value":"hunter2"})", "hunter2"},
      {R"({"id":7,"value":"s3cr\u00e9t","meta":{"value":1,"x":[1,2]}})", "s3cr\xc3\xa9t"},
      {R"( ["only one"] )", "only one"},
      {R"({"value":""})", ""},
      {R"({"secret":"hunter2"})", std::nullopt},
      {R"({"value":"a","value":"b"})", std::nullopt},
      {R"({"value":7})", std::nullopt},
      {R"({"value":null})", std::nullopt},
      {R"({"value":["x"]})", std::nullopt},
      {R"({"value":{"value":"x"}})", std::nullopt},
      {R"(["one","two"])", std::nullopt},
      {R"([["nested"]])", std::nullopt},
      {R"([7])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({})", std::nullopt},
      {R"("hunter2")", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {R"({"value":"hunter2"} trailing)", std::nullopt},
      {R"({"value":"hunter2")", std::nullopt},
      {"", std::nullopt},
      // Other members may hold anything up to the limit; the answer is the first level.
      {R"({"value":"hunter2","x":)" + test::nested_arrays(kMaxJsonDepth - 2) + "}", "hunter2"},
      {R"({"value":"hunter2","x":)" + test::nested_arrays(kMaxJsonDepth - 1) + "}", "hunter2"},
      {R"({"value":"hunter2","x":)" + test::nested_arrays(kMaxJsonDepth) + "}", std::nullopt},
      {R"({"value":"hunter2","x":)" + test::nested_arrays(1'000'000) + "}", std::nullopt},
  };
  // The four depth cases nest arrays inside a member of the object. kMaxJsonDepth - 1 levels are
  // still accepted, while kMaxJsonDepth levels and a million levels are refused.
  for (const auto& c : cases) {
    auto read = parse_vault_response(c.text);
    if (c.secret) {
      // The case text is cut to 80 characters in messages so the million-level case does not flood
      // the output.
      ASSERT_TRUE(read) << c.text.substr(0, 80);
      EXPECT_EQ(read->view(), *c.secret) << c.text.substr(0, 80);
    } else {
      ASSERT_FALSE(read) << c.text.substr(0, 80);
      // A refusal message must never contain the secret, and it must name the type that failed to
      // read.
      EXPECT_EQ(read.error().find("hunter2"), std::string::npos);
      EXPECT_NE(read.error().find("struct VaultResponse"), std::string::npos);
    }
  }
}

TEST(VaultFillPartsTest, TypingArgumentsAndAnswers) {
  // window_id starts unset so the first expectation shows that it is left out of the arguments.
  VaultFillArgs args{
      .pid = 42, .window_id = std::nullopt, .ticket = "t", .element_token = "s0a1b2c3d:17"};
  // default_mode adds no delivery_mode member. Every form carries the saved-secret flag set to
  // true together with the text to type.
  EXPECT_EQ(vault_type_args(args, "pw", DeliveryMode::default_mode),
            (Json{{"element_token", "s0a1b2c3d:17"},
                  {"pid", 42},
                  {std::string(kSavedSecretArgument), true},
                  {"text", "pw"}}));
  args.window_id = 9;
  // Once window_id is set it appears in the arguments, and a non-default mode is written out by
  // name.
  EXPECT_EQ(vault_type_args(args, "pw", DeliveryMode::foreground),
            (Json{{"element_token", "s0a1b2c3d:17"},
                  {"pid", 42},
                  {"window_id", 9},
                  {"delivery_mode", "foreground"},
                  {std::string(kSavedSecretArgument), true},
                  {"text", "pw"}}));
  EXPECT_EQ(vault_type_args(args, "pw", DeliveryMode::background)["delivery_mode"], "background");

  // fill_output puts the count under "filled" in the structured part and copies the error flag to
  // is_error. kFillRejected is expected to be the "didn't accept typing" text.
  EXPECT_EQ(fill_output("Filled 1 field.", 1, false),
            (EngineOutcome{.text = "Filled 1 field.", .structured = Json{{"filled", 1}}}));
  EXPECT_EQ(fill_output(kFillRejected, 0, true),
            (EngineOutcome{.text = "The field didn't accept typing.",
                           .structured = Json{{"filled", 0}},
                           .is_error = true}));
}

TEST(VaultFillPartsTest, SecretBuffersAreEmptiedWhenWiped) {
  // The loop runs a 5-character and a 200-character text through the same checks.
  for (std::string text : {std::string("short"), std::string(200, 'k')}) {
    SecretText secret(text);
    EXPECT_EQ(secret.view(), text);
    SecretText moved(std::move(secret));
    // A moved-from SecretText is expected to be empty, which is a stronger rule than std::string
    // gives after a move.
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved-out secret is empty
    EXPECT_EQ(moved.view(), text);
    moved.wipe();
    EXPECT_TRUE(moved.empty());

    std::string plain = text;
    // wipe_string is expected to leave an ordinary string empty.
    wipe_string(plain);
    EXPECT_TRUE(plain.empty());
  }
  Json reply = {{"value", "hunter2"}, {"list", {"a", 1}}};
  // wipe_json is expected to turn the whole reply, nested list included, into null.
  wipe_json(reply);
  EXPECT_TRUE(reply.is_null());
}

// ---- file download: names and the file guard ----

TEST(DownloadNameTest, CandidatesKeepTheLastExtension) {
  struct Case {
    std::string name;
    std::size_t attempt;
    std::string expected;
  };
  // Attempt 0 keeps the name as it is. A later attempt n inserts " (n)" before the last dot only,
  // so "archive.tar.gz" at attempt 1 gives "archive.tar (1).gz". A name with no dot gets the
  // suffix at its end, and "notes." keeps its trailing dot after the suffix.
  const std::vector<Case> cases{
      {"report.pdf", 0, "report.pdf"},     {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 2, "report (2).pdf"}, {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 1, "README (1)"},         {"README", 9999, "README (9999)"},
      {"notes.", 1, "notes (1)."},         {"a b.c d", 3, "a b (3).c d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_name_candidate(c.name, c.attempt), c.expected) << c.name;
  }
  // The last attempt, kDownloadNameAttempts - 1, is numbered 9999, so attempts run from 0 through
  // 9999.
  EXPECT_EQ(download_name_candidate("x.txt", kDownloadNameAttempts - 1), "x (9999).txt");
}

class DownloadFileGuardTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh temporary folder.
  test::TempDir dir_;
};

// The guard removes its file when it leaves scope, unless keep() was called first.
TEST_F(DownloadFileGuardTest, RemovesItsFileUnlessKept) {
  {
    auto made = create_download_file(dir_.path(), "a.txt");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->name(), "a.txt");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.txt"));

  {
    auto made = create_download_file(dir_.path(), "a.txt");
    ASSERT_TRUE(made);
    made->keep();
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));

  // The next one takes the next free name; an explicit removal leaves the kept one alone.
  auto next = create_download_file(dir_.path(), "a.txt");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name(), "a (1).txt");
  // remove() deletes only the guard's own file ("a (1).txt") and leaves the kept "a.txt" alone.
  next->remove();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a (1).txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));
}

// The guard's file is removed and another file takes its name before the guard leaves scope. The
// guard must tell the newcomer from its own file and leave it in place.
TEST_F(DownloadFileGuardTest, NeverRemovesAFileThatTookTheNameSince) {
  {
    auto made = create_download_file(dir_.path(), "b.bin");
    ASSERT_TRUE(made);
    std::filesystem::remove(dir_ / "b.bin");
    test::write_file(dir_ / "b.bin", "someone else's");
  }
  EXPECT_EQ(test::read_file(dir_ / "b.bin"), "someone else's");
}

TEST_F(DownloadFileGuardTest, CreatesTheFolderAndRefusesWhatItCannotMake) {
  // Neither folder exists yet, so create_download_file must make the whole chain.
  auto nested = dir_.path() / "home" / "Downloads";
  auto made = create_download_file(nested, "c.txt");
  ASSERT_TRUE(made) << made.error();
  made->keep();
  EXPECT_TRUE(std::filesystem::exists(nested / "c.txt"));

  // A regular file stands where the folder should be, so creation must fail with a message that is
  // not empty.
  test::write_file(dir_ / "plain-file", "x");
  auto under_file = create_download_file(dir_ / "plain-file", "c.txt");
  ASSERT_FALSE(under_file);
  EXPECT_FALSE(under_file.error().empty());

  // Empty names, ".." and names containing a slash are refused.
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_FALSE(create_download_file(dir_.path(), bad)) << bad;
  }
  // The refused "a/b" must not have created a folder "a" on the way.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

}  // namespace
}  // namespace nrv
