/*
 * Runs HttpHeadClient against a local FakeApiServer and checks that each request ends in exactly
 * one answer. That answer is the status code for any status, or an error text when nothing usable
 * comes back. The fixture's head() turns the callback form into a blocking call through a shared
 * promise. The last test instead drives the coroutine form on its own io_context.
 */
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "nrv/computer/transport.hpp"
#include "nrv/computer/transport_asio.hpp"
#include "nrv/test/fake_api_server.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using test::Answer;
using test::FakeApiServer;
using namespace std::chrono_literals;

// Only guards against a hang; no test depends on how fast anything is.
constexpr auto kHangGuard = 20s;
// One hour in milliseconds, long enough that a request's own timeout never fires in tests that
// pass none.
constexpr auto kLongLimit = std::chrono::milliseconds(std::chrono::hours(1));

class HeadClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HttpHeadClient::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    client_ = *made;
  }

  // Calls value() on the parse result, so the url must parse; waits at most kHangGuard and turns a
  // callback that never came into a test failure plus an error result.
  HeadResult head(const std::string& url, std::chrono::milliseconds timeout = kLongLimit) {
    // Held by shared pointer so the callback can still set it if it fires after the wait has given
    // up and this frame is gone.
    auto promise = std::make_shared<std::promise<HeadResult>>();
    auto future = promise->get_future();
    client_->http_head(Url::parse(url).value(), timeout,
                       [promise](HeadResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  FakeApiServer server_;
  std::shared_ptr<HttpHeadClient> client_;
};

TEST_F(HeadClientTest, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  for (unsigned status : {200u, 301u, 404u, 500u}) {
    SCOPED_TRACE(status);
    // Every status, 200 included, carries a location header pointing at poll, so a client that
    // followed redirects would leave a request on that path.
    server_.script("/dashboard",
                   Answer::html(status, "<p>page</p>").header("location", server_.url("poll")));
    auto reply = head(server_.url("/dashboard") + "?tab=a%20b");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, status);
  }
  const auto requests = server_.requests("/dashboard");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/dashboard?tab=a%20b");
  EXPECT_FALSE(requests[0].header("cookie").has_value());
  EXPECT_FALSE(requests[0].header("authorization").has_value());
  // No request on poll shows the 301 was returned as the answer and not followed.
  EXPECT_TRUE(server_.requests("poll").empty());
}

TEST_F(HeadClientTest, NoResponseIsAnError) {
  server_.script("/dashboard", Answer::drop());
  auto dropped = head(server_.url("/dashboard"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_FALSE(dropped.error().empty());

  // The held answer never arrives, so the 50 ms timeout must end the request and the server must
  // see the connection abandoned.
  server_.script("/dashboard", Answer::empty(200).hold());
  auto held = head(server_.url("/dashboard"), 50ms);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(server_.wait_for_abandoned("/dashboard", 1));

  std::string gone_url;
  {
    FakeApiServer gone;
    gone_url = gone.url("/dashboard");
  }
  EXPECT_FALSE(head(gone_url).has_value());
}

TEST_F(HeadClientTest, CoroutineFormResumesWithTheAnswer) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io, http_head(*client_, Url::parse(server_.url("/x")).value(), kLongLimit), asio::use_future);
  // run() returns once the coroutine finishes, so the future is ready here; /x is never scripted
  // and the expected answer is 404.
  io.run();
  auto reply = future.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, 404);
}

}  // namespace
}  // namespace nrv
