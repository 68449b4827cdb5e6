// The fake web API server's own rules, which the relay, result, check and download tests rely
// on: scripted answers in order, fallbacks, holds, delays and what it records.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "nrv/base/text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

using test::Answer;
using test::FakeApiServer;
using namespace std::chrono_literals;

// Exercises the fake web API server through the real HttpTransport, and through curl or a raw
// socket where a HEAD request or a partial body must be seen. Answers scripted for a route are
// used one per request in arrival order. Once they run out, the route's fallback answers each
// later request, and a route with neither gets a default healthy answer. A held answer waits for
// release or release_all, which reach only requests that have already arrived, and hold_after
// sends part of the body first. kHangGuard bounds every wait, so a broken server fails a test
// instead of hanging it.
constexpr auto kHangGuard = 20s;

class FakeApiServerTest : public ::testing::Test {
 protected:
  // The transport points at this fixture's server; a failed create stops the test before its body
  // runs.
  void SetUp() override {
    auto made = HttpTransport::create(*Url::parse(server_.base_url()));
    ASSERT_TRUE(made.has_value());
    transport_ = *made;
  }

  // Starts a POST with the device token and returns a future that the transport's callback fills.
  // The promise is shared so the callback can outlive this frame. The one-hour timeout keeps the
  // transport from ending a held request before the test releases it.
  std::future<PostResult> start_post(Endpoint endpoint, Json body = Json::object()) {
    auto promise = std::make_shared<std::promise<PostResult>>();
    auto future = promise->get_future();
    ApiRequest request;
    request.endpoint = endpoint;
    request.credential = Credential::device_bearer(std::string(FakeApiServer::kDeviceToken));
    request.body = std::move(body);
    request.timeout = std::chrono::hours(1);
    transport_->http_post(std::move(request),
                          [promise](PostResult result) { promise->set_value(std::move(result)); });
    return future;
  }

  // Waits at most kHangGuard. On a timeout or a transport error the test is marked failed and an
  // empty ApiReply is returned, so the caller's checks fail instead of crashing.
  ApiReply post(Endpoint endpoint, Json body = Json::object()) {
    auto future = start_post(endpoint, std::move(body));
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    auto result = future.get();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result.value_or(ApiReply{});
  }

  FakeApiServer server_;
  std::shared_ptr<HttpTransport> transport_;
};

TEST_F(FakeApiServerTest, QueuedAnswersGoInOrderThenTheFallbackRepeats) {
  server_.script("poll", Answer::json(201, {{"n", 1}}));
  server_.script("poll", Answer::json(202, {{"n", 2}}));
  EXPECT_EQ(post(Endpoint::Poll).status, 201);
  EXPECT_EQ(post(Endpoint::Poll).status, 202);
  // Both queued answers are used up, and with no fallback set the route gives its default
  // empty-object body.
  EXPECT_EQ(post(Endpoint::Poll).body, Json::object());  // the healthy default

  server_.set_fallback("poll", Answer::json(200, {{"paused", true}}));
  // A scripted answer still goes ahead of the fallback; once it is used, the fallback repeats for
  // every later request.
  server_.script("poll", Answer::empty(204));
  EXPECT_EQ(post(Endpoint::Poll).status, 204);
  EXPECT_EQ(post(Endpoint::Poll).body, Json({{"paused", true}}));
  EXPECT_EQ(post(Endpoint::Poll).body, Json({{"paused", true}}));
}

TEST_F(FakeApiServerTest, UnscriptedRoutesAnswerLikeAHealthyWebApp) {
  for (Endpoint endpoint : {Endpoint::Token, Endpoint::CloudToken}) {
    ApiReply reply = post(endpoint);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.body.is_object());
    // Both token routes issue a token that passes is_device_token, along with a fixed protocol
    // version and an expiry far ahead.
    EXPECT_TRUE(is_device_token(reply.body.value("token", "")));
    EXPECT_EQ(reply.body.value("protocolVersion", ""), "2026-12-01.1");
    EXPECT_GT(reply.body.value("expiresAt", std::int64_t{0}), std::int64_t{4'000'000'000'000});
  }
  EXPECT_EQ(post(Endpoint::Check).body, Json({{"stop", false}}));
  EXPECT_EQ(post(Endpoint::Result).status, 200);
  EXPECT_EQ(post(Endpoint::VoiceAttest).status, 200);
  // Vault has no default answer and replies 404.
  EXPECT_EQ(post(Endpoint::Vault).status, 404);
}

TEST_F(FakeApiServerTest, RecordsEveryRequestWhole) {
  post(Endpoint::Check, {{"id", "c1"}, {"claimGeneration", 7}});
  auto sent = server_.requests("check");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/computer/check");
  // The body is recorded as the exact text that was sent, not only as parsed JSON.
  EXPECT_EQ(sent[0].body, R"({"claimGeneration":7,"id":"c1"})");
  EXPECT_EQ(sent[0].json(), Json({{"claimGeneration", 7}, {"id", "c1"}}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(FakeApiServer::kDeviceToken));
  EXPECT_EQ(server_.all_requests().size(), 1u);
  EXPECT_TRUE(server_.requests("poll").empty());

  // query_value is tested on a hand-made record: the first of two repeated keys wins, a key
  // without "=" gives an empty value, and an absent key gives nullopt.
  test::RecordedRequest file;
  file.query = "t=nrvt1_x&empty&t=second";
  EXPECT_EQ(file.query_value("t"), "nrvt1_x");
  EXPECT_EQ(file.query_value("empty"), "");
  EXPECT_EQ(file.query_value("missing"), std::nullopt);
}

TEST_F(FakeApiServerTest, HeldRequestsWaitForReleaseAndDelayedOnesForTheirTime) {
  server_.script("poll", Answer::json(200, {{"n", 1}}).hold());
  // Both answers hold, and the second also adds a 1 ms delay.
  server_.script("poll", Answer::json(200, {{"n", 2}}).hold().delay(1ms));
  // Scripted answers go to requests in their order of arrival: the second starts once the first
  // has arrived.
  auto first = start_post(Endpoint::Poll);
  // The second request is sent only after the first has arrived, which fixes which scripted answer
  // each one gets.
  ASSERT_TRUE(server_.wait_for_requests("poll", 1));
  auto second = start_post(Endpoint::Poll);
  ASSERT_TRUE(server_.wait_for_requests("poll", 2));
  // wait_for(0s) only polls, and it shows the first request is still held.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  // Released at once after arrival, even if the second has not begun to hold yet.
  server_.release_all();
  ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(first.get()->body, Json({{"n", 1}}));
  EXPECT_EQ(second.get()->body, Json({{"n", 2}}));
  // No request is left held once both have answered.
  EXPECT_EQ(server_.held("poll"), 0u);

  // A release reaches only requests that had arrived: a later one is held again.
  server_.set_fallback("check", Answer::json(200, {{"stop", true}}).hold());
  auto third = start_post(Endpoint::Check);
  ASSERT_TRUE(server_.wait_for_requests("check", 1));
  server_.release("check");
  ASSERT_EQ(third.wait_for(kHangGuard), std::future_status::ready);
  auto fourth = start_post(Endpoint::Check);
  ASSERT_TRUE(server_.wait_for_requests("check", 2));
  // The fourth request arrived after the first release, so that release did not reach it.
  EXPECT_EQ(fourth.wait_for(0s), std::future_status::timeout);
  server_.release("check");
  ASSERT_EQ(fourth.wait_for(kHangGuard), std::future_status::ready);
}

TEST_F(FakeApiServerTest, AHeadRequestGetsTheHeadAlone) {
  server_.script("/offline-probe", Answer::html(200, "<p>hello</p>"));
  // curl is used directly so the request can be a HEAD (CURLOPT_NOBODY); CURLOPT_NOPROXY "*" keeps
  // any proxy set in the environment out of the path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(easy);
  std::string url = server_.url("/offline-probe");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  ASSERT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  EXPECT_EQ(status, 200);
  // The length header still reports the full 12-byte body, though a HEAD gets no body.
  EXPECT_EQ(length, 12);
  ASSERT_EQ(server_.requests("/offline-probe").size(), 1u);
  EXPECT_EQ(server_.requests("/offline-probe")[0].method, "HEAD");
}

TEST_F(FakeApiServerTest, AnAnswerHeldPartWaySendsItsFirstBytesThenTheRestOnRelease) {
  constexpr std::uint64_t kLength = 200'000;
  constexpr std::uint64_t kFirst = 1000;
  // Of a 200'000-byte generated body, the first 1000 bytes go out before the hold.
  server_.script("/files/slow.bin", Answer::bytes(200, kLength).hold_after(kFirst));
  // A raw socket is used so the test sees exactly how many body bytes have arrived, with no client
  // buffering in between.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  // A hang guard only: every read below is answered at once unless the server is broken.
  const timeval guard{20, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
  // Connection: close makes the server close the connection after the body, which the zero-length
  // read at the end checks.
  const std::string request =
      "GET /files/slow.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(socket.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));

  std::string received;
  // Reads until received holds at least size bytes, and may read past it. It returns false on an
  // error, on a receive timeout, or if the peer closes first.
  const auto read_until = [&](std::size_t size) {
    char buffer[65536];
    while (received.size() < size) {
      const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return false;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  // The head is read one more byte at a time until its blank line appears; head is then the offset
  // of the first body byte.
  ASSERT_TRUE(read_until(1));
  while (received.find("\r\n\r\n") == std::string::npos) {
    ASSERT_TRUE(read_until(received.size() + 1));
  }
  const std::size_t head = received.find("\r\n\r\n") + 4;
  // The header is looked for in lower case, the way the server writes it.
  EXPECT_NE(received.find("content-length: 200000"), std::string::npos);
  ASSERT_TRUE(read_until(head + kFirst));
  // The first bytes came, and the answer waits with nothing more sent.
  EXPECT_TRUE(test::wait_until(kHangGuard, [&] { return server_.held("/files/slow.bin") == 1; }));
  char more = 0;
  // A non-blocking read that returns -1 means nothing more is waiting; together with the exact
  // size, this shows the server stopped after the first bytes.
  EXPECT_EQ(::recv(socket.get(), &more, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(received.size(), head + kFirst);

  server_.release("/files/slow.bin");
  ASSERT_TRUE(read_until(head + kLength));
  char extra = 0;
  EXPECT_EQ(::recv(socket.get(), &extra, 1, 0), 0);  // closed after the body
  // generated_bytes gives the same content the server sent, so the whole body can be compared.
  EXPECT_EQ(received.substr(head), FakeApiServer::generated_bytes(kLength));
}

}  // namespace
}  // namespace nrv
