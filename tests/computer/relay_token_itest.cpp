// The relay's start and its device token against the fake web API server: the first status,
// the way to connected, signed-out without a credential, the credential's choice, the cache and
// the token answers.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/computer/device_token.hpp"
#include "nrv/computer/poll_exchange.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/log_capture.hpp"
#include "relay_harness.hpp"

namespace nrv::test {
namespace {

// The token the fake server hands out. Polls must carry it as their Bearer credential, and
// get_token must return it.
const std::string kDevice(FakeApiServer::kDeviceToken);
// A second, distinct token, so a test can tell a value served from the cache from a fresh fetch.
const std::string kOtherDevice = "nrvd1_ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";

// Builds the record the token route answers with. The protocol defaults to the client's own
// kProtocolVersion, so only tests about the version pass another value, such as a number or null.
Json token_answer(const std::string& token, Json expires_at,
                  Json protocol = std::string(kProtocolVersion)) {
  return Json{
      {"token", token}, {"expiresAt", std::move(expires_at)}, {"protocolVersion", protocol}};
}

// The header names a post carries besides its credential's.
const std::set<std::string> kCommonHeaders = {"accept", "content-length", "content-type", "host"};

// Drops the common names so that comparing with a set checks exactly which credential headers went
// out, with no extras. A poll, for example, must give {"authorization"}.
std::set<std::string> credential_headers(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& name : request.header_names()) {
    if (!kCommonHeaders.contains(name)) {
      names.insert(name);
    }
  }
  return names;
}

using RelayStart = RelayHarness;

// Startup order: a first status published synchronously, then a token fetch, then a poll that
// carries the device token and a full state report.
TEST_F(RelayStart, PublishesTheStartingStatusThenConnectsAndPolls) {
  host_->set_session_token(kSessionToken);
  // The poll answer is held so the relay stays inside its first poll while the test inspects it.
  // release_all at the end lets it finish.
  server_.script("poll", Answer::json(200, Json::object()).hold());

  // These options reach both the first status (allow_phone_calls) and the poll report
  // (allowPhoneCalls, phoneConsentEpoch 7).
  RelayOptions options;
  options.allow_phone_calls = true;
  options.phone_consent_epoch = 7;
  start(config(), options);

  // The first status reached the host before start_relay returned.
  auto statuses = host_->statuses();
  ASSERT_GE(statuses.size(), 1u);
  // Only enabled, allow_phone_calls and platform are set. Every other field must equal a
  // default-constructed ComputerStatus for the comparison to pass.
  ComputerStatus first;
  first.enabled = true;
  first.allow_phone_calls = true;
  first.platform = Platform::Linux;
  EXPECT_EQ(statuses[0], first);

  // The poll request comes first, and the Connected status is awaited after it, since the status
  // may be published around the poll.
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  ASSERT_TRUE(host_->wait_for_status(
      [](const ComputerStatus& s) { return s.link == LinkState::Connected; }));

  const auto poll = server_.requests("poll")[0];
  // The poll uses the device token, not the session token the host offered, so the session
  // credential serves only the token route.
  EXPECT_EQ(poll.header("authorization"), "Bearer " + kDevice);
  EXPECT_EQ(credential_headers(poll), std::set<std::string>{"authorization"});
  const Json report = poll.json();
  EXPECT_EQ(report["capabilities"],
            Json({{"adaptivePoll", true}, {"guard", 3}, {"protocolVersion", "2026-12-01.1"}}));
  EXPECT_EQ(report["state"]["enabled"], true);
  EXPECT_EQ(report["state"]["appVersion"], "9.8.7");
  EXPECT_EQ(report["state"]["allowPhoneCalls"], true);
  EXPECT_EQ(report["state"]["phoneConsentEpoch"], 7);
  EXPECT_EQ(report["state"]["driver"],
            Json({{"status", "ready"}, {"engine", "agent-desktop"}, {"version", "1.2.3"}}));
  // The report leaves out the browser key entirely rather than sending it empty.
  EXPECT_FALSE(report["state"].contains("browser"));
  server_.release_all();
}

TEST_F(RelayStart, WithoutAnyCredentialShowsSignedOutAndSendsNothing) {
  start();

  auto first = waits_.wait_for(1);
  ASSERT_TRUE(first);
  // With nothing to sign in with, the relay waits 20 seconds in the SignedOut kind instead of
  // failing.
  EXPECT_EQ(*first, (RelayWait{RelayWait::Kind::SignedOut, 20'000ms}));
  EXPECT_EQ(host_->statuses().back().link, LinkState::SignedOut);
  // Each of the three credential sources is asked exactly once in one cycle.
  EXPECT_EQ(host_->cloud_asks, 1);
  EXPECT_EQ(host_->session_asks, 1);
  EXPECT_EQ(host_->cookie_asks, 1);

  // A wake ends the 20-second wait at once; the next cycle asks again.
  wake_relay(state());
  ASSERT_TRUE(waits_.wait_for(2));
  // The second cycle asks the host again, so a credential that appears meanwhile would be picked
  // up.
  EXPECT_EQ(host_->session_asks, 2);
  EXPECT_TRUE(server_.all_requests().empty());
}

// ---- the token request ----

struct CredentialCase {
  const char* name;
  // The credentials the host offers. nullopt means the host has none of that kind.
  std::optional<std::string> cloud, session, cookies;
  std::string route;              // empty: no request at all
  std::set<std::string> headers;  // besides the common ones
  // The expected authorization header value. nullopt means the header must be absent.
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  // The exact request body. Session and cookie requests send deviceId, label and platform, while
  // the cloud token sends deviceId alone.
  std::string body;
};

using DeviceToken = RelayHarness;

// The order is cloud token, then session token, then cookies. A cloud token of the wrong form does
// not fall back to the others: no request is made and the link shows signed out.
TEST_F(DeviceToken, TheCredentialIsChosenInOrderAndSentWithExactlyItsHeadersAndBody) {
  const std::string session_body =
      R"({"deviceId":"device-0123","label":"Test machine","platform":"linux"})";
  const std::vector<CredentialCase> cases = {
      {"session preferred to cookies",
       std::nullopt,
       kSessionToken,
       kCookies,
       "token",
       {"authorization", "x-norvessa-desktop"},
       "Bearer " + kSessionToken,
       std::nullopt,
       session_body},
      {"cookies alone",
       std::nullopt,
       std::nullopt,
       kCookies,
       "token",
       {"cookie", "x-norvessa-desktop"},
       std::nullopt,
       kCookies,
       session_body},
      {"cloud token first",
       kCloudToken,
       kSessionToken,
       kCookies,
       "cloud-token",
       {"authorization"},
       "Bearer " + kCloudToken,
       std::nullopt,
       R"({"deviceId":"device-0123"})"},
      {"cloud token of the wrong form",
       "nrvd1_" + std::string(43, 'C'),
       kSessionToken,
       kCookies,
       "",
       {},
       std::nullopt,
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->set_cloud_token(c.cloud);
    host_->set_session_token(c.session);
    host_->set_cookies(c.cookies);
    // The server is shared by all cases, so its request count before the case is kept and compared
    // against.
    const std::size_t before = server_.all_requests().size();
    // A fresh state per case, so no token cached by an earlier case can stand in for a fetch.
    auto state = make_state(config());

    // has_value means no error occurred. An empty optional inside means signed out, which is not
    // an error.
    TokenResult token = run(get_token(*state));
    ASSERT_TRUE(token.has_value()) << token.error();

    const auto requests = server_.all_requests();
    if (c.route.empty()) {
      EXPECT_EQ(*token, std::nullopt);
      EXPECT_EQ(requests.size(), before);
      EXPECT_EQ(status_snapshot(*state).link, LinkState::SignedOut);
      continue;
    }
    EXPECT_EQ(*token, kDevice);
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, FakeApiServer::route_path(c.route));
    EXPECT_EQ(credential_headers(sent), c.headers);
    EXPECT_EQ(sent.header("authorization"), c.authorization);
    EXPECT_EQ(sent.header("cookie"), c.cookie);
    // Only the session and cookie requests carry this header, and its value must be "1".
    if (c.headers.contains("x-norvessa-desktop")) {
      EXPECT_EQ(sent.header("x-norvessa-desktop"), "1");
    }
    EXPECT_EQ(sent.body, c.body);
    // A successful fetch also moves the link to Connected.
    EXPECT_EQ(status_snapshot(*state).link, LinkState::Connected);
  }
}

// Worked cases: with 120001 ms left the cached token serves the second call, so there is one
// request. Exactly 120000 ms is not more than two minutes, so there is a refetch. -5 ms has
// already expired, so there is also a refetch.
TEST_F(DeviceToken, ACachedTokenIsUsedOnlyWhileMoreThanTwoMinutesAreLeft) {
  host_->set_session_token(kSessionToken);
  struct Case {
    std::int64_t left_ms;
    std::size_t requests;  // for two get_token calls
  };
  for (const Case c : {Case{120'001, 1}, Case{120'000, 2}, Case{-5, 2}}) {
    SCOPED_TRACE(c.left_ms);
    const std::size_t before = server_.requests("token").size();
    // Two answers are queued per case. The first call takes the first answer, and a refetch takes
    // the second, which carries the other token and an hour of validity.
    server_.script("token", Answer::json(200, token_answer(kDevice, kUnixNow + c.left_ms)));
    server_.script("token", Answer::json(200, token_answer(kOtherDevice, kUnixNow + 3'600'000)));
    auto state = make_state(config());

    EXPECT_EQ(run(get_token(*state)), TokenResult(kDevice));
    const auto second = run(get_token(*state));
    EXPECT_EQ(server_.requests("token").size() - before, c.requests);
    // The token the second call returns shows which queued answer it used.
    EXPECT_EQ(second, TokenResult(c.requests == 1 ? kDevice : kOtherDevice));
    // What the second fetch did not use stays queued for the next case; clear it.
    if (c.requests == 1) {
      // A throwaway state has no cache, so this call really fetches and consumes the leftover
      // answer.
      run(get_token(*make_state(config())));
    }
  }
}

TEST_F(DeviceToken, ForgetTokenMakesTheNextCallFetchAgain) {
  host_->set_session_token(kSessionToken);
  auto state = make_state(config());
  EXPECT_TRUE(run(get_token(*state)));
  EXPECT_TRUE(run(get_token(*state)));
  // The second call was served from the cache.
  EXPECT_EQ(server_.requests("token").size(), 1u);
  run(forget_token(*state));
  EXPECT_TRUE(run(get_token(*state)));
  EXPECT_EQ(server_.requests("token").size(), 2u);
}

// The first fetch's answer is held. The second caller starts only after that request has reached
// the server, so it must join the fetch in flight rather than start its own.
TEST_F(DeviceToken, ConcurrentCallersWaitForOneFetchAndShareItsToken) {
  host_->set_session_token(kSessionToken);
  server_.script("token", Answer::json(200, token_answer(kDevice, kUnixNow + 3'600'000)).hold());
  auto state = make_state(config());

  // use_future runs get_token on the IO executor and hands back a std::future, so the test thread
  // can wait on it.
  auto first = boost::asio::co_spawn(io_executor(), get_token(*state), boost::asio::use_future);
  ASSERT_TRUE(server_.wait_for_requests("token", 1));
  auto second = boost::asio::co_spawn(io_executor(), get_token(*state), boost::asio::use_future);
  server_.release("token");

  ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(first.get(), TokenResult(kDevice));
  EXPECT_EQ(second.get(), TokenResult(kDevice));
  EXPECT_EQ(server_.requests("token").size(), 1u);
  // The second caller did not even read the host's credential.
  EXPECT_EQ(host_->session_asks, 1);
}

struct AnswerCase {
  const char* name;
  Answer answer;
  TokenResult expected;
};

TEST_F(DeviceToken, TokenAnswersAreJudgedByStatusAndRecord) {
  host_->set_session_token(kSessionToken);
  // The expiry as text, spliced into raw JSON bodies below.
  const std::string later = std::to_string(kUnixNow + 3'600'000);
  const auto malformed = std::unexpected(std::string("token: malformed"));
  // Accepted here: the object form, the [token, expiresAt] array form, an expiry with a fraction
  // and exponent, a null protocolVersion, and unread keys (even duplicated ones inside them).
  // Rejected as malformed: a wrong token length or prefix, a missing or textual expiry, a non-text
  // token, a numeric protocolVersion, a repeated token key, and non-JSON. A 503 is an error; a 401
  // means signed out.
  const std::vector<AnswerCase> cases = {
      {"good", Answer::json(200, token_answer(kDevice, kUnixNow + 3'600'000)), kDevice},
      {"expiresAt as a fraction with exponent", Answer::json(200, token_answer(kDevice, 1.9e12)),
       kDevice},
      {"array form", Answer::raw_json(200, "[\"" + kDevice + "\"," + later + "]"), kDevice},
      {"protocolVersion null", Answer::json(200, token_answer(kDevice, 1.9e12, nullptr)), kDevice},
      {"other keys ignored",
       Answer::raw_json(200, R"({"extra":{"x":1,"x":2},"token":")" + kDevice + R"(","expiresAt":)" +
                                 later + "}"),
       kDevice},
      {"48 characters", Answer::json(200, token_answer(kDevice.substr(0, 48), 1.9e12)), malformed},
      {"wrong kind letter", Answer::json(200, token_answer("nrvt1_" + kDevice.substr(6), 1.9e12)),
       malformed},
      {"expiresAt as text", Answer::json(200, token_answer(kDevice, "soon")), malformed},
      {"no expiresAt", Answer::json(200, Json{{"token", kDevice}}), malformed},
      {"token not a text", Answer::json(200, Json{{"token", 5}, {"expiresAt", 1.9e12}}), malformed},
      {"protocolVersion a number", Answer::json(200, token_answer(kDevice, 1.9e12, 3)), malformed},
      {"token key given twice",
       Answer::raw_json(200, R"({"token":")" + kDevice + R"(","token":")" + kDevice +
                                 R"(","expiresAt":)" + later + "}"),
       malformed},
      {"not JSON", Answer::html(200, "<html></html>"), malformed},
      {"503", Answer::json(503, Json::object()), std::unexpected(std::string("token 503"))},
      {"401 is signed out", Answer::json(401, Json::object()), std::optional<std::string>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("token", c.answer);
    auto state = make_state(config());
    EXPECT_EQ(run(get_token(*state)), c.expected);
    const LinkState link = status_snapshot(*state).link;
    // Three outcomes map to links: a token gives Connected, an empty optional gives SignedOut, and
    // an error leaves the link at Starting.
    if (c.expected && *c.expected) {
      EXPECT_EQ(link, LinkState::Connected);
    } else if (c.expected) {
      EXPECT_EQ(link, LinkState::SignedOut);
    } else {
      EXPECT_EQ(link, LinkState::Starting);
    }
  }
}

// A different server protocolVersion is not an error. The token is still used, and one WARN record
// names both versions.
TEST_F(DeviceToken, AnotherProtocolVersionIsLoggedAndTheTokenUsed) {
  LogCapture log;
  host_->set_session_token(kSessionToken);
  server_.script("token",
                 Answer::json(200, token_answer(kDevice, kUnixNow + 3'600'000, "2027-01-01.1")));
  auto state = make_state(config());
  EXPECT_EQ(run(get_token(*state)), TokenResult(kDevice));
  EXPECT_EQ(log.count("[nrv_computer::relay][WARN] computer-protocol-mismatch "
                      "server=2027-01-01.1 client=2026-12-01.1"),
            1u)
      << log.text();
}

// The same state first lacks a credential, so the command's own token is returned. Once a session
// exists, the fetched device token takes its place.
TEST_F(DeviceToken, DeviceTokenFallsBackToTheCommandsOwnToken) {
  auto state = make_state(config());  // no credential: signed out
  EXPECT_EQ(run(device_token(*state, "from-the-command")), "from-the-command");
  host_->set_session_token(kSessionToken);
  EXPECT_EQ(run(device_token(*state, "from-the-command")), kDevice);
}

}  // namespace
}  // namespace nrv::test
