// The HTTP transport against the fake web API server, over real HTTP on 127.0.0.1.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "nrv/computer/transport.hpp"
#include "nrv/computer/transport_asio.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"
#include "relay/transport_curl.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::Answer;
using test::FakeApiServer;
using namespace std::chrono_literals;

// Only guards against a hang; no test depends on how fast anything is.
constexpr auto kHangGuard = 20s;
// One hour in milliseconds, long enough that no exchange ends by its time limit unless a test sets
// a shorter one.
constexpr auto kLongLimit = std::chrono::milliseconds(std::chrono::hours(1));
// Device token used as the default credential: a prefix plus 43 letters.
const std::string kToken = "nrvd1_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Splits a promise into a one-shot callback for the transport and the future the test waits on.
// The shared_ptr keeps the promise alive inside the move-only callback after this function
// returns. A second call would make set_value throw.
template <class Result>
std::pair<std::move_only_function<void(Result)>, std::future<Result>> promise_of() {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  return {[promise](Result result) { promise->set_value(std::move(result)); }, std::move(future)};
}

// Waits at most kHangGuard. A missing answer records a failure and returns an error value instead
// of blocking in get, so Result must be constructible from std::unexpected of a string.
template <class Result>
Result await_result(std::future<Result>& future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

// A POST with the device credential, an empty object body and the hour-long limit unless the
// caller overrides them; cancel is left at its default.
ApiRequest make_request(Endpoint endpoint,
                        Credential credential = Credential::device_bearer(kToken),
                        Json body = Json::object()) {
  ApiRequest request;
  request.endpoint = endpoint;
  request.credential = std::move(credential);
  request.body = std::move(body);
  request.timeout = kLongLimit;
  return request;
}

class TransportTest : public ::testing::Test {
 protected:
  // Each test gets a fresh transport aimed at its own fake server.
  void SetUp() override { transport_ = make_transport(server_.base_url()); }

  // A bad base URL or a failed create is reported through EXPECT with the offending text or error.
  static std::shared_ptr<HttpTransport> make_transport(const std::string& base) {
    auto url = Url::parse(base);
    EXPECT_TRUE(url.has_value()) << base;
    auto made = HttpTransport::create(*url);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return *made;
  }

  // Starts a POST without waiting; the transport's callback fulfils the returned future.
  std::future<PostResult> start_post(ApiRequest request) {
    auto [done, future] = promise_of<PostResult>();
    transport_->http_post(std::move(request), std::move(done));
    return std::move(future);
  }

  // Blocking form of start_post, bounded by kHangGuard.
  PostResult post(ApiRequest request) {
    auto future = start_post(std::move(request));
    return await_result(future);
  }

  FakeApiServer server_;
  std::shared_ptr<HttpTransport> transport_;
};

// ---- credentials, paths and bodies ----

struct CredentialCase {
  const char* name;
  Endpoint endpoint;
  Credential credential;
  std::string path;
  std::vector<std::pair<std::string, std::string>> expected;  // the credential's headers
};

// Each credential must reach its endpoint's path with the common headers plus exactly its own.
// Cookie and session credentials to the token endpoint also carry the desktop marker header; the
// bearer credentials to the other endpoints do not.
TEST_F(TransportTest, EachCredentialSendsExactlyItsHeadersToItsEndpoint) {
  const std::vector<CredentialCase> cases = {
      {"cookie",
       Endpoint::Token,
       Credential::cookie("a=1; b=2"),
       "/api/computer/token",
       {{"cookie", "a=1; b=2"}, {"x-norvessa-desktop", "1"}}},
      {"session",
       Endpoint::Token,
       Credential::session_bearer("page-token"),
       "/api/computer/token",
       {{"authorization", "Bearer page-token"}, {"x-norvessa-desktop", "1"}}},
      {"cloud",
       Endpoint::CloudToken,
       Credential::cloud_bearer("cloud"),
       "/api/computer/cloud-token",
       {{"authorization", "Bearer cloud"}}},
      {"poll",
       Endpoint::Poll,
       Credential::device_bearer(kToken),
       "/api/computer/poll",
       {{"authorization", "Bearer " + kToken}}},
      {"result",
       Endpoint::Result,
       Credential::device_bearer(kToken),
       "/api/computer/result",
       {{"authorization", "Bearer " + kToken}}},
      {"check",
       Endpoint::Check,
       Credential::device_bearer(kToken),
       "/api/computer/check",
       {{"authorization", "Bearer " + kToken}}},
      {"vault",
       Endpoint::Vault,
       Credential::device_bearer(kToken),
       "/api/computer/vault",
       {{"authorization", "Bearer " + kToken}}},
      {"voice-attest",
       Endpoint::VoiceAttest,
       Credential::device_bearer(kToken),
       "/api/computer/voice-attest",
       {{"authorization", "Bearer " + kToken}}},
  };
  // What every post carries whatever its credential.
  const std::set<std::string> common = {"accept", "content-length", "content-type", "host"};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(make_request(c.endpoint, c.credential));
    ASSERT_TRUE(reply.has_value()) << reply.error();

    // all_requests grows across the loop, so its last entry is the post just made.
    auto requests = server_.all_requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // No Expect header, so the body goes out without waiting for a 100 Continue.
    EXPECT_EQ(sent.header_count("expect"), 0u);

    // Header names outside the common set must equal the credential's own set, which catches any
    // stray header.
    std::set<std::string> extra;
    for (const auto& name : sent.header_names()) {
      if (!common.contains(name)) {
        extra.insert(name);
      }
    }
    std::set<std::string> wanted;
    for (const auto& [name, value] : c.expected) {
      wanted.insert(name);
      // Each of the credential's headers must appear exactly once, not merely be present.
      EXPECT_EQ(sent.header_count(name), 1u) << name;
      EXPECT_EQ(sent.header(name), value) << name;
    }
    EXPECT_EQ(extra, wanted);
  }
}

// The body is compact, its keys are sorted at every level, and non-ASCII text stays raw UTF-8
// rather than escaped. So capabilities comes before state before text, and adaptivePoll before
// guard.
TEST_F(TransportTest, BodyIsCompactJsonWithSortedKeys) {
  Json body = {{"state", {{"enabled", true}, {"appVersion", "1.2.3"}}},
               {"capabilities", {{"guard", 3}, {"adaptivePoll", true}}},
               {"text", "ünï \"q\""}};
  ASSERT_TRUE(post(make_request(Endpoint::Poll, Credential::device_bearer(kToken), body)));
  auto sent = server_.requests("poll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"capabilities":{"adaptivePoll":true,"guard":3},)"
                          R"("state":{"appVersion":"1.2.3","enabled":true},"text":"ünï \"q\""})");
}

// Whatever path, query or fragment the base URL carries, each post goes to the endpoint path, and
// Host names the server's address and port.
TEST_F(TransportTest, BaseUrlPathQueryAndFragmentAreReplacedByTheEndpointPath) {
  for (std::string suffix : {"/dashboard?x=1", "/dashboard/inner/?x=1&y#part", "/"}) {
    SCOPED_TRACE(suffix);
    auto transport = make_transport(server_.base_url() + suffix);
    auto [done, future] = promise_of<PostResult>();
    transport->http_post(make_request(Endpoint::Poll), std::move(done));
    ASSERT_TRUE(await_result(future).has_value());
    auto sent = server_.all_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, "/api/computer/poll");
    EXPECT_EQ(sent.back().header("host"), "127.0.0.1:" + std::to_string(server_.port()));
  }
}

// ---- answers ----

struct AnswerCase {
  const char* name;
  Answer answer;
  unsigned status;
  Json body;
};

// Any status, including error codes and an unknown 599, comes back as a reply, not an error. The
// body is parsed only when the whole text is one JSON value, allowing trailing white space;
// otherwise it is null. A leading byte-order mark also makes it null, and a repeated key keeps its
// last value.
TEST_F(TransportTest, AnyStatusIsAnAnswerAndOnlyAWholeJsonValueIsABody) {
  const std::vector<AnswerCase> cases = {
      {"json", Answer::json(200, {{"nextPollMs", 500}}), 200, {{"nextPollMs", 500}}},
      {"html 500", Answer::html(500, "<html><body>oops</body></html>"), 500, nullptr},
      {"empty 200", Answer::empty(200), 200, nullptr},
      {"401 json", Answer::json(401, {{"error", "expired"}}), 401, {{"error", "expired"}}},
      {"503 text", Answer::text(503, "busy"), 503, nullptr},
      {"trailing text", Answer::raw_json(200, R"({"a":1} x)"), 200, nullptr},
      {"two values", Answer::raw_json(200, R"({"a":1}{"b":2})"), 200, nullptr},
      {"trailing white space", Answer::raw_json(200, "{\"a\":1} \r\n\t"), 200, {{"a", 1}}},
      {"cut short", Answer::raw_json(200, R"({"a":)"), 200, nullptr},
      {"byte-order mark", Answer::raw_json(200, "\xEF\xBB\xBF{}"), 200, nullptr},
      {"array", Answer::raw_json(200, "[1,\"two\"]"), 200, Json::array({1, "two"})},
      {"scalar", Answer::raw_json(200, "42"), 200, 42},
      {"repeated key keeps the last", Answer::raw_json(200, R"({"a":1,"a":2})"), 200, {{"a", 2}}},
      {"unknown status", Answer::json(599, Json::object()), 599, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("check", c.answer);
    auto reply = post(make_request(Endpoint::Check));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

// A JSON object text of exactly `length` bytes: {"x":"aaa…"}.
std::string json_text_of_length(std::size_t length) {
  // Eight bytes of framing surround the letters ({"x":" is six and "} is two), so length must be
  // at least 8.
  return "{\"x\":\"" + std::string(length - 8, 'a') + "\"}";
}

struct SizeCase {
  const char* name;
  Answer answer;
  bool accepted;
};

// The limit is kMaxAnswerBytes. A text of exactly that size passes, and one byte more draws
// kAnswerTooLarge, whether the size is announced up front or the body is chunked. A 150 MB answer
// is refused even under status 500, so the limit applies before the status matters.
TEST_F(TransportTest, AnAnswerPastTheLimitIsRefusedWhetherItsLengthIsAnnouncedOrNot) {
  constexpr std::uint64_t kHuge = 150'000'000;
  const std::vector<SizeCase> cases = {
      {"exactly the limit", Answer::raw_json(200, json_text_of_length(kMaxAnswerBytes)), true},
      {"exactly the limit, chunked",
       Answer::raw_json(200, json_text_of_length(kMaxAnswerBytes)).chunked(), true},
      {"one byte more", Answer::raw_json(200, json_text_of_length(kMaxAnswerBytes + 1)), false},
      {"one byte more, chunked",
       Answer::raw_json(200, json_text_of_length(kMaxAnswerBytes + 1)).chunked(), false},
      {"150 MB announced", Answer::bytes(200, kHuge), false},
      {"150 MB, chunked", Answer::bytes(200, kHuge).chunked(), false},
      {"150 MB with an error status", Answer::bytes(500, kHuge).chunked(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("poll", c.answer);
    auto reply = post(make_request(Endpoint::Poll));
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      // text holds the raw answer, so its size is exactly the limit.
      EXPECT_EQ(reply->text.size(), kMaxAnswerBytes);
      EXPECT_TRUE(reply->body.is_object());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), kAnswerTooLarge);
    }
  }
}

// text keeps the bytes as received, including a repeated key that parsing would collapse.
TEST_F(TransportTest, TheAnswerTextIsKeptAsReceived) {
  const std::string text = R"({"command":{"id":"a"},"command":null})";
  server_.script("poll", Answer::raw_json(200, text));
  auto reply = post(make_request(Endpoint::Poll));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, text);
}

// 3xx answers come back as replies with a null body and the Location is never followed. The check
// after the loop shows no request reached the poll route it points to, so the cookie is never sent
// on.
TEST_F(TransportTest, RedirectsAreAnsweredNotFollowed) {
  for (unsigned status : {301u, 302u, 307u, 308u}) {
    SCOPED_TRACE(status);
    server_.script("token", Answer::empty(status).header("location", server_.url("poll")));
    auto reply = post(make_request(Endpoint::Token, Credential::cookie("session=secret")));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(reply->body.is_null());
  }
  EXPECT_TRUE(server_.requests("poll").empty());
}

// A dropped connection, or a body cut after 10 of 1,000 bytes, gives the HTTP client's own
// non-empty text. That text is not kAborted, so a broken exchange can be told apart from a
// cancelled one.
TEST_F(TransportTest, BrokenExchangesGiveTheClientsErrorText) {
  const std::vector<std::pair<const char*, Answer>> cases = {
      {"connection dropped", Answer::drop()},
      {"body cut short", Answer::text(200, std::string(1000, 'x')).drop_after(10)},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    server_.script("poll", answer);
    auto reply = post(make_request(Endpoint::Poll));
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().empty());
    EXPECT_NE(reply.error(), kAborted);
  }
}

// The inner scope destroys the server, leaving a base URL with nothing listening.
TEST_F(TransportTest, NoServerGivesTheClientsErrorText) {
  std::string base;
  {
    FakeApiServer gone;
    base = gone.base_url();
  }
  auto transport = make_transport(base);
  auto [done, future] = promise_of<PostResult>();
  transport->http_post(make_request(Endpoint::Poll), std::move(done));
  auto reply = await_result(future);
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().empty());
  EXPECT_NE(reply.error(), kAborted);
}

TEST_F(TransportTest, LargeBodyGoesOutWithoutWaitingForContinue) {
  // {"data":"..."}: 11 bytes around the text, 4,000,000 in all.
  Json body = {{"data", std::string(4'000'000 - 11, 'x')}};
  // A body this size must still go out in one request with no Expect header, and the server must
  // receive every byte.
  auto reply = post(make_request(Endpoint::Result, Credential::device_bearer(kToken), body));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto sent = server_.requests("result");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.size(), 4'000'000u);
  EXPECT_EQ(sent[0].header_count("expect"), 0u);
}

// Eight held answers are scripted first. The wait requires all eight posts to reach the server
// before any is released, which can only happen if the transport runs them side by side rather
// than one after another.
TEST_F(TransportTest, ExchangesRunSideBySide) {
  constexpr int kPosts = 8;
  for (int i = 0; i < kPosts; ++i) {
    server_.script("check", Answer::json(200, {{"stop", false}}).hold());
  }
  std::vector<std::future<PostResult>> futures;
  for (int i = 0; i < kPosts; ++i) {
    futures.push_back(start_post(make_request(Endpoint::Check, Credential::device_bearer(kToken),
                                              {{"id", std::to_string(i)}})));
  }
  ASSERT_TRUE(server_.wait_for_requests("check", kPosts));
  server_.release("check");
  for (auto& future : futures) {
    auto reply = await_result(future);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->body, Json({{"stop", false}}));
  }
}

// ---- header values ----

TEST_F(TransportTest, ControlCharactersInHeaderValuesAreRefusedBeforeSending) {
  // CR, LF, NUL, other control bytes and DEL in a credential value are refused before any
  // connection is made, with an error naming the header. The check after the loop proves nothing
  // reached the server.
  const std::vector<std::pair<Credential, std::string>> refused = {
      {Credential::session_bearer("tok\r\nx-evil: 1"), "invalid authorization header value"},
      {Credential::device_bearer("tok\n"), "invalid authorization header value"},
      {Credential::cloud_bearer(std::string("a\0b", 3)), "invalid authorization header value"},
      {Credential::cookie("a=1\x01"), "invalid cookie header value"},
      {Credential::cookie("a=\x7f"), "invalid cookie header value"},
  };
  for (const auto& [credential, error] : refused) {
    auto reply = post(make_request(Endpoint::Token, credential));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), error);
  }
  EXPECT_TRUE(server_.all_requests().empty());

  // A tab and bytes beyond ASCII are header text.
  auto reply = post(make_request(Endpoint::Token, Credential::cookie("a=1;\tb=\xC3\xA9")));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(server_.all_requests().size(), 1u);
  // The value arrives byte for byte, tab included.
  EXPECT_EQ(server_.all_requests()[0].header("cookie"), "a=1;\tb=\xC3\xA9");
}

// ---- time limit and cancellation ----

TEST_F(TransportTest, TimeLimitEndsAnExchangeTheServerHolds) {
  // The server holds its answer, so the 50 ms limit ends the exchange with a non-empty error other
  // than kAborted, and the server sees the client give up.
  server_.script("check", Answer::json(200, {{"stop", false}}).hold());
  auto request = make_request(Endpoint::Check);
  request.timeout = 50ms;
  auto reply = post(std::move(request));
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error(), kAborted);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_TRUE(server_.wait_for_abandoned("check", 1));
}

// Cancelling the request's token after the server has the poll answers kAborted and drops the
// connection, which the server records as abandoned.
TEST_F(TransportTest, CancellingAHeldPollAnswersAbortedAndDropsTheExchange) {
  server_.script("poll", Answer::json(200, Json::object()).hold());
  CancellationToken restart;
  auto request = make_request(Endpoint::Poll);
  request.cancel = restart;
  auto future = start_post(std::move(request));
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));

  restart.cancel();
  // The server never answers and the time limit is an hour: only the token can end it.
  auto reply = await_result(future);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kAborted);
  EXPECT_TRUE(server_.wait_for_abandoned("poll", 1));
}

// A token cancelled before the post answers kAborted at once, and no request reaches the server.
TEST_F(TransportTest, ATokenThatHasAlreadyFiredSendsNothing) {
  CancellationToken fired;
  fired.cancel();
  auto request = make_request(Endpoint::Poll);
  request.cancel = fired;
  auto reply = post(std::move(request));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kAborted);
  EXPECT_TRUE(server_.all_requests().empty());
}

// Without a token, a held post stays pending: the future is not ready while the server holds it,
// and release delivers the 202.
TEST_F(TransportTest, WithoutATokenAHeldPostWaitsForItsAnswer) {
  server_.script("result", Answer::json(202, Json::object()).hold());
  auto future = start_post(make_request(Endpoint::Result));
  ASSERT_TRUE(server_.wait_for_requests("result", 1));
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  server_.release("result");
  auto reply = await_result(future);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 202);
}

// Resetting the only owner of the transport answers its held exchange with kAborted rather than
// leaving the callback uncalled.
TEST_F(TransportTest, DestroyingTheTransportAnswersWhatIsStillRunning) {
  server_.script("poll", Answer::json(200, Json::object()).hold());
  auto future = start_post(make_request(Endpoint::Poll));
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  transport_.reset();
  auto reply = await_result(future);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kAborted);
}

// Two transports share one server. Destroying one answers only its own exchange; the other's held
// post completes once released.
TEST_F(TransportTest, DestroyingOneTransportLeavesAnothersExchangesRunning) {
  server_.script("poll", Answer::json(200, Json::object()).hold());
  server_.script("result", Answer::json(200, {{"kept", true}}).hold());
  auto other = make_transport(server_.base_url());
  auto [done, kept] = promise_of<PostResult>();
  other->http_post(make_request(Endpoint::Result), std::move(done));
  auto dropped = start_post(make_request(Endpoint::Poll));
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  ASSERT_TRUE(server_.wait_for_requests("result", 1));

  transport_.reset();
  // Answered by the time the transport is gone, so no callback outlives it.
  ASSERT_EQ(dropped.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(dropped.get(), std::unexpected(std::string(kAborted)));
  server_.release("result");
  auto reply = await_result(kept);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body, Json({{"kept", true}}));
}

// ---- downloads ----

class DownloadTest : public TransportTest {
 protected:
  // A new file, created the way the download step creates it.
  int create_file(const std::string& name) {
    auto path = folder_ / name;
    // O_EXCL fails if the name already exists, so every download needs a fresh name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
  }

  // Opens a new file called `name` in the temp folder, downloads into it and waits for the result;
  // url must parse.
  DownloadResult download(const std::string& url, const std::string& name, std::uint64_t limit,
                          CancellationToken cancel = {}) {
    auto [done, future] = promise_of<DownloadResult>();
    transport_->http_download(*Url::parse(url), create_file(name), limit, std::move(cancel),
                              std::move(done));
    return await_result(future);
  }

  std::string contents(const std::string& name) { return test::read_file(folder_ / name); }

  test::TempDir folder_;
};

// A download row: the scripted answer, the byte limit, the expected size or error text, and the
// most bytes a failure may leave in the file.
struct DownloadCase {
  const char* name;
  Answer answer;
  std::uint64_t limit;
  std::expected<std::uint64_t, std::string> outcome;
  std::uint64_t bytes_in_file;  // at most, for failures
};

// One byte over the limit gives "file too large" with at most the limit written, whether the
// length is announced or chunked. Other statuses give "file " plus the code and write nothing. 204
// and an empty 200 succeed with 0 bytes. A 302 with no Location is a failure, not a redirect.
TEST_F(DownloadTest, LimitsStatusesAndBrokenBodies) {
  constexpr std::uint64_t kLimit = 300'000;  // several chunks
  const std::vector<DownloadCase> cases = {
      {"exactly the limit", Answer::bytes(200, kLimit), kLimit, kLimit, kLimit},
      {"one byte more", Answer::bytes(200, kLimit + 1), kLimit,
       std::unexpected(std::string("file too large")), kLimit},
      {"one byte more, no length given", Answer::bytes(200, kLimit + 1).chunked(), kLimit,
       std::unexpected(std::string("file too large")), kLimit},
      {"chunked within the limit", Answer::bytes(200, kLimit - 7).chunked(), kLimit, kLimit - 7,
       kLimit - 7},
      {"empty", Answer::empty(200), kLimit, 0u, 0},
      {"403", Answer::bytes(403, 100), kLimit, std::unexpected(std::string("file 403")), 0},
      {"404 empty", Answer::empty(404), kLimit, std::unexpected(std::string("file 404")), 0},
      {"redirect without location", Answer::empty(302), kLimit,
       std::unexpected(std::string("file 302")), 0},
      {"204", Answer::empty(204), kLimit, 0u, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("file", c.answer);
    // A fresh name per case, since create_file refuses existing files.
    std::string name = "f" + std::to_string(n++);
    auto got = download(server_.file_url("nrvt1_ticket"), name, c.limit);
    EXPECT_EQ(got, c.outcome);
    std::string written = contents(name);
    // On success the file must be the generated bytes of the expected size. On failure whatever
    // was written must still be a prefix of the generated stream.
    if (c.outcome) {
      EXPECT_EQ(written, FakeApiServer::generated_bytes(*c.outcome).substr(0, written.size()));
      EXPECT_EQ(written.size(), *c.outcome);
    } else {
      EXPECT_LE(written.size(), c.bytes_in_file);
      EXPECT_EQ(written, FakeApiServer::generated_bytes(written.size()));
    }
  }
}

// 5 shifted left 20 is 5,242,880 bytes; with the limit equal to the size, the file must arrive
// whole and in order.
TEST_F(DownloadTest, ALargeFileArrivesWholeAndInOrder) {
  constexpr std::uint64_t kSize = 5u << 20;
  server_.script("file", Answer::bytes(200, kSize));
  auto got = download(server_.file_url("t"), "big", kSize);
  ASSERT_EQ(got, kSize);
  EXPECT_TRUE(contents("big") == FakeApiServer::generated_bytes(kSize));
}

// The GET sends the link's query unchanged, with the repeated t and the percent escape kept, and
// carries none of the credential headers.
TEST_F(DownloadTest, TheGetCarriesNoCredentialAndTheLinkUnchanged) {
  server_.script("file", Answer::bytes(200, 10));
  const std::string url = server_.file_url("nrvt1_abc-_DEF") + "&t=second&x=%41";
  ASSERT_EQ(download(url, "plain", 100), 10u);
  auto sent = server_.requests("file");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "t=nrvt1_abc-_DEF&t=second&x=%41");
  EXPECT_EQ(sent[0].header_count("authorization"), 0u);
  EXPECT_EQ(sent[0].header_count("cookie"), 0u);
  EXPECT_EQ(sent[0].header_count("x-norvessa-desktop"), 0u);
}

// Unlike API posts, a download follows the file route's 302 to a relative Location and writes the
// target's 1,234 bytes.
TEST_F(DownloadTest, AFileHostsRedirectIsFollowed) {
  server_.script("/elsewhere/file.bin", Answer::bytes(200, 1234));
  server_.script("file", Answer::empty(302).header("location", "/elsewhere/file.bin"));
  EXPECT_EQ(download(server_.file_url("t"), "moved", 5000), 1234u);
  EXPECT_EQ(contents("moved"), FakeApiServer::generated_bytes(1234));
}

// 100,000 bytes are announced but the connection drops after 5,000, so the short body is a
// non-empty error other than kAborted.
TEST_F(DownloadTest, ABodyCutShortIsAnError) {
  server_.script("file", Answer::bytes(200, 100'000).drop_after(5'000));
  auto got = download(server_.file_url("t"), "cut", 1'000'000);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error(), kAborted);
  EXPECT_FALSE(got.error().empty());
}

// The held answer stalls the download; cancelling the token ends it with kAborted, and the server
// sees it abandoned.
TEST_F(DownloadTest, CancellingAStalledDownloadAnswersAborted) {
  server_.script("file", Answer::bytes(200, 100).hold());
  CancellationToken stop;
  auto [done, future] = promise_of<DownloadResult>();
  transport_->http_download(*Url::parse(server_.file_url("t")), create_file("held"), 1000, stop,
                            std::move(done));
  ASSERT_TRUE(server_.wait_for_requests("file", 1));
  stop.cancel();
  EXPECT_EQ(await_result(future), std::unexpected(std::string(kAborted)));
  EXPECT_TRUE(server_.wait_for_abandoned("file", 1));
}

// Writing into a descriptor opened read-only fails with EBADF, and the error text is that code's
// generic message.
TEST_F(DownloadTest, AFailedWriteGivesTheFileErrorText) {
  server_.script("file", Answer::bytes(200, 10));
  // A file opened for reading only cannot take the body.
  test::write_file(folder_ / "read-only", "");
  int fd = ::open((folder_ / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto [done, future] = promise_of<DownloadResult>();
  transport_->http_download(*Url::parse(server_.file_url("t")), fd, 100, {}, std::move(done));
  auto got = await_result(future);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), std::error_code(EBADF, std::generic_category()).message());
}

// ---- the coroutine form ----

class CoroutineTest : public TransportTest {
 protected:
  // The transport goes first: its threads may still be handing an answer to the io_context.
  void TearDown() override { transport_.reset(); }

  // Spawns the awaitable on io_ and runs the context until it has no work left, then restarts it
  // for the next call. Because run returned, the future must already be ready.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.run();
    io_.restart();
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
    return future.get();
  }

  asio::io_context io_;
};

TEST_F(CoroutineTest, APostResumesTheCoroutineWithItsAnswer) {
  server_.script("check", Answer::json(200, {{"stop", true}}));
  // The free http_post wraps the callback form as an awaitable that resumes with the PostResult.
  auto reply = run(http_post(*transport_, make_request(Endpoint::Check)));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body, Json({{"stop", true}}));
}

// The poll is held, so the 20 ms timer wins the || race and the variant index is 1. Losing the
// race cancels the post, and the server sees the exchange abandoned.
TEST_F(CoroutineTest, ALostRaceAbandonsTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  server_.script("poll", Answer::json(200, Json::object()).hold());
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto won = co_await (http_post(*transport_, make_request(Endpoint::Poll)) ||
                         timer.async_wait(asio::use_awaitable));
    co_return won.index() == 1;
  };
  EXPECT_TRUE(run(race()));
  EXPECT_TRUE(server_.wait_for_abandoned("poll", 1));
}

TEST_F(CoroutineTest, TheRequestsTokenEndsTheAwait) {
  server_.script("poll", Answer::json(200, Json::object()).hold());
  CancellationToken restart;
  // Cancels from another thread once the server has the poll, while this thread is blocked inside
  // io_.run.
  std::thread canceller([&] {
    if (server_.wait_for_requests("poll", 1)) {
      restart.cancel();
    }
  });
  auto request = make_request(Endpoint::Poll);
  request.cancel = restart;
  auto reply = run(http_post(*transport_, std::move(request)));
  canceller.join();
  EXPECT_EQ(reply, std::unexpected(std::string(kAborted)));
}

// The coroutine download resumes with the byte count, and the file holds exactly the generated
// bytes.
TEST_F(CoroutineTest, ADownloadResumesTheCoroutineWithItsSize) {
  server_.script("file", Answer::bytes(200, 70'000));
  test::TempDir folder;
  int fd = ::open((folder / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto got = run(http_download(*transport_, *Url::parse(server_.file_url("t")), fd, 70'000, {}));
  EXPECT_EQ(got, 70'000u);
  EXPECT_EQ(test::read_file(folder / "f"), FakeApiServer::generated_bytes(70'000));
}

// ---- the curl thread at rest ----

std::size_t thread_count() {
  // Counts this process's threads as the entries under /proc/self/task, which only exists on
  // Linux.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A second transport and a HEAD client created after the first must not add threads: they share
// the curl thread the first one started. No request is made, so the address never has to answer.
TEST(HttpThreads, EveryHttpUserSharesTheFirstOnesThread) {
  auto url = Url::parse("http://127.0.0.1:9/").value();
  auto relay = HttpTransport::create(url);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const std::size_t with_one = thread_count();
  auto other = HttpTransport::create(url);
  auto probes = HttpHeadClient::create();
  ASSERT_TRUE(other.has_value() && probes.has_value());
  // At most: a thread of an earlier test may still be leaving the list.
  EXPECT_LE(thread_count(), with_one);
}

// Every sleep of a watched curl thread, kept for the test to read.
class SleepLog {
 public:
  // One sleep of the curl thread: the wait limit it used, absent when none, and how many exchanges
  // were running.
  struct Sleep {
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t running;
  };

  // Called on the watched thread for each sleep. It records under the lock and notifies after
  // releasing it.
  transport_detail::CurlEngine::WaitObserver observer() {
    return [this](std::optional<std::chrono::milliseconds> timeout, std::size_t running) {
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back({timeout, running});
      }
      changed_.notify_all();
    };
  }

  // Waits until the thread's latest sleep is one with nothing running.
  bool wait_for_rest() {
    // Looks only at the latest sleep, and gives false if no idle sleep is latest within
    // kHangGuard.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard,
                             [&] { return !sleeps_.empty() && sleeps_.back().running == 0; });
  }

  std::vector<Sleep> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleep> sleeps_;
};

// With nothing to do the curl thread sleeps until it is woken: no tick of its own brings it
// round again. Each way an exchange ends still wakes it: an answer, curl's time limit, a token.
TEST(CurlThreadAtRest, SleepsWithoutATimeLimitAndWakesForEachWayAnExchangeEnds) {
  FakeApiServer server;
  SleepLog log;
  // start_watched starts a curl engine of its own with the observer attached; the first wait shows
  // it comes to rest before any job arrives.
  auto engine = transport_detail::CurlEngine::start_watched(log.observer());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_TRUE(log.wait_for_rest());

  // Hands a raw PostJob straight to the engine, bypassing HttpTransport, with the given limit and
  // optional token.
  auto post = [&](std::string_view route, std::chrono::milliseconds limit,
                  std::optional<CancellationToken> cancel = std::nullopt) {
    auto [done, future] = promise_of<PostResult>();
    transport_detail::PostJob job;
    job.url = server.url(route);
    job.body = "{}";
    job.timeout = limit;
    job.cancel = std::move(cancel);
    job.done = std::move(done);
    (*engine)->post(std::move(job));
    return std::move(future);
  };

  server.script("check", Answer::json(200, {{"stop", false}}));
  // First way an exchange ends: the server answers.
  auto answered = post("check", kLongLimit);
  auto reply = await_result(answered);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);

  ASSERT_TRUE(log.wait_for_rest());

  server.script("result", Answer::json(200, Json::object()).hold());
  // Second way: curl's own 50 ms limit expires while the server holds the answer, giving an error
  // other than kAborted.
  auto timed_out = post("result", 50ms);
  auto late = await_result(timed_out);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error(), kAborted);
  ASSERT_TRUE(log.wait_for_rest());

  server.script("poll", Answer::json(200, Json::object()).hold());
  CancellationToken restart;
  // Third way: the token, cancelled once the server has the request.
  auto cancelled = post("poll", kLongLimit, restart);
  ASSERT_TRUE(server.wait_for_requests("poll", 1));
  restart.cancel();
  EXPECT_EQ(await_result(cancelled), std::unexpected(std::string(kAborted)));
  // The answer came from the token; the thread drops the exchange on its next turn.
  ASSERT_TRUE(log.wait_for_rest());

  // Every sleep with nothing running must have no time limit. The streamed message is only built
  // when that expectation fails, that is when timeout holds a value, so the dereference is reached
  // only then.
  const auto sleeps = log.sleeps();
  std::size_t at_rest = 0;
  for (const auto& sleep : sleeps) {
    if (sleep.running == 0) {
      ++at_rest;
      EXPECT_FALSE(sleep.timeout.has_value())
          << "a sleep with nothing running ends by itself after " << sleep.timeout->count()
          << " ms";
    }
  }
  EXPECT_GE(at_rest, 3u);  // at the start and after the first two exchanges at least
  // Some sleeps had exchanges in flight, so the log holds busy sleeps as well as rests.
  EXPECT_GT(sleeps.size(), at_rest);
}

}  // namespace
}  // namespace nrv
