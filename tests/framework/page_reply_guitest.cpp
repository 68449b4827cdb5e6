// Answers to page calls with real web views: a page whose call is answered late has been left
// for another page by then, which set up the same callback ids to catch the answer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

#include "gui_harness.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/permissions.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Answer;

struct Leaving {
  const char* name;
  bool other_origin;  // the next page is on another origin (the same server as "localhost")
};

void PrintTo(const Leaving& leaving, std::ostream* out) { *out << leaving.name; }

class PageReplyGuiTest : public WindowGuiTest, public ::testing::WithParamInterface<Leaving> {
 protected:
  std::string next_url() const {
    return GetParam().other_origin ? fmt::format("http://localhost:{}/next", server.port())
                                   : server.url("/next");
  }

  // Pages of both origins may call "hold" in the window "main"; the application answers a call
  // only when the test says so.
  AppContext context() const {
    AppContext context = gui_app_context();
    context.config.content_security_policy = "default-src 'self'";
    context.permissions.emplace(std::string(kAppModule), app_permission_manifest({"hold"}));
    for (const auto& origin :
         {server.base_url(), fmt::format("http://localhost:{}", server.port())}) {
      context.grants.allowed["hold"].push_back(
          CommandGrant{GrantContext::remote(origin + "/*"), {"main"}, {}, std::nullopt});
    }
    return context;
  }

  // Waits until the application holds `count` calls; a copy of them.
  std::vector<PageCommand> wait_for_held(std::size_t count) {
    std::unique_lock lock(held_mutex);
    arrived.wait_for(lock, kGuiWait, [&] { return held.size() >= count; });
    return held;
  }

  std::mutex held_mutex;
  std::condition_variable arrived;
  std::vector<PageCommand> held;
};

TEST_P(PageReplyGuiTest, LateAnswerReachesNoOtherDocument) {
  server.set_fallback("/report", Answer::empty(204));
  // The first page calls and, while its call is pending, the person follows a link.
  server.set_fallback(
      "/first",
      Answer::html(200, page(fmt::format("<a id=next href=\"{}\">sign in</a><script>"
                                         "window.__NRV_INTERNALS__.invoke('hold', {{}}).then("
                                         "  function (v) {{ report('first:' + v); }},"
                                         "  function (e) {{ report('first-refused:' + e); }});"
                                         "document.getElementById('next').click();"
                                         "</script>",
                                         next_url()))));
  // The next page takes the first callback ids, the ones the first page's call used, then makes
  // its own call.
  server.set_fallback(
      "/next",
      Answer::html(200, page("<script>"
                             "var caught = [];"
                             "var internals = window.__NRV_INTERNALS__;"
                             "for (var i = 0; i < 8; ++i) {"
                             "  internals.transformCallback(function (v) {"
                             "    caught.push(JSON.stringify(v)); });"
                             "}"
                             "internals.invoke('hold', {}).then("
                             "  function (v) { report('next:' + v + ' caught:' + caught); },"
                             "  function (e) { report('next-refused:' + e + ' caught:' + caught); "
                             "});"
                             "</script>")));

  auto backend = make_platform_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  AppBuilder builder(*backend);
  builder.invoke_handler([this](const PageCommand& command) {
    if (command.name() != "hold") {
      return false;
    }
    {
      std::lock_guard lock(held_mutex);
      held.push_back(command);
    }
    arrived.notify_all();
    return true;
  });
  builder.setup([this](App& app) -> std::expected<void, std::string> {
    auto window = app.build_window(WindowBuilder("main", server.url("/first")));
    if (!window) {
      return std::unexpected(window.error());
    }
    return {};
  });
  auto application = std::move(builder).build(context());
  ASSERT_TRUE(application.has_value()) << application.error().message;
  const auto code = run_driven(std::move(*application), [&](App) {
    const auto calls = wait_for_held(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].page_url(), server.url("/first"));
    EXPECT_EQ(calls[1].page_url(), next_url());
    // The first page's answer comes first: had it reached the next page, that page would hold
    // it before its own.
    calls[0].resolve("late");
    calls[1].resolve("own");
    EXPECT_EQ(wait_for_report(server, "next"), "next:own caught:");
    std::lock_guard lock(held_mutex);
    held.clear();
  });
  ASSERT_TRUE(code.has_value()) << code.error();
  const auto all = reports(server);
  EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                           [](const std::string& text) { return text.starts_with("first"); }));
}

INSTANTIATE_TEST_SUITE_P(Leaving, PageReplyGuiTest,
                         ::testing::Values(Leaving{"SameOrigin", false},
                                           Leaving{"OtherOrigin", true}),
                         [](const ::testing::TestParamInfo<Leaving>& leaving) {
                           return leaving.param.name;
                         });

}  // namespace
}  // namespace nrv::framework::testing
