// The records of the relay's exchanges, without a network: the poll report, the poll and token
// answers, repeated keys, and the cycle's waits.

#include <limits>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nrv/computer/device_token.hpp"
#include "nrv/computer/poll_exchange.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/deep_json.hpp"
#include "nrv/test/temp_dir.hpp"
#include "relay/transport_curl.hpp"

namespace nrv {
namespace {

using namespace std::chrono_literals;

// The token answer cases accept this token; a shorter one and one with another prefix are refused
// below.
const std::string kDevice = "nrvd1_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

Json json(std::string_view text) {
  // The transport's reading: a repeated key keeps its last value.
  return Json::parse(text);
}

ApiReply reply_of(std::string text) {
  ApiReply reply;
  reply.status = 200;
  // Parsed without exceptions: unparsable text becomes a null body, while the raw text stays in
  // text for the checks that read it.
  reply.body = Json::parse(text, nullptr, false);
  if (reply.body.is_discarded()) {
    reply.body = nullptr;
  }
  reply.text = std::move(text);
  return reply;
}

// ---- poll answer ----

TEST(PollAnswer, IsReadLenientlyExceptForItsShape) {
  struct Case {
    const char* text;
    bool ok;
    bool command = false;
    bool paused = false;
    bool control_held = false;
    bool phone_call = false;
    std::optional<std::int64_t> next_poll_ms = std::nullopt;
  };
  // The array form is positional: command, paused, controlHeld, an ignored fourth item, phoneCall,
  // nextPollMs. Six items are read, and seven are refused. Only real booleans set the flags, so
  // "true" and 1 leave them false. nextPollMs 1500.7 becomes 1500, "500" is ignored, and 1e30
  // clamps to the int64 maximum.
  const Case cases[] = {
      {R"({})", true},
      {R"({"command":null})", true},
      {R"({"command":{"id":"x"}})", true, true},
      {R"({"command":5})", true, true},
      {R"({"paused":true,"controlHeld":true,"phoneCall":true})", true, false, true, true, true},
      {R"({"paused":"true","controlHeld":1,"phoneCall":null})", true},
      {R"({"nextPollMs":"500"})", true},
      {R"({"nextPollMs":null})", true},
      {R"({"nextPollMs":1500.7})", true, false, false, false, false, 1500},
      {R"({"nextPollMs":-5})", true, false, false, false, false, -5},
      {R"({"nextPollMs":1e30})", true, false, false, false, false,
       std::numeric_limits<std::int64_t>::max()},
      {R"({"allowUntil":"whenever","other":[1,2]})", true},
      {R"([])", true},
      {R"([{"id":"x"},true,false,"later",true,300])", true, true, true, false, true, 300},
      {R"([null,false,false,null,false,1,2])", false},
      {R"(42)", false},
      {R"("text")", false},
      {R"(null)", false},
      {R"(true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parsed value already collapsed repeated keys, so only its shape is judged here.
    auto response = parse_poll_response(json(c.text));
    ASSERT_EQ(response.has_value(), c.ok);
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(response->command.has_value(), c.command);
    EXPECT_EQ(response->paused, c.paused);
    EXPECT_EQ(response->control_held, c.control_held);
    EXPECT_EQ(response->phone_call, c.phone_call);
    EXPECT_EQ(response->next_poll_ms, c.next_poll_ms);
  }
}

TEST(PollAnswer, RepeatedKeysOfTheRecordItselfMakeItMalformed) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A repeated key makes the answer malformed only at the record's own level; repeats inside the
  // command or in array items are accepted.
  const Case cases[] = {
      {R"({"command":{"id":"a"},"command":null})", false},
      {R"({"paused":true, "paused":true})", false},
      {R"({"x":1,"x":2})", false},  // unknown keys count too: they are the record's own
      {R"({"command":{"id":"a","id":"b"}})", true},
      {R"({"command":{"args":{"k":[{"z":1,"z":2}]}}})", true},
      {R"([{"a":1,"a":2},true])", true},
      {R"(not json)", false},
      {R"()", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Takes the whole reply, so repeated keys are found in its text even though the parsed body
    // kept one value.
    auto response = poll_response_or_error(reply_of(c.text));
    EXPECT_EQ(response.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(response.error(), "poll: malformed");
    }
  }
  EXPECT_TRUE(record_keys_repeat(R"({"a":1,"b":{"a":2},"a":3})"));
  EXPECT_FALSE(record_keys_repeat(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":1}]})"));
  // Broken-off text reports no repeat, and the null parsed body then rejects the answer.
  EXPECT_FALSE(record_keys_repeat(R"({"a":1,"b")"));  // broken off: the parsed value decides
}

// The transport reads every answer of the server: one nested past the limit is no JSON value.
// The poll's answer is still read: the field of its command that nests too deep is unreadable
// (of a kind JSON text never holds, so every check of the vetting refuses it), the rest as it is.
TEST(PollAnswer, NestedPastTheLimitIsNoValueButThePollAnswerIsReadWithoutThatPart) {
  using test::nested_arrays;
  struct Case {
    std::string name;
    std::string text;
    bool within;
    // The command's field read as unreadable, or "" when none is.
    std::string unreadable;
  };
  // The record and its command take two levels.
  const auto poll = [](std::size_t levels) {
    // The record and the command add two levels, so kMaxJsonDepth - 2 arrays reach the limit
    // exactly and kMaxJsonDepth - 1 go one past it.
    return R"({"command":{"id":"deep0001","tool":)" + nested_arrays(levels) + "}}";
  };
  const Case cases[] = {
      {"limit - 1", poll(kMaxJsonDepth - 3), true, ""},
      {"limit", poll(kMaxJsonDepth - 2), true, ""},
      {"limit + 1", poll(kMaxJsonDepth - 1), false, "tool"},
      {"1,000,000 deep", poll(1'000'000), false, "tool"},
      {"1,000,000 deep arguments",
       R"({"command":{"id":"deep0001","tool":"get_screen_size","args":{"a":)" +
           nested_arrays(1'000'000) + "}}}",
       false, "args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = transport_detail::parse_answer(c.text);
    // The transport returns null past the limit, yet the poll answer is still read from the text.
    EXPECT_EQ(body.is_null(), !c.within);
    ApiReply reply{.status = 200, .body = body, .text = c.text};
    auto response = poll_response_or_error(reply);
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->command.has_value());
    const Json& command = *response->command;
    EXPECT_EQ(command.value("id", ""), "deep0001");
    for (const auto& [key, value] : command.items()) {
      EXPECT_EQ(value.is_binary(), key == c.unreadable) << key;
    }
  }
  // Text that breaks off past the limit is still no answer.
  const std::string broken = R"({"command":{"id":"deep0001","tool":)" + std::string(1'000, '[');
  // Cut-off text with a null body holds no complete record, so it is malformed.
  EXPECT_EQ(poll_response_or_error(ApiReply{.status = 200, .body = nullptr, .text = broken}),
            std::unexpected(std::string("poll: malformed")));
}

TEST(JsonNumberToI64, DropsTheFractionAndClampsToTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Fractions are dropped toward zero (-7.9 gives -7). 9.3e18 and the uint64 maximum both exceed
  // the int64 maximum of about 9.22e18, so they clamp. Strings, null and booleans give nothing.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(5), 5},
      {Json(-7.9), -7},
      {Json(1.7e12), 1'700'000'000'000},
      {Json(9.3e18), kMax},
      {Json(-9.3e18), kMin},
      {Json(std::numeric_limits<std::uint64_t>::max()), kMax},
      {Json("5"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(json_number_to_i64(value), expected);
  }
}

// ---- waits ----

TEST(CycleWaits, BackOffDoublesFromFourSecondsToAMinute) {
  const RelayTimings timings;
  // The delay is 4 s × 2^(failures − 1) up to 60 s: 5 failures would be 64 s, so it becomes 60 s,
  // and the uint32 maximum also gives 60 s.
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {1, 4'000ms},   {2, 8'000ms},
      {3, 16'000ms},  {4, 32'000ms},
      {5, 60'000ms},  {6, 60'000ms},
      {40, 60'000ms}, {std::numeric_limits<std::uint32_t>::max(), 60'000ms},
  };
  for (const auto& [failures, expected] : cases) {
    EXPECT_EQ(back_off_delay(failures, timings), expected) << failures;
  }
}

TEST(CycleWaits, TheAnswerAndTheStatusDecideTheWaitAfterAnAnswer) {
  const RelayTimings timings;
  ComputerStatus usable;
  usable.enabled = true;
  ComputerStatus off = usable;
  off.enabled = false;
  ComputerStatus paused = usable;
  paused.paused = true;
  ComputerStatus held = usable;
  held.control_held = true;

  struct Case {
    std::optional<std::int64_t> next_poll_ms;
    std::chrono::milliseconds took;
    const ComputerStatus& status;
    std::optional<std::chrono::milliseconds> wait;
  };
  // A positive server wait is kept, up to 30 s (45,000 gives 30,000), even after a 10 s poll. A
  // wait of zero or less, or none, gives 2 s when usable and 12 s when off, paused or held. From a
  // 3,000 ms poll on, such an answer gives no wait at all.
  const Case cases[] = {
      {500, 0ms, usable, 500ms},
      {45'000, 0ms, usable, 30'000ms},
      {30'000, 10'000ms, off, 30'000ms},  // the server's wait stands even after a held poll
      {0, 0ms, usable, 2'000ms},
      {-5, 0ms, usable, 2'000ms},
      {std::nullopt, 1'000ms, usable, 2'000ms},
      {std::nullopt, 1'000ms, off, 12'000ms},
      {std::nullopt, 1'000ms, paused, 12'000ms},
      {std::nullopt, 1'000ms, held, 12'000ms},
      {std::nullopt, 2'999ms, usable, 2'000ms},
      {std::nullopt, 3'000ms, usable, std::nullopt},
      {0, 4'000ms, off, std::nullopt},
  };
  for (const auto& c : cases) {
    // -999 only labels the trace when no server wait was given.
    SCOPED_TRACE(testing::Message() << c.next_poll_ms.value_or(-999) << " " << c.took.count());
    EXPECT_EQ(wait_after_answer(c.next_poll_ms, c.took, c.status, timings), c.wait);
  }
}

// ---- poll report ----

class PollReport : public ::testing::Test {
 protected:
  std::shared_ptr<ControlState> make(RelayOptions options = {}) {
    RelayConfig config{.base_url = *Url::parse("https://app.example"),
                       .device_id = "d",
                       .label = "l",
                       .app_version = "2.3.4",
                       .enabled = true,
                       .platform = Platform::Linux};
    // No host and no engine: the state is only read to build reports.
    return make_control_state(io_.get_executor(), std::move(config), nullptr, nullptr,
                              std::move(options));
  }

  boost::asio::io_context io_;
};

TEST_F(PollReport, CarriesTheStatusAndTheCapabilities) {
  RelayOptions options;
  options.phone_consent_epoch = 41;
  auto state = make(options);
  // The report takes the status from its argument and the consent epoch from the state; the
  // changes below show each one apart.
  ComputerStatus status = status_snapshot(*state);
  status.accessibility = false;

  EXPECT_EQ(build_poll_report(*state, status),
            json(R"({"capabilities":{"adaptivePoll":true,"guard":3,
                                     "protocolVersion":"2026-12-01.1"},
                     "state":{"appVersion":"2.3.4","driver":{"status":"off"},"enabled":true,
                              "permissions":{"accessibility":false,"screenRecording":true},
                              "phoneConsentEpoch":41}})"));

  status.engine = {EngineState::Error, "cua-driver", "0.9", "broken"};
  status.allow_phone_calls = true;
  // The epoch is set on the state, not in the status, and the report follows it.
  state->phone_consent_epoch = 42;
  const Json report = build_poll_report(*state, status);
  EXPECT_EQ(report["state"]["driver"],
            json(R"({"status":"error","engine":"cua-driver","version":"0.9","error":"broken"})"));
  EXPECT_EQ(report["state"]["allowPhoneCalls"], true);
  EXPECT_EQ(report["state"]["phoneConsentEpoch"], 42);
}

TEST_F(PollReport, AHostedComputerSendsNoConsentEpoch) {
  RelayOptions options;
  options.hosted = true;
  options.phone_consent_epoch = 9;
  auto state = make(options);
  // A hosted computer leaves the epoch out even when one is set.
  EXPECT_FALSE(
      build_poll_report(*state, status_snapshot(*state))["state"].contains("phoneConsentEpoch"));
}

TEST_F(PollReport, TheBrowserEntryFollowsTheHelperFileAndTheExecutable) {
  test::TempDir dir;
  const auto helper = dir / "agent-browser";
  // The helper is a regular file; the folder case below is refused.
  test::write_file(helper, "#!/bin/sh\n");
  const auto ready = json(R"({"status":"ready","engine":"agent-browser","version":"0.45.0"})");
  const Json needs_browser = {
      {"status", "error"},
      {"engine", "agent-browser"},
      {"error", "Install Google Chrome or Microsoft Edge so your Norvessa can use the web here."}};
  const Json missing = {
      {"status", "error"},
      {"engine", "agent-browser"},
      {"error", "The browser component is missing from this install. Reinstall Norvessa."}};

  struct Case {
    const char* name;
    std::optional<std::filesystem::path> agent_browser;
    std::optional<std::filesystem::path> executable;
    bool requires_executable;
    Json expected;
  };
  // A missing, absent or folder helper gives the reinstall error whatever the executable is. A
  // helper without a required executable asks for a browser. Otherwise the helper alone is ready.
  const Case cases[] = {
      {"helper and browser", helper, "/usr/bin/chromium", true, ready},
      {"helper, browser not needed", helper, std::nullopt, false, ready},
      {"helper without a needed browser", helper, std::nullopt, true, needs_browser},
      {"no helper path", std::nullopt, "/usr/bin/chromium", true, missing},
      {"helper path missing", dir / "nothing", "/usr/bin/chromium", true, missing},
      {"helper path a folder", dir.path(), "/usr/bin/chromium", true, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOptions options;
    options.browser = std::make_shared<BrowserConfig>(
        BrowserConfig{dir.path(), c.agent_browser, c.executable, c.requires_executable});
    auto state = make(options);
    EXPECT_EQ(build_poll_report(*state, status_snapshot(*state))["state"]["browser"], c.expected);
  }
}

// ---- token answer ----

TEST(TokenAnswer, NeedsAFiniteExpiryAndADeviceToken) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t expires_at = 0;
    std::optional<std::string> protocol = std::nullopt;
  };
  const std::string token = "\"" + kDevice + "\"";
  // 1.7e12 becomes 1,700,000,000,000, -3.9 becomes -3 and 1e300 clamps to the maximum. The array
  // form needs two or three items. protocolVersion must be a string or null. A repeated token key
  // is refused, while a repeat inside "more" is accepted.
  const Case cases[] = {
      {R"({"token":)" + token + R"(,"expiresAt":1700000000000,"protocolVersion":"v"})", true,
       1'700'000'000'000, "v"},
      {R"({"token":)" + token + R"(,"expiresAt":1.7e12,"protocolVersion":null})", true,
       1'700'000'000'000},
      {R"({"token":)" + token + R"(,"expiresAt":-3.9,"more":{"a":1,"a":2}})", true, -3},
      {R"({"token":)" + token + R"(,"expiresAt":1e300})", true,
       std::numeric_limits<std::int64_t>::max()},
      {"[" + token + ",5]", true, 5},
      {"[" + token + R"(,5,"v"])", true, 5, "v"},
      {"[" + token + R"(,5,"v",1])", false},
      {"[" + token + "]", false},
      {R"({"token":)" + token + R"(,"expiresAt":"soon"})", false},
      {R"({"token":)" + token + "}", false},
      {R"({"expiresAt":5})", false},
      {R"({"token":)" + token + R"(,"expiresAt":5,"protocolVersion":1})", false},
      {R"({"token":)" + token + R"(,"token":)" + token + R"(,"expiresAt":5})", false},
      {R"({"token":"nrvd1_short","expiresAt":5})", false},
      {R"({"token":"nrve1_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","expiresAt":5})", false},
      {"<html/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto response = token_response_or_error(reply_of(c.text));
    ASSERT_EQ(response.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(response.error(), "token: malformed");
      continue;
    }
    EXPECT_EQ(response->token, kDevice);
    EXPECT_EQ(response->expires_at, c.expires_at);
    EXPECT_EQ(response->protocol_version, c.protocol);
  }
  // Only the parser gives the detailed reason; token_response_or_error reduces every failure to
  // "token: malformed".
  EXPECT_EQ(parse_token_response(json(R"({"token":"t","expiresAt":"soon"})")).error(),
            "expected a finite number of milliseconds");
}

TEST(TokenRequest, BodiesCarryTheDeviceAndThePlatformWord) {
  RelayConfig config{.base_url = *Url::parse("https://app.example"),
                     .device_id = "dev",
                     .label = "Box",
                     .app_version = "1",
                     .enabled = false,
                     .platform = Platform::Win32};
  // The platform is written as its word "win32", and the enabled flag is not sent.
  EXPECT_EQ(write_json(token_request_body(config)),
            R"({"deviceId":"dev","label":"Box","platform":"win32"})");
  // The cloud request carries only the device id.
  EXPECT_EQ(write_json(cloud_token_request_body(config)), R"({"deviceId":"dev"})");
}

}  // namespace
}  // namespace nrv
