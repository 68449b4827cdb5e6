#include "navigation/navigation_handlers.hpp"

#include "navigation/load_watch.hpp"
#include "nrv/base/log.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {

namespace {

// Only web addresses can be probed; any other address is recorded but not watched.
bool watchable(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace

void watch_navigation(const framework::App& app, const std::string& label, const Url& target) {
  auto watch = watches().find(label);
  if (!watch) {
    return;
  }
  {
    auto wanted = watch->wanted.lock();
    *wanted = target;
  }
  const auto generation = watch->generation.fetch_add(1) + 1;
  if (watchable(target)) {
    spawn_load_watch(app, label, std::move(watch), target, generation);
  }
}

bool on_navigation(const framework::App& app, const NavigationState& state,
                   const std::string& url) {
  auto target = Url::parse(url);
  if (!target) {
    return false;
  }
  switch (classify_navigation(*target, state.app_origin)) {
    case NavTarget::SameOrigin:
      // Quick ask hands every page but the chat to the main window; only a navigation that goes
      // ahead in this window becomes its wanted address, so a hidden Quick ask never brings the
      // main window forward on its own later.
      if (state.kind == WindowKind::QuickAsk && !stays_in_quick_ask(target->pathname())) {
        app.post([app, target = *target, label = state.label] {
          hand_off_to_main_window(app, target, label);
        });
        return false;
      }
      watch_navigation(app, state.label, *target);
      return true;
    case NavTarget::InApp:
    case NavTarget::Browser:
      return true;
    case NavTarget::System:
      open_external(app, url);
      return false;
    case NavTarget::Refused:
      return refused_but_loads(*target);
  }
  return false;
}

void on_page_load(const framework::App& app, const PageLoadState& state,
                  const framework::WebviewWindow& window, const std::string& url,
                  framework::PageLoadEvent event) {
  auto target = Url::parse(url);
  if (!target) {
    return;
  }
  if (event == framework::PageLoadEvent::Finished) {
    if (state.label == "quick-ask" || !same_origin(target->origin(), state.app_origin) ||
        !is_sign_in_path(target->pathname())) {
      return;
    }
    auto quick_ask = app.webview_window("quick-ask");
    if (!quick_ask) {
      return;
    }
    if (auto visible = quick_ask->is_visible(); visible && *visible) {
      (void)quick_ask->hide();
    }
    (void)quick_ask->navigate("about:blank");
    return;
  }
  if (classify_navigation(*target, state.app_origin) != NavTarget::Browser) {
    return;
  }
  open_external(app, url);
  const Url wanted = state.watch->wanted.copy();
  (void)window.navigate(std::string(wanted.href()));
}

void open_external(const framework::App& app, const std::string& url) {
  auto opener = app.try_state<framework::OpenerPlugin>();
  auto opened = opener ? opener->open_url(url)
                       : std::expected<void, std::string>(
                             std::unexpected(std::string("no opener is registered")));
  if (!opened) {
    nrv::log_warn(kWindowsLogTarget, "open external: {}", opened.error());
  }
}

void hand_off_to_main_window(const framework::App& app, const Url& target,
                             const std::string& label) {
  show_main_at(app, target);
  if (auto window = app.webview_window(label)) {
    (void)window->hide();
  }
}

framework::NavigationHandler navigation_handler(const framework::App& app, NavigationState state) {
  return [weak = app.downgrade(), state = std::move(state)](const std::string& url) {
    auto live = weak.lock();
    if (!live) {
      return false;
    }
    return on_navigation(*live, state, url);
  };
}

}  // namespace nrv::app
