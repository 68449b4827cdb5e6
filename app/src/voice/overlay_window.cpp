#include "voice/overlay_window.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bridge/shell_services.hpp"
#include "config/app_url.hpp"
#include "nrv/base/log.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "voice/overlay_rules.hpp"
#include "voice/voice_call_service.hpp"

namespace nrv::app {

namespace {

std::optional<framework::WebviewWindow> overlay_window(const framework::App& app) {
  return app.webview_window(kOverlayLabel);
}

// The overlay stays on its own pages: another page of the app opens in the main window and
// ends the call; other sites go nowhere. The jobs run after the refusal has been returned.
framework::NavigationHandler navigation_guard(framework::WeakApp weak, Url app_url) {
  return [weak = std::move(weak), app_url = std::move(app_url)](const std::string& target) {
    switch (judge_overlay_navigation(target, app_url)) {
      case OverlayNavigation::Allow:
        return true;
      case OverlayNavigation::Refuse:
        return false;
      case OverlayNavigation::OpenInMain:
        break;
    }
    auto app = weak.lock();
    if (!app) {
      return false;
    }
    if (auto address = Url::parse(target)) {
      (void)app->post([weak, address = std::move(*address)] {
        if (auto live = weak.lock()) {
          show_main_at_service(*live, address);
        }
      });
    }
    (void)app->post([weak] {
      if (auto live = weak.lock()) {
        close_overlay_after_timeout(*live);
      }
    });
    return false;
  };
}

// The overlay page gets the microphone and nothing else, and only while it is on the app's
// origin; everything is answered at once, without asking the person.
framework::PermissionRequestHandler permission_handler(Url app_url) {
  return [app_url = std::move(app_url)](const framework::WebviewWindow& window,
                                        framework::PermissionKind kind) {
    std::optional<std::string> page;
    if (auto address = window.url()) {
      page = std::move(*address);
    }
    return overlay_permission_allowed(kind, page, app_url);
  };
}

// The window's events: moves remember its place, a scale change re-clips it, a display change
// runs the rule that keeps it above (destroying it when no call is on), and its destruction ends
// the call.
framework::WindowEventHandler overlay_events(const framework::App& app,
                                             std::shared_ptr<Shell> shell) {
  OverlayEventHooks hooks;
  hooks.run_after = voice_delay_runner(app);
  hooks.on_closed = [weak = app.downgrade()] {
    if (auto live = weak.lock()) {
      dispatch_voice_action(*live, voice_action::OverlayClosed{});
    }
  };
  hooks.call_in_progress = [weak = std::weak_ptr<Shell>(shell)] {
    const auto held = weak.lock();
    return held && voice_snapshot(*held).phase != VoicePhase::Idle;
  };
  return overlay_window_event_handler(app.downgrade(), std::move(shell), std::move(hooks));
}

std::expected<framework::WebviewWindow, std::string> build_overlay(const framework::App& app,
                                                                   std::shared_ptr<Shell> shell) {
  const Url address = app_url_for(shell->app_url, kOverlayPath);
  framework::WindowBuilder builder = overlay_window_builder(std::string(address.href()));
  builder.on_navigation(navigation_guard(app.downgrade(), shell->app_url))
      .on_permission_request(permission_handler(shell->app_url));
  auto window = app.build_window(std::move(builder));
  if (!window) {
    return window;
  }
  const OverlayLayout layout = shell->overlay_layout.copy();
  apply_overlay_layout(*window, layout);
  // Every click goes below until a show lets the panel take its own.
  set_overlay_click_through(*window, true);
  window->on_window_event(overlay_events(app, std::move(shell)));
  return window;
}

}  // namespace

void open_voice_overlay(const framework::App& app, std::optional<VoiceSource> source) {
  auto shell = app.state<Shell>();
  auto window = overlay_window(app);
  if (!window) {
    auto built = build_overlay(app, shell);
    if (!built) {
      nrv::log_error(kVoiceLogTarget, "voice overlay: {}", built.error());
      return;
    }
    window = std::move(*built);
  }
  if (!shell->voice_call.copy().overlay_ready) {
    shell->pending_overlay_show.exchange(source.value_or(VoiceSource::App));
    return;
  }
  // An overlay already visible stays where it is (show_overlay leaves it be).
  const Settings settings = settings_snapshot(shell->settings_store);
  const OverlayLayout layout = shell->overlay_layout.copy();
  show_overlay(app, *window, source, settings, layout);
}

void hide_voice_overlay(const framework::App& app) {
  auto window = overlay_window(app);
  if (!window) {
    return;
  }
  set_overlay_click_through(*window, true);
  (void)window->hide();
  if (app.state<Shell>()->overlay_stale.exchange(false)) {
    (void)window->destroy();
  }
}

void destroy_voice_overlay(const framework::App& app) {
  if (auto window = overlay_window(app)) {
    (void)window->destroy();
  }
}

void reapply_overlay_layout(const framework::App& app) {
  auto window = overlay_window(app);
  if (!window) {
    return;
  }
  const OverlayLayout layout = app.state<Shell>()->overlay_layout.copy();
  apply_overlay_layout(*window, layout);
}

}  // namespace nrv::app
