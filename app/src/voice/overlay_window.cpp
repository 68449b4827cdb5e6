#include "voice/overlay_window.hpp"

#include <string>
#include <utility>

#include "bridge/shell_services.hpp"
#include "config/app_url.hpp"
#include "nrv/base/log.hpp"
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

std::expected<framework::WebviewWindow, std::string> build_overlay(const framework::App& app,
                                                                   const Url& app_url) {
  const Url address = app_url_for(app_url, kOverlayPagePath);
  framework::WindowBuilder builder(std::string(kOverlayLabel), std::string(address.href()));
  builder.title(std::string(kOverlayTitle))
      .inner_size(kOverlayWidth, kOverlayHeight)
      .resizable(false)
      .minimizable(false)
      .maximizable(false)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .background_color(framework::Rgba{0, 0, 0, 0})
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .focusable(false)
      .visible(false)
      .accept_first_mouse(true)
      .on_navigation(navigation_guard(app.downgrade(), app_url))
      .on_permission_request(permission_handler(app_url));
  auto window = app.build_window(std::move(builder));
  if (!window) {
    return window;
  }
  window->on_window_event([weak = app.downgrade()](const framework::WebviewWindow&,
                                                   const framework::WindowEvent& event) {
    if (event.kind != framework::WindowEvent::Kind::Destroyed) {
      return;
    }
    if (auto live = weak.lock()) {
      dispatch_voice_action(*live, voice_action::OverlayClosed{});
    }
  });
  return window;
}

}  // namespace

void open_voice_overlay(const framework::App& app, std::optional<VoiceSource> source) {
  auto shell = app.state<Shell>();
  auto window = overlay_window(app);
  if (!window) {
    auto built = build_overlay(app, shell->app_url);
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
  // A visible overlay is neither moved nor shown again; a failed question counts as hidden.
  if (auto visible = window->is_visible(); visible && *visible) {
    return;
  }
  (void)window->show();
}

void hide_voice_overlay(const framework::App& app) {
  auto window = overlay_window(app);
  if (!window) {
    return;
  }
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

}  // namespace nrv::app
