// The helper's replies and what the engine's tools make of them.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/lossy_utf8.hpp"
#include "engine_printers.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/helper_reply.hpp"
#include "nrv/test/deep_json.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;

// The cases show that absent or null ok stays nullopt, absent or null data reads as JSON null, and
// whitespace around the object is allowed. Unknown top-level keys may repeat, and error keys other
// than code, message and suggestion are ignored.
TEST(ReadEnvelope, AcceptsTheReplyForm) {
  struct Case {
    const char* text;
    std::optional<Json> ok;
    Json data;
    std::optional<EnvelopeError> error;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"data":{"a":[1,2]}})", Json(true), Json{{"a", {1, 2}}}, std::nullopt},
      {R"({"ok":null,"data":null,"error":null})", std::nullopt, nullptr, std::nullopt},
      {R"({})", std::nullopt, nullptr, std::nullopt},
      {" \n\t{\"ok\":0} \r\n ", Json(0), nullptr, std::nullopt},
      {R"({"ok":"yes","extra":1,"extra":2})", Json("yes"), nullptr, std::nullopt},
      // Keys inside "data" are not judged: a repeated one keeps its last value.
      {R"({"data":{"k":1,"k":2}})", std::nullopt, Json{{"k", 2}}, std::nullopt},
      {R"({"data":{"ok":1},"error":{"code":"X","other":1,"other":2}})", std::nullopt,
       Json{{"ok", 1}}, EnvelopeError{"X", std::nullopt, std::nullopt}},
      {R"({"ok":false,"error":{"code":null,"message":"m","suggestion":"s"}})", Json(false), nullptr,
       EnvelopeError{std::nullopt, "m", "s"}},
      {R"({"ok":false,"error":{}})", Json(false), nullptr, EnvelopeError{}},
      {R"({"error":{"message":""}})", std::nullopt, nullptr,
       EnvelopeError{std::nullopt, "", std::nullopt}},
  };
  // ASSERT stops at the first case that fails to read, naming its text.
  for (const Case& c : cases) {
    std::optional<Envelope> got = read_envelope(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->ok, c.ok) << c.text;
    EXPECT_EQ(got->data, c.data) << c.text;
    EXPECT_EQ(got->error, c.error) << c.text;
  }
}

// Refused texts cover empty or blank input and content after the object. They also cover a
// repeated ok, data or error key, a repeated known error field, an error that is neither an object
// nor null, and known error fields of the wrong type. Further cases are a top level that is not an
// object, bytes before the opening brace, and ill-formed bytes inside a string.
TEST(ReadEnvelope, RefusesAnythingElse) {
  const std::vector<std::string> refused = {
      "",
      "   ",
      "{",
      R"({"ok":true} {"ok":true})",
      R"({"ok":true} x)",
      R"({"ok":true,"ok":true})",
      R"({"data":1,"data":1})",
      R"({"error":null,"error":null})",
      R"({"error":{"code":"a","code":"a"}})",
      R"({"error":{"message":"a","message":"b"}})",
      R"({"error":{"suggestion":"a","suggestion":"b"}})",
      R"({"error":"text"})",
      R"({"error":[]})",
      R"({"error":{"code":1}})",
      R"({"error":{"message":true}})",
      R"({"error":{"suggestion":{}}})",
      R"([true,null,null])",
      R"(true)",
      "\xEF\xBB\xBF{\"ok\":true}",
      "{\"ok\":\"\xFF\"}",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_envelope(text).has_value()) << text;
  }
}

// A helper's data nested past the limit spoils the reply as any malformed one does.
TEST(ReadEnvelope, RefusesDataNestedPastTheLimit) {
  // The reply itself is the first level.
  const auto reply = [](std::size_t levels) {
    // The outer reply object counts as one level, so n nested arrays give n + 1 levels.
    // kMaxJsonDepth - 1 arrays therefore sit exactly at the limit, and kMaxJsonDepth arrays go one
    // past it.
    return R"({"ok":true,"data":)" + test::nested_arrays(levels) + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The last case checks that a depth far past the limit is refused as well.
  const Case cases[] = {
      {"limit - 1", reply(kMaxJsonDepth - 2), true},
      {"limit", reply(kMaxJsonDepth - 1), true},
      {"limit + 1", reply(kMaxJsonDepth), false},
      {"1,000,000 deep", reply(1'000'000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_envelope(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(ReadEnvelope, NoAnswerReply) {
  // no_answer_error builds a failed reply: ok false, null data, and code NO_ANSWER with the given
  // message and no suggestion.
  Envelope reply = no_answer_error("Computer control didn't answer in time.");
  EXPECT_EQ(reply.ok, Json(false));
  EXPECT_TRUE(reply.data.is_null());
  EXPECT_EQ(reply.error,
            (EnvelopeError{"NO_ANSWER", "Computer control didn't answer in time.", std::nullopt}));
}

// A truncated multi-byte sequence, whether at the end or cut short by an ASCII byte, becomes one
// r. Bytes that can never continue a valid sequence, as in the overlong, surrogate, above-range
// and lone continuation cases, become one r each.
TEST(LossyUtf8, ReplacesEachIllFormedSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The sequence each ill-formed subpart is replaced with.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated at the end: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},  // cut short by an ASCII byte
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong: each byte alone
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_detail::utf8_lossy(c.in), c.out) << c.in;
  }
}

// is_truthy treats absent, null, false, zero of every number kind including -0.0 and NaN, and the
// empty string as false. Everything else is true, including the strings false and 0 and empty
// arrays and objects.
TEST(HelperCalls, Truthiness) {
  struct Case {
    std::optional<Json> value;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {Json(nullptr), false},
      {Json(false), false},  {Json(0), false},
      {Json(0u), false},     {Json(0.0), false},
      {Json(-0.0), false},   {Json(std::numeric_limits<double>::quiet_NaN()), false},
      {Json(""), false},     {Json(true), true},
      {Json(1), true},       {Json(-1), true},
      {Json(0.5), true},     {Json(std::numeric_limits<double>::infinity()), true},
      {Json("false"), true}, {Json("0"), true},
      {Json::array(), true}, {Json::object(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_truthy(c.value), c.truthy) << (c.value ? c.value->dump() : "absent");
  }
  // Zero written as 0e0 or -0.0 in reply text still reads as false once parsed.
  EXPECT_FALSE(is_truthy(read_envelope(R"({"ok":0e0})")->ok));
  EXPECT_FALSE(is_truthy(read_envelope(R"({"ok":-0.0})")->ok));
}

// The text joins message and suggestion with a space, and a fixed fallback sentence stands in for
// an absent message. An empty message stays empty and an empty suggestion adds nothing. The
// structured part holds only the code, or is an empty object when there is none, and each case is
// marked as an error.
TEST(HelperCalls, ErrorOutcome) {
  struct Case {
    const char* name;
    std::optional<EnvelopeError> error;
    std::string text;
    Json structured;
  };
  const std::vector<Case> cases = {
      {"code, message and suggestion", EnvelopeError{"E1", "It failed.", "Try again."},
       "It failed. Try again.", Json{{"code", "E1"}}},
      {"no error at all", std::nullopt, "That didn't work on this computer.", Json::object()},
      {"no message", EnvelopeError{"E2", std::nullopt, std::nullopt},
       "That didn't work on this computer.", Json{{"code", "E2"}}},
      {"no message, a suggestion", EnvelopeError{std::nullopt, std::nullopt, "Look."},
       "That didn't work on this computer. Look.", Json::object()},
      {"empty message", EnvelopeError{std::nullopt, "", std::nullopt}, "", Json::object()},
      {"empty message, a suggestion", EnvelopeError{std::nullopt, "", "Only this."}, "Only this.",
       Json::object()},
      {"empty suggestion", EnvelopeError{std::nullopt, "Message.", ""}, "Message.", Json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_error_outcome(c.error),
              (EngineOutcome{c.text, std::nullopt, c.structured, true}))
        << c.name;
  }
}

// The cut counts characters, not bytes: 700 two-byte characters still give exactly 600 characters.
TEST(HelperCalls, ErrorOutcomeIsCutAt600Characters) {
  std::string ascii(700, 'a');
  std::string accented;
  for (int i = 0; i < 700; ++i) {
    accented += "é";
  }
  for (const std::string& message : {ascii, accented}) {
    EngineOutcome outcome = helper_error_outcome(EnvelopeError{"C", message, std::nullopt});
    EXPECT_EQ(count_chars(outcome.text), 600u);
    EXPECT_EQ(outcome.text, truncate_chars(message, 600));
  }
  // The suggestion counts toward the cut.
  EngineOutcome joined =
      helper_error_outcome(EnvelopeError{"C", std::string(598, 'm'), "suggestion"});
  EXPECT_EQ(joined.text, std::string(598, 'm') + " s");
}

// helper_failure_reason falls back to a fixed phrase when there is no message. Otherwise it strips
// trailing runs of spaces, including Unicode spaces, and full stops. Leading spaces, a single
// ellipsis character and dots inside the text stay.
TEST(HelperCalls, FailureReason) {
  struct Case {
    std::optional<EnvelopeError> error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "the Mac didn't answer"},
      {EnvelopeError{"C", std::nullopt, "s"}, "the Mac didn't answer"},
      {EnvelopeError{std::nullopt, "window list timed out. \n", std::nullopt},
       "window list timed out"},
      {EnvelopeError{std::nullopt, "...", std::nullopt}, ""},
      {EnvelopeError{std::nullopt, " . . ", std::nullopt}, ""},
      {EnvelopeError{std::nullopt, "  keeps leading.\u00A0\u3000", std::nullopt},
       "  keeps leading"},
      {EnvelopeError{std::nullopt, "ends in an ellipsis…", std::nullopt}, "ends in an ellipsis…"},
      {EnvelopeError{std::nullopt, "v1.2 ok", std::nullopt}, "v1.2 ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_failure_reason(c.error), c.reason);
  }
}

// Only a delivery_mode exactly equal to the string foreground adds --headed. Any other case or
// type, a missing key, or arguments that are not an object add nothing.
TEST(HelperCalls, DeliveryArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    Json arguments;
    Args expected;
  };
  const std::vector<Case> cases = {
      {Json{{"delivery_mode", "foreground"}}, Args{"--headed"}},
      {Json{{"delivery_mode", "background"}}, Args{}},
      {Json{{"delivery_mode", "Foreground"}}, Args{}},
      {Json{{"delivery_mode", Json::array({"foreground"})}}, Args{}},
      {Json{{"delivery_mode", true}}, Args{}},
      {Json{{"other", "foreground"}}, Args{}},
      {Json::object(), Args{}},
      {Json("foreground"), Args{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery_args(c.arguments), c.expected) << c.arguments.dump();
  }
}

// text_or_default returns a string as it is and any other present value as its JSON text, null
// included; only a missing key takes the default.
TEST(HelperCalls, TextOrDefaultAndPictureOutcome) {
  Json object{{"n", 1.5}, {"t", "text"}, {"z", nullptr}, {"b", true}};
  EXPECT_EQ(text_or_default(json_map_get(object, "t"), "d"), "text");
  EXPECT_EQ(text_or_default(json_map_get(object, "n"), "d"), "1.5");
  EXPECT_EQ(text_or_default(json_map_get(object, "z"), "d"), "null");
  EXPECT_EQ(text_or_default(json_map_get(object, "b"), "d"), "true");
  EXPECT_EQ(text_or_default(json_map_get(object, "missing"), "default"), "default");

  // outcome_with_picture keeps text, picture and structured part as given and marks the outcome as
  // no error.
  EnginePicture picture{"AAAA", "image/png", 4u, 3u};
  EXPECT_EQ(outcome_with_picture("Here.", picture, Json{{"w", 4}}),
            (EngineOutcome{"Here.", picture, Json{{"w", 4}}, false}));
  EXPECT_EQ(outcome_with_picture("", picture, std::nullopt),
            (EngineOutcome{"", picture, std::nullopt, false}));
}

// Records what the tools hand the runner and answers a fixed reply.
class RecordingRunner final : public HelperRunner {
 public:
  explicit RecordingRunner(Envelope reply) : reply_(std::move(reply)) {}
  // Each call overwrites what the previous call stored, so every check reads only the call just
  // made.
  asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                       HelperRunOptions options) override {
    arguments_ = std::move(arguments);
    options_ = std::move(options);
    co_return reply_;
  }
  Envelope reply_;
  std::vector<std::string> arguments_;
  HelperRunOptions options_;
};

// Runs the task to completion on a fresh io_context and returns the value its completion handler
// stored.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { result = value; });
  io.run();
  return std::move(*result);
}

// run_helper_plain passes no input and no timeout; run_helper_stdin adds the input. Both hand on
// the caller's cancellation token, and run_helper_step turns an ok reply into an outcome carrying
// the given text.
TEST(HelperCalls, RunVariantsPassTheirOptions) {
  Envelope ok = *read_envelope(R"({"ok":true,"data":{"x":1}})");
  auto runner = std::make_shared<RecordingRunner>(ok);
  CancellationToken cancel;

  EXPECT_EQ(run_task(run_helper_plain(runner, {"list-apps"}, cancel)), ok);
  EXPECT_EQ(runner->arguments_, (std::vector<std::string>{"list-apps"}));
  EXPECT_FALSE(runner->options_.input.has_value());
  EXPECT_FALSE(runner->options_.timeout.has_value());
  ASSERT_TRUE(runner->options_.cancel.has_value());
  // Equal stop tokens show the runner got the caller's cancellation state, not a fresh token.
  EXPECT_EQ(runner->options_.cancel->stop_token(), cancel.stop_token());

  EXPECT_EQ(run_task(run_helper_stdin(runner, {"clipboard-set"}, "text", cancel)), ok);
  EXPECT_EQ(runner->options_.input, "text");
  EXPECT_FALSE(runner->options_.timeout.has_value());
  EXPECT_EQ(runner->options_.cancel->stop_token(), cancel.stop_token());

  EXPECT_EQ(run_task(run_helper_step(runner, {"press", "Enter"}, "Pressed Enter.", cancel)),
            (EngineOutcome{"Pressed Enter.", std::nullopt, std::nullopt, false}));
}

// A step succeeds only when the top-level ok is truthy. A falsy or missing ok gives
// helper_error_outcome with no error, even when data holds an ok key.
TEST(HelperCalls, StepJudgesOk) {
  struct Case {
    const char* reply;
    bool success;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true})", true},   {R"({"ok":1})", true},
      {R"({"ok":"done"})", true}, {R"({"ok":[]})", true},
      {R"({"ok":0})", false},     {R"({"ok":""})", false},
      {R"({"ok":null})", false},  {R"({"data":{"ok":true}})", false},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>(*read_envelope(c.reply));
    EngineOutcome outcome = run_task(run_helper_step(runner, {"x"}, "Done.", CancellationToken{}));
    if (c.success) {
      EXPECT_EQ(outcome, (EngineOutcome{"Done.", std::nullopt, std::nullopt, false})) << c.reply;
    } else {
      EXPECT_EQ(outcome, helper_error_outcome(std::nullopt)) << c.reply;
    }
  }
}

}  // namespace
}  // namespace nrv
