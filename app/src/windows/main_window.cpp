#include "windows/main_window.hpp"

#include "navigation/load_watch.hpp"
#include "navigation/navigation_handlers.hpp"
#include "nrv/base/log.hpp"
#include "shell/shell.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {

std::expected<framework::WebviewWindow, std::string> create_main_window(const framework::App& app,
                                                                        const Url& address) {
  const Url app_url = app.state<Shell>()->app_url;
  framework::WindowBuilder builder(std::string(kMainLabel), std::string(address.href()));
  builder.title(std::string(kMainTitle))
      .inner_size(kMainWidth, kMainHeight)
      .min_inner_size(kMainMinWidth, kMainMinHeight)
      .background_color(framework::Rgba{0, 0, 0, 255})
      .theme(framework::Theme::Dark)
      .app_menu(true);
  builder =
      attach_window_policy(app, std::move(builder), WindowKind::Main, std::string(kMainLabel));
  builder = attach_load_watch(app, std::move(builder), std::string(kMainLabel), app_url, true);
  auto window = app.build_window(std::move(builder));
  if (window) {
    // The web view may load its first page without asking the navigation handler (and does not
    // ask at all when the origin cannot be reached): the first page is watched from here, so an
    // unreachable app shows the offline page rather than a blank window. A backend that does ask
    // starts a newer watch, which this one gives way to.
    watch_navigation(app, std::string(kMainLabel), address);
  }
  return window;
}

std::optional<framework::WebviewWindow> find_main_window(const framework::App& app) {
  // Each window of this program holds exactly one web view under its own label.
  return app.webview_window(kMainLabel);
}

void show_main_at(const framework::App& app, const Url& address) {
  if (auto window = find_main_window(app)) {
    (void)window->navigate(std::string(address.href()));
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  if (auto created = create_main_window(app, address); !created) {
    nrv::log_error(kWindowsLogTarget, "main window: {}", created.error());
  }
}

void show_main_window(const framework::App& app) {
  if (auto window = find_main_window(app)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  const Url app_url = app.state<Shell>()->app_url;
  if (auto created = create_main_window(app, app_url); !created) {
    nrv::log_error(kWindowsLogTarget, "main window: {}", created.error());
  }
}

}  // namespace nrv::app
