// The size of a window built for a page's window.open() on the GTK backend: the application's
// own size wins over the one the page asked for; without one, the page's size is used.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui_harness.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Answer;

class PopupSizeGuiTest : public WindowGuiTest {};

TEST_F(PopupSizeGuiTest, TheApplicationsSizeWinsOverThePagesAndThePagesServesOtherwise) {
  server.set_fallback("/report", Answer::empty(204));
  // The main page opens two popups at once; the first asks for 300x200, which the handler's own
  // size must override, the second for 310x210, which must come through unchanged.
  server.set_fallback("/main",
                      Answer::html(200, page("<script>"
                                             "window.open('/sized', 'a', 'width=300,height=200');"
                                             "window.open('/free', 'b', 'width=310,height=210');"
                                             "</script>")));
  server.set_fallback("/sized", Answer::html(200, page("<script>report('sized');</script>")));
  server.set_fallback("/free", Answer::html(200, page("<script>report('free');</script>")));

  auto backend = make_platform_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  AppBuilder builder(*backend);
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    WindowBuilder main("main", server.url("/main"));
    // The label follows the requested address, "/sized" giving "sized" and "/free" giving "free";
    // each popup starts on about:blank and carries the page's requested features.
    main.on_new_window([app](const NewWindowRequest& request) -> std::optional<WebviewWindow> {
      const bool sized = request.url.ends_with("/sized");
      WindowBuilder popup(sized ? "sized" : "free", "about:blank");
      popup.window_features(request.features);
      if (sized) {
        // Set after window_features, and the test expects 520x720 here despite the page's 300x200.
        popup.inner_size(520, 720);
      }
      auto built = app.build_window(std::move(popup));
      // A failed build returns nullopt, which refuses the page's window instead of failing setup.
      return built ? std::optional(*built) : std::nullopt;
    });
    if (auto made = app.build_window(std::move(main)); !made) {
      return std::unexpected(made.error());
    }
    return {};
  });
  auto application = std::move(builder).build(gui_app_context());
  ASSERT_TRUE(application.has_value()) << application.error().message;

  // A missing window or a failed size query both yield nullopt, so the comparisons below fail
  // instead of reading an empty result.
  const auto size_of = [](const App& app, const char* label) -> std::optional<PhysicalSize> {
    auto window = app.webview_window(label);
    if (!window) {
      return std::nullopt;
    }
    auto size = window->inner_size();
    return size ? std::optional(*size) : std::nullopt;
  };
  const auto drive = [&](const App& app) {
    // Both popups' pages must have reported before any size is read.
    ASSERT_EQ(wait_for_report(server, "sized"), "sized");
    ASSERT_EQ(wait_for_report(server, "free"), "free");
    // The sizes settle once the windows are shown; wait for the page's own size to arrive.
    (void)nrv::test::wait_until(kGuiWait, [&] {
      return size_of(app, "free") == PhysicalSize{310, 210};
    });
    // The wait's result is discarded, so a timeout shows up as this expectation failing; only
    // "free" is waited on, and "sized" is read after that same wait.
    EXPECT_EQ(size_of(app, "free"), (PhysicalSize{310, 210}));
    EXPECT_EQ(size_of(app, "sized"), (PhysicalSize{520, 720}));
  };
  const auto code = run_driven(std::move(*application), drive);
  ASSERT_TRUE(code.has_value()) << code.error();
}

}  // namespace
}  // namespace nrv::framework::testing
