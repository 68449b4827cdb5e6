// The tests' private desktop itself: once it says it is ready, a window shown on it is shown
// as on any desktop, managed by its window manager and listed by the helper.

#include <gtest/gtest.h>

#include <string>

#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// Each fresh desktop is another chance for the window to come while the window manager is
// still starting, which is when a map request could be left waiting unanswered.
TEST(PrivateDesktopTest, AWindowShownAsSoonAsTheDesktopIsReadyIsManaged) {
  constexpr int kDesktops = 3;
  for (int round = 0; round < kDesktops; ++round) {
    SCOPED_TRACE("desktop " + std::to_string(round));
    PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    const auto app = desktop.start({NRV_UNRULY_APP, "--title", "At Once"});
    // Listed as soon as the window manager takes it, shown once it has mapped its frame.
    Json window;
    const bool shown = wait_until(kComeUpLimit, [&] {
      const HelperRun run = desktop.helper({"list-windows"});
      for (const auto& each : run.envelope.value("data", Json::array())) {
        if (each.value("title", "") == "At Once") {
          window = each;
          return each.value("visible", false);
        }
      }
      return false;
    });
    ASSERT_TRUE(shown) << window << desktop.helper({"list-windows"}).stdout_text;
    EXPECT_EQ(window.value("pid", Json()), app->pid()) << window;
  }
}

}  // namespace
}  // namespace nrv::test
