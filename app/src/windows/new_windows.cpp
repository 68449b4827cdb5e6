/*
 * Decides what happens when a page asks for a new window. on_new_window builds a popup for sign-in
 * hosts and returns it to the web view. Any other address is classified against the app origin and
 * the opener's current page, then routed later on the main thread by route_new_window_target: to a
 * child window, the main window, the system, or nowhere. Popups and child windows take their
 * labels from one shared counter. new_window_handler binds all this to a window through a weak
 * application handle.
 */
#include "windows/new_windows.hpp"

#include <fmt/format.h>

#include "navigation/load_watch.hpp"
#include "navigation/navigation_handlers.hpp"
#include "nrv/base/log.hpp"
#include "windows/main_window.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {

namespace {

// The address the opener's web view shows, when the opener is there and can say.
std::optional<Url> opener_page(const framework::App& app, const std::string& label) {
  // Any missing step (no opener window, no readable URL, an address that does not parse) yields
  // nothing, and the caller then treats the opener's page as unknown.
  auto opener = app.webview_window(label);
  if (!opener) {
    return std::nullopt;
  }
  auto shown = opener->url();
  if (!shown) {
    return std::nullopt;
  }
  auto parsed = Url::parse(*shown);
  return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

std::optional<framework::WebviewWindow> make_sign_in_popup(
    const framework::App& app, const NewWindowState& state,
    const framework::NewWindowRequest& request) {
  // Example: with the counter at 7 this labels the popup popup-7 and leaves the counter at 8.
  const std::string label = fmt::format("{}{}", kPopupLabelPrefix, next_window_number());
  framework::WindowBuilder builder(label, std::string(kPopupFirstAddress));
  // The page's own request completes in the popup: its position is kept, its size is not.
  builder.window_features(request.features);
  builder.title(std::string(kNewWindowTitle))
      .inner_size(kPopupWidth, kPopupHeight)
      .background_color(kPopupBackground);
  // Owned by the opener only while that window still exists; otherwise the popup stands alone.
  if (app.webview_window(state.label)) {
    builder.owner(state.label);
  }
  auto built = app.build_window(std::move(builder));
  if (!built) {
    nrv::log_warn(kWindowsLogTarget, "oauth popup: {}", built.error());
    return std::nullopt;
  }
  return std::move(*built);
}

}  // namespace

std::atomic<std::uint32_t>& window_counter() {
  // Starts at 1, so the first window built gets the number 1.
  static std::atomic<std::uint32_t> counter{1};
  return counter;
}

// fetch_add returns the value before the increment, so concurrent callers each get a different
// number.
std::uint32_t next_window_number() { return window_counter().fetch_add(1); }

// An exact, case-sensitive match on the two hosts; subdomains of them do not count.
bool is_sign_in_popup_host(std::string_view host) {
  return host == kGoogleSignInHost || host == kSignInServiceHost;
}

std::optional<framework::WebviewWindow> on_new_window(const framework::App& app,
                                                      const NewWindowState& state,
                                                      const framework::NewWindowRequest& request) {
  auto address = Url::parse(request.url);
  if (!address) {
    // Nothing that could be routed anywhere.
    return std::nullopt;
  }
  const std::optional<Url> page = opener_page(app, state.label);
  // Only https addresses can become popups. A popup is made when the target is a sign-in host, or
  // when the opener is itself on one, so further windows of a sign-in flow stay linked to it.
  if (address->scheme() == "https") {
    const bool popup_host =
        !address->hostname().empty() && is_sign_in_popup_host(address->hostname());
    const bool opener_on_popup_host =
        page && !page->hostname().empty() && is_sign_in_popup_host(page->hostname());
    if (popup_host || opener_on_popup_host) {
      return make_sign_in_popup(app, state, request);
    }
  }
  // A null page pointer tells the classifier that the opener's address is unknown.
  const NavTarget target = classify_navigation(*address, state.app_origin, page ? &*page : nullptr);
  // Dealt with once the web view's event has returned; a failure to post refuses the request.
  (void)app.post([app, address = std::move(*address), kind = state.kind, target] {
    route_new_window_target(app, address, kind, target);
  });
  return std::nullopt;
}

void route_new_window_target(const framework::App& app, const Url& address, WindowKind opener,
                             NavTarget target) {
  switch (target) {
    case NavTarget::SameOrigin:
      // An address under /api/ opens the narrow child window from any opener. Other same-origin
      // addresses get a child window only from the main window; from any other window they go to
      // the main window.
      if (address.pathname().starts_with(kApiPathPrefix)) {
        open_child_window(app, address, true);
      } else if (opener == WindowKind::Main) {
        open_child_window(app, address, false);
      } else {
        show_main_at(app, address);
      }
      return;
    case NavTarget::InApp:
      show_main_at(app, address);
      return;
    case NavTarget::Browser:
    case NavTarget::System:
      // Browser and System targets are both handed to the system with the full address.
      open_external(app, std::string(address.href()));
      return;
    // A refused address is dropped without a log entry.
    case NavTarget::Refused:
      return;
  }
}

void open_child_window(const framework::App& app, const Url& address, bool api) {
  const std::string label = fmt::format("{}{}", kChildLabelPrefix, next_window_number());
  framework::WindowBuilder builder(label, std::string(address.href()));
  builder.title(std::string(kNewWindowTitle))
      .inner_size(api ? kApiChildWidth : kChildWidth, kChildHeight)
      .min_inner_size(kChildMinWidth, kChildMinHeight)
      .background_color(kChildBackground);
  builder = attach_window_policy(app, std::move(builder), WindowKind::Child, label);
  builder = attach_load_watch(app, std::move(builder), label, address, false);
  auto window = app.build_window(std::move(builder));
  if (!window) {
    // The watch was registered for a window that never came.
    watches().forget(label);
    nrv::log_warn(kWindowsLogTarget, "child window: {}", window.error());
    return;
  }
  // The watch is dropped when the window is destroyed, just as it is forgotten after a failed
  // build.
  window->on_window_event(forget_watch_on_destroy(label));
  // As for the main window: the first page may load without asking the navigation handler.
  watch_navigation(app, label, address);
}

framework::NewWindowHandler new_window_handler(const framework::App& app, NewWindowState state) {
  return
      [weak = app.downgrade(), state = std::move(state)](
          const framework::NewWindowRequest& request) -> std::optional<framework::WebviewWindow> {
        // Without a live application the request is refused.
        auto live = weak.lock();
        if (!live) {
          return std::nullopt;
        }
        return on_new_window(*live, state, request);
      };
}

}  // namespace nrv::app
