/*
 * Tests how the main window is built and shown, using a fake window framework. create_main_window
 * builds "main" with its spec, its page script and a load watch. show_main_at and show_main_window
 * then navigate, restore, show and focus that window, and recreate it after a close or a failed
 * creation. Fixture tests read the fake's ordered call log, recording its length as a mark first
 * so that only later calls count. page_script's placeholder substitution is checked on its own,
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "shell_app.hpp"
#include "windows/main_window.hpp"
#include "windows/page_script.hpp"

namespace nrv::app {
namespace {

class MainWindow : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // Kept so tests can use the shell's app_url as the default address.
    shell = manage_shell();
  }

  // The calls made on the window "main" since the mark.
  std::vector<std::string> main_calls_since(std::size_t mark) {
    std::vector<std::string> out;
    const auto calls = fake->calls();
    // Starting at the mark skips calls made during setup and creation. The prefix filter drops
    // calls on other windows, so with a mark of 5 only "main ..." entries from index 5 on are
    // returned.
    for (std::size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].starts_with("main ")) {
        out.push_back(calls[i]);
      }
    }
    return out;
  }

  std::shared_ptr<Shell> shell;
};

TEST_F(MainWindow, IsBuiltWithItsSettingsPolicyAndWatch) {
  const Url settings = Url::parse("https://app.example.com/dashboard/settings").value();
  ASSERT_TRUE(create_main_window(*app, settings).has_value());
  auto* window = fake->window("main");
  ASSERT_NE(window, nullptr);
  const auto& spec = window->spec();
  EXPECT_EQ(spec.url, "https://app.example.com/dashboard/settings");
  EXPECT_EQ(spec.title, "Norvessa");
  EXPECT_EQ(spec.inner_size->width, 1240);
  EXPECT_EQ(spec.inner_size->height, 820);
  EXPECT_EQ(spec.min_inner_size->width, 760);
  EXPECT_EQ(spec.min_inner_size->height, 540);
  EXPECT_FALSE(spec.max_inner_size.has_value());
  EXPECT_EQ(spec.background_color, (framework::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(spec.theme, framework::Theme::Dark);
  EXPECT_TRUE(spec.focused);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(std::ranges::find(spec.initialization_scripts,
                                page_script("https://app.example.com", "main")) !=
              spec.initialization_scripts.end());
  // The watch starts from the app URL, and the first page is watched as its first navigation.
  auto watch = watches().find("main");
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->wanted.copy().href(), "https://app.example.com/dashboard/settings");
  EXPECT_TRUE(watch->show_on_offline);
  // The first page already counts as the watch's first navigation, so the generation starts at 1
  // rather than 0.
  EXPECT_EQ(watch->generation.load(), 1u);
}

TEST_F(MainWindow, ShowMainAtNavigatesRestoresShowsAndFocusesInOrder) {
  ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  auto* window = fake->window("main");
  window->minimized = true;
  window->visible = false;
  const auto mark = fake->calls().size();
  show_main_at(*app, shell->app_url);
  const auto calls = main_calls_since(mark);
  // The exact order is checked: both navigate entries come before the window is unminimized, then
  // it is shown, then focused.
  const std::vector<std::string> expected{"main navigate",
                                          "main navigate https://app.example.com/dashboard",
                                          "main unminimize", "main show", "main set_focus"};
  EXPECT_EQ(calls, expected);
}

TEST_F(MainWindow, FailuresOfAnExistingWindowAreIgnored) {
  test::LogCapture log;
  ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  auto* window = fake->window("main");
  // Every step but set_focus fails. The test still expects set_focus to be reached and nothing to
  // be logged, so failures on an existing window are ignored silently.
  window->failing = {"navigate", "unminimize", "show"};
  const auto mark = fake->calls().size();
  show_main_at(*app, Url::parse("https://app.example.com/x").value());
  EXPECT_EQ(main_calls_since(mark).back(), "main set_focus");
  EXPECT_EQ(log.lines(), "");
}

TEST_F(MainWindow, ShowMainWindowReopensAtTheAppUrlAfterAClose) {
  ASSERT_TRUE(
      create_main_window(*app, Url::parse("https://app.example.com/dashboard/tasks").value())
          .has_value());
  const auto old_watch = watches().find("main");
  fake->window("main")->play_close();
  ASSERT_EQ(fake->window("main"), nullptr);
  show_main_window(*app);
  auto* reopened = fake->window("main");
  ASSERT_NE(reopened, nullptr);
  // The window was first built at /dashboard/tasks, but after a close it reopens at the app URL,
  // with a new watch object.
  EXPECT_EQ(reopened->spec().url, "https://app.example.com/dashboard");
  EXPECT_NE(watches().find("main"), old_watch);

  const auto mark = fake->calls().size();
  // With the window already present, no navigation happens; the window is only restored, shown and
  // focused.
  show_main_window(*app);
  EXPECT_EQ(main_calls_since(mark),
            (std::vector<std::string>{"main unminimize", "main show", "main set_focus"}));
}

TEST_F(MainWindow, ShowMainAtCreatesAtTheAddressWhenMissing) {
  show_main_at(*app, Url::parse("https://app.example.com/dashboard/settings").value());
  ASSERT_NE(fake->window("main"), nullptr);
  EXPECT_EQ(fake->window("main")->spec().url, "https://app.example.com/dashboard/settings");
  EXPECT_EQ(watches().find("main")->wanted.copy().href(),
            "https://app.example.com/dashboard/settings");
}

TEST_F(MainWindow, ACreationFailureIsLoggedOnceAndTriedAgainNextTime) {
  test::LogCapture log;
  // Each of the two show calls tries creation and logs one error. The failure is not remembered:
  // once failing_windows is cleared, the next call creates the window.
  fake->failing_windows["main"] = "no display";
  show_main_window(*app);
  show_main_at(*app, shell->app_url);
  EXPECT_EQ(fake->window("main"), nullptr);
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::windows][ERROR] main window: no display\n"
            "[norvessa_desktop_lib::windows][ERROR] main window: no display\n");
  fake->failing_windows.clear();
  show_main_window(*app);
  EXPECT_NE(fake->window("main"), nullptr);
}

TEST(PageScript, PlaceholdersAreReplaced) {
  const auto main = page_script("https://app.example.com:8443", "main");
  EXPECT_EQ(main.find("__APP_ORIGIN__"), std::string::npos);
  EXPECT_EQ(main.find("__PLATFORM__"), std::string::npos);
  EXPECT_EQ(main.find("__WINDOW__"), std::string::npos);
  EXPECT_NE(main.find("var APP_ORIGIN = 'https://app.example.com:8443';"), std::string::npos);
  EXPECT_NE(main.find("var PLATFORM = 'linux';"), std::string::npos);
  // The main window gets an empty WINDOW_NAME.
  EXPECT_NE(main.find("var WINDOW_NAME = '';"), std::string::npos);
  for (const char* label : {"quick-ask"}) {
    EXPECT_NE(page_script("https://a.b", label).find("var WINDOW_NAME = 'quick-ask';"),
              std::string::npos);
  }
  // Only the exact label "quick-ask" is passed through; a different case, a trailing space or any
  // other label gives an empty name.
  for (const char* label : {"Quick-ask", "quick-ask ", "child-1", "popup-1"}) {
    EXPECT_NE(page_script("https://a.b", label).find("var WINDOW_NAME = '';"), std::string::npos)
        << label;
  }
  const auto template_text = page_script_template();
  for (const char* placeholder : {"__APP_ORIGIN__", "__PLATFORM__", "__WINDOW__"}) {
    const auto first = template_text.find(placeholder);
    ASSERT_NE(first, std::string_view::npos);
    // Each placeholder must appear exactly once in the template, so a single replacement leaves
    // none behind.
    EXPECT_EQ(template_text.find(placeholder, first + 1), std::string_view::npos) << placeholder;
  }
}

}  // namespace
}  // namespace nrv::app
