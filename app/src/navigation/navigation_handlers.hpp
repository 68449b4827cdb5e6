#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "navigation/navigation_rules.hpp"
#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

struct Watch;

// How long after a window had an origin opened outside its own further automatic attempts at
// that origin are not opened again: a page that keeps leaving (or a sign-in whose return leads
// there again) cannot make the person's browser open over and over.
inline constexpr std::chrono::milliseconds kOutsideOpenInterval{30'000};
// How many automatic opens outside a window makes within the span, whatever their origins: an app
// page sends a window outside by itself only at a rare step (a payment or a sign-in handed to the
// browser, a help page), so three a minute leave room for such a step and one more; a page that
// sends the window to a new origin at each load opens no more than that.
inline constexpr std::size_t kOutsideOpensPerSpan = 3;
inline constexpr std::chrono::milliseconds kOutsideOpenSpan{60'000};

// The limits and the clock of those rules; the application may manage one to change them.
struct OutsideOpenLimit {
  std::chrono::milliseconds interval = kOutsideOpenInterval;
  std::size_t most = kOutsideOpensPerSpan;
  std::chrono::milliseconds span = kOutsideOpenSpan;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What a window's navigation handler holds for the window's life.
struct NavigationState {
  std::string label;
  Origin app_origin;
  WindowKind kind = WindowKind::Main;
};

// What a window's page-load handler remembers between its events; touched on the main thread
// only.
struct PageTrail {
  // The last page of the app's origin that finished loading in the window.
  std::optional<Url> shown;
  // The address whose load started last and has not finished: when a page for the browser
  // starts meanwhile, this load led there (a server's redirect).
  std::optional<Url> loading;
  // The handler sent the window back from a page for the browser and no load has finished
  // since: should the way back lead off the origin as well, the window stops on a blank page.
  bool sent_back = false;
  // When the window last had each origin (serialized) opened outside, within the interval.
  std::map<std::string, std::chrono::steady_clock::time_point> opened_outside;
  // When the window made its automatic opens outside, within the span.
  std::deque<std::chrono::steady_clock::time_point> automatic_opens;
  // When a refusal to open each origin again was last logged, within the interval; and when one
  // for too many opens was: a page that keeps trying is told of once in a while, so that its
  // attempts cannot push everything else out of the log.
  std::map<std::string, std::chrono::steady_clock::time_point> refusals_logged;
  std::optional<std::chrono::steady_clock::time_point> too_many_logged;
};

// What a window's page-load handler holds for the window's life.
struct PageLoadState {
  std::string label;
  Origin app_origin;
  std::shared_ptr<Watch> watch;
  std::shared_ptr<PageTrail> trail = std::make_shared<PageTrail>();
};

// Before the window's top-level page navigates to `url`: true lets it go on. A same-origin
// address becomes the window's wanted address and starts its load watch; a page for the browser
// loads (and is moved out when it starts); mail, phone and text links go to the system.
bool on_navigation(const framework::App& app, const NavigationState& state, const std::string& url);

// What the navigation handler does for a same-origin address that goes ahead in the window: it
// becomes the window's wanted address, older watch tasks stand down and (for web addresses) a new
// one starts. Nothing when the label has no watch.
void watch_navigation(const framework::App& app, const std::string& label, const Url& target);

// A page of the window started or finished loading. A page for the browser is opened there
// when it starts (unless the person did not start this load and the window had its origin opened
// less than the OutsideOpenLimit's interval ago, or made its most automatic opens within the
// span), and the window goes back to its wanted
// address; when that very address led off the origin (a redirect), to the last app page shown in
// the window instead, else to the app's home page, else to a blank page, so that nothing is
// opened twice or followed in a loop.
void on_page_load(const framework::App& app, const PageLoadState& state,
                  const framework::WebviewWindow& window, const std::string& url,
                  framework::PageLoadEvent event,
                  framework::LoadCause cause = framework::LoadCause::Automatic);

// Hands the address to the system's default handler; a failure is logged and goes no further.
void open_external(const framework::App& app, const std::string& url);

// Posted by Quick ask's navigation handler: the main window shows the address, Quick ask hides.
void hand_off_to_main_window(const framework::App& app, const Url& target,
                             const std::string& label);

// The navigation handler bound to a window, for its builder. Holds the application weakly: the
// window belongs to the application.
framework::NavigationHandler navigation_handler(const framework::App& app, NavigationState state);

}  // namespace nrv::app
