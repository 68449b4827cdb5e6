/*
 * Tests how the shell answers a page's request for a new window, through ShellApp's fake backend.
 * Over https, a sign-in host gets a fixed-size popup owned by the opener and carrying no policy.
 * An app page gets a numbered child window with the page script and a load watch, or goes to the
 * main window. Other addresses go to the main window, the system or nowhere. SetUp builds the main
 * window after resetting the window counter to 1, so one counter numbers popups and children from
 * 1, failed builds included.
 */
#include "windows/new_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "shell_app.hpp"
#include "windows/main_window.hpp"
#include "windows/page_script.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {
namespace {

using framework::FakeWindow;
using framework::NewWindowRequest;

class NewWindows : public test::ShellApp {
 protected:
  // The counter behind window_counter() is not a fixture member, so it is reset here, before any
  // window is built, to make labels such as popup-1 and child-1 predictable in each test.
  void SetUp() override {
    ShellApp::SetUp();
    shell = manage_shell();
    window_counter().store(1);
    ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
    main = fake->window("main");
  }

  // A window of the shell that carries the policy, as Quick ask and child windows are built.
  FakeWindow* open_policy_window(
      const std::string& label, WindowKind kind,
      const char* address = "https://app.example.com/dashboard/task-engine/chat") {
    // The builder goes through attach_window_policy the same way the shell's Quick ask and child
    // windows do, so the window answers its own new-window requests with the given kind as opener.
    framework::WindowBuilder builder(label, address);
    builder = attach_window_policy(*app, std::move(builder), kind, label);
    EXPECT_TRUE(app->build_window(std::move(builder)).has_value());
    return fake->window(label);
  }

  // A request with only an address: the empty second part carries no size, position or opener, so
  // a popup made from it has no position.
  static NewWindowRequest request(const std::string& url) { return NewWindowRequest{url, {}}; }

  // True when this window was built with the page script for the test origin and its own label;
  // child windows must have it and popups must not.
  bool has_page_script(const FakeWindow& window) {
    const auto& scripts = window.spec().initialization_scripts;
    return std::ranges::find(scripts, page_script("https://app.example.com", window.label())) !=
           scripts.end();
  }

  // Labels of the windows the fake still has open, in the fake's order; closed windows and failed
  // builds are absent.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto* window : fake->open_windows()) {
      out.push_back(window->label());
    }
    return out;
  }

  std::shared_ptr<Shell> shell;
  FakeWindow* main = nullptr;
};

// A popup opens when the requested address or the opener's current page is on a popup host and the
// request is https; a request that is not a popup and goes over http still reaches the system's
// browser.
TEST_F(NewWindows, SignInPagesOverHttpsOpenInAnOwnedPopupOfFixedSize) {
  struct Case {
    const char* opener_page;
    const char* requested;
    bool popup;
  };
  const std::vector<Case> cases{
      {"https://app.example.com/sign-in", "https://accounts.google.com/o/oauth2/auth?x=1", true},
      {"https://app.example.com/sign-in", "https://sso.norvessa.ai/v1/oauth", true},
      // A page already on a popup host keeps its further https windows in popups.
      {"https://accounts.google.com/signin", "https://example.org/next", true},
      {"https://sso.norvessa.ai/flow", "https://app.example.com/dashboard", true},
      // Over http, or on a host that only looks alike: no popup.
      {"https://app.example.com/sign-in", "http://accounts.google.com/o/oauth2/auth", false},
      {"https://accounts.google.com/signin", "http://example.org/next", false},
      {"https://app.example.com/sign-in", "https://accounts.google.com.example.org/", false},
      {"https://app.example.com/sign-in", "https://www.sso.norvessa.ai/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.opener_page) + " -> " + c.requested);
    // The opener's page is set on the fake directly, because the popup choice also depends on
    // where the request comes from.
    main->current_url = c.opener_page;
    const auto before = fake->open_windows().size();
    const auto opened_before = fake->opened_urls.size();
    // An arbitrary shared object serves as the opener handle; the popup's spec must carry back the
    // same pointer.
    const auto opener = std::make_shared<int>(7);
    NewWindowRequest asked{
        c.requested,
        {framework::LogicalSize{300, 200}, framework::LogicalPosition{40, 50}, opener}};
    FakeWindow* answer = main->play_new_window(asked);
    if (!c.popup) {
      EXPECT_EQ(answer, nullptr);
      EXPECT_EQ(fake->open_windows().size(), before);
      // http goes to the system's browser.
      EXPECT_EQ(fake->opened_urls.size(), opened_before + 1);
      continue;
    }
    ASSERT_NE(answer, nullptr);
    const auto& spec = answer->spec();
    EXPECT_TRUE(answer->label().starts_with("popup-"));
    // The popup starts blank and takes 520x720 instead of the 300x200 asked, but keeps the asked
    // position of 40,50.
    EXPECT_EQ(spec.url, "about:blank");
    EXPECT_EQ(spec.title, "Norvessa");
    EXPECT_EQ(spec.inner_size, (framework::LogicalSize{520, 720}));
    EXPECT_EQ(spec.position, (framework::LogicalPosition{40, 50}));
    EXPECT_EQ(spec.owner, "main");
    EXPECT_EQ(spec.opener, opener);
    EXPECT_EQ(spec.background_color, (framework::Rgba{17, 17, 17, 255}));
    EXPECT_FALSE(spec.theme.has_value());
    EXPECT_FALSE(has_page_script(*answer));
    EXPECT_TRUE(answer->visible);
    // No policy inside: its own requests get the framework's default (nothing opens).
    EXPECT_EQ(answer->play_new_window(request("https://app.example.com/dashboard/x")), nullptr);
    // Unlike child windows, popups get no load watch.
    EXPECT_EQ(watches().find(answer->label()), nullptr);
  }
  // Four popup rows made four popups, still open and numbered in order.
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"main", "popup-1", "popup-2", "popup-3", "popup-4"}));
}

// With no position in the request, the popup leaves placement to the system, and its owner is the
// window that asked, here Quick ask rather than main.
TEST_F(NewWindows, APopupWithoutPositionLeavesItToTheSystemAndGoesWithItsOwnerMissing) {
  FakeWindow* quick = open_policy_window("quick-ask", WindowKind::QuickAsk);
  FakeWindow* popup = quick->play_new_window(request("https://accounts.google.com/"));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->label(), "popup-1");
  EXPECT_EQ(popup->spec().owner, "quick-ask");
  EXPECT_FALSE(popup->spec().position.has_value());
  EXPECT_EQ(popup->spec().inner_size, (framework::LogicalSize{520, 720}));
}

// The rows show paths under /api/ open a 1000-wide child from any opener, while other app pages,
// including /api itself, open a 1100-wide child only from main; from Quick ask or a child they
// replace the main window's page.
TEST_F(NewWindows, AppPagesOpenChildWindowsOrGoToTheMainWindowByOpener) {
  struct Case {
    WindowKind opener;
    const char* path;
    std::optional<double> child_width;  // none: the main window shows the page
  };
  const std::vector<Case> cases{
      {WindowKind::Main, "/dashboard/task-engine/tasks", 1100},
      {WindowKind::Main, "/api/computer/file?t=abc", 1000},
      {WindowKind::Main, "/api", 1100},
      {WindowKind::QuickAsk, "/api/export.csv", 1000},
      {WindowKind::QuickAsk, "/dashboard/billing", std::nullopt},
      {WindowKind::Child, "/api/report", 1000},
      {WindowKind::Child, "/dashboard/settings", std::nullopt},
  };
  FakeWindow* quick = open_policy_window("quick-ask", WindowKind::QuickAsk);
  FakeWindow* child =
      open_policy_window("child-99", WindowKind::Child, "https://app.example.com/dashboard/a");
  for (const auto& c : cases) {
    const std::string address = std::string("https://app.example.com") + c.path;
    SCOPED_TRACE(address);
    FakeWindow* opener =
        c.opener == WindowKind::Main ? main : (c.opener == WindowKind::QuickAsk ? quick : child);
    // The counter is read before the request: a new child takes the number it held, and the
    // main-window branch must leave it unchanged.
    const auto number = window_counter().load();
    const auto before = fake->open_windows().size();
    EXPECT_EQ(opener->play_new_window(request(address)), nullptr);
    if (!c.child_width) {
      EXPECT_EQ(fake->open_windows().size(), before);
      EXPECT_EQ(main->current_url, address);
      EXPECT_EQ(window_counter().load(), number);
      continue;
    }
    FakeWindow* made = fake->window("child-" + std::to_string(number));
    ASSERT_NE(made, nullptr);
    const auto& spec = made->spec();
    EXPECT_EQ(spec.url, address);
    EXPECT_EQ(spec.title, "Norvessa");
    // Height stays 760 whatever the width; the minimum is 480x360 and no maximum is set.
    EXPECT_EQ(spec.inner_size, (framework::LogicalSize{*c.child_width, 760}));
    EXPECT_EQ(spec.min_inner_size, (framework::LogicalSize{480, 360}));
    EXPECT_FALSE(spec.max_inner_size.has_value());
    EXPECT_EQ(spec.background_color, (framework::Rgba{0, 0, 0, 255}));
    EXPECT_FALSE(spec.theme.has_value());
    EXPECT_FALSE(spec.owner.has_value());
    EXPECT_FALSE(spec.app_menu);
    EXPECT_TRUE(made->visible);
    EXPECT_TRUE(has_page_script(*made));
    // The child's load watch wants the requested address and does not show the offline page.
    auto watch = watches().find(made->label());
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->wanted.copy().href(), address);
    EXPECT_FALSE(watch->show_on_offline);
  }
}

// A child's requests are judged with opener kind Child, so an /api page opens child-2 while a
// /dashboard page goes to main without using a number, and child-3 never appears.
TEST_F(NewWindows, AChildCarriesThePolicyAndItsWatchGoesWithIt) {
  EXPECT_EQ(main->play_new_window(request("https://app.example.com/dashboard/a")), nullptr);
  FakeWindow* child = fake->window("child-1");
  ASSERT_NE(child, nullptr);
  // Its own requests come back with the opener kind Child.
  EXPECT_EQ(child->play_new_window(request("https://app.example.com/api/b")), nullptr);
  EXPECT_NE(fake->window("child-2"), nullptr);
  EXPECT_EQ(child->play_new_window(request("https://app.example.com/dashboard/c")), nullptr);
  EXPECT_EQ(main->current_url, "https://app.example.com/dashboard/c");
  EXPECT_EQ(fake->window("child-3"), nullptr);
  // Its navigations are judged as the main window's are.
  EXPECT_FALSE(child->play_navigation("mailto:someone@example.org"));
  ASSERT_NE(watches().find("child-1"), nullptr);
  // Closing child-1 drops only its own watch; child-2's stays.
  child->play_close();
  EXPECT_EQ(watches().find("child-1"), nullptr);
  EXPECT_NE(watches().find("child-2"), nullptr);
}

// None of these rows opens a window or uses a number: a payment page replaces the main window's
// page, an outside https page and mailto go to the system, and ftp or text that does not parse is
// dropped.
TEST_F(NewWindows, OtherAddressesGoToTheMainWindowTheSystemOrNowhere) {
  struct Case {
    const char* opener_page;
    const char* requested;
    const char* main_shows;  // or empty
    const char* opened;      // or empty
  };
  const std::vector<Case> cases{
      {"https://app.example.com/dashboard", "https://checkout.stripe.com/pay/1",
       "https://checkout.stripe.com/pay/1", ""},
      {"https://app.example.com/dashboard", "https://example.org/docs", "",
       "https://example.org/docs"},
      {"https://app.example.com/dashboard", "mailto:help@example.org", "",
       "mailto:help@example.org"},
      {"https://app.example.com/dashboard", "ftp://files.example.org/x", "", ""},
      {"https://app.example.com/dashboard", "not a url", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    main->current_url = c.opener_page;
    // Cleared on each row so a row checks only what it opened itself.
    fake->opened_urls.clear();
    const auto before = fake->open_windows().size();
    EXPECT_EQ(main->play_new_window(request(c.requested)), nullptr);
    EXPECT_EQ(fake->open_windows().size(), before);
    if (*c.main_shows != '\0') {
      EXPECT_EQ(main->current_url, c.main_shows);
    } else {
      EXPECT_EQ(main->current_url, c.opener_page);
    }
    if (*c.opened != '\0') {
      EXPECT_EQ(fake->opened_urls, (std::vector<std::string>{c.opened}));
    } else {
      EXPECT_TRUE(fake->opened_urls.empty());
    }
  }
  // Still the 1 that SetUp stored.
  EXPECT_EQ(window_counter().load(), 1u);
}

// A failed build still uses up its number: child-2 and popup-4 fail, leaving no window or watch,
// so the next child is child-3, and each failure logs one warning that names the window kind.
TEST_F(NewWindows, OneCounterNumbersPopupsAndChildrenFailedBuildsIncluded) {
  test::LogCapture log;
  ASSERT_NE(main->play_new_window(request("https://accounts.google.com/")), nullptr);
  // The failure can be set up by label beforehand because the shared counter makes the next label
  // predictable.
  fake->failing_windows["child-2"] = "no display";
  EXPECT_EQ(main->play_new_window(request("https://app.example.com/dashboard/x")), nullptr);
  EXPECT_EQ(fake->window("child-2"), nullptr);
  EXPECT_EQ(watches().find("child-2"), nullptr);
  EXPECT_EQ(main->play_new_window(request("https://app.example.com/dashboard/y")), nullptr);
  EXPECT_NE(fake->window("child-3"), nullptr);
  fake->failing_windows["popup-4"] = "no display";
  EXPECT_EQ(main->play_new_window(request("https://accounts.google.com/")), nullptr);
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "popup-1", "child-3"}));
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::windows][WARN] child window: no display\n"
            "[norvessa_desktop_lib::windows][WARN] oauth popup: no display\n");
}

// When the opener cannot report its url, the popup choice rests on the requested address alone:
// the opener's popup-host page no longer counts, so example.org goes to the browser while a
// request to a popup host still gets a popup.
TEST_F(NewWindows, AnOpenerThatCannotSayItsPageIsJudgedByTheAddressAlone) {
  main->current_url = "https://accounts.google.com/signin";
  // Makes the fake's url query fail.
  main->failing.insert("url");
  // Without the opener's page an https page elsewhere is no popup: it goes to the browser.
  EXPECT_EQ(main->play_new_window(request("https://example.org/")), nullptr);
  EXPECT_EQ(fake->opened_urls, (std::vector<std::string>{"https://example.org/"}));
  EXPECT_NE(main->play_new_window(request("https://accounts.google.com/")), nullptr);
}

}  // namespace
}  // namespace nrv::app
