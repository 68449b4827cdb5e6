#include "windows/quick_ask.hpp"

#include <algorithm>
#include <cmath>

#include "config/app_url.hpp"
#include "navigation/load_watch.hpp"
#include "navigation/navigation_handlers.hpp"
#include "navigation/navigation_rules.hpp"
#include "navigation/origin.hpp"
#include "nrv/base/log.hpp"
#include "shell/shell.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {

namespace {

// Centres the window on the work area under the pointer (no area: it stays where it is), then
// shows and focuses it. Every failure is ignored; a hidden Quick ask is never minimized, so
// it is not restored.
void place_show_focus(const framework::App& app, const framework::WebviewWindow& window) {
  if (const auto area = cursor_monitor_rect(app)) {
    (void)window.set_position(quick_ask_position(*area, quick_ask_size(window)));
  }
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

Url quick_ask_chat_address(const Url& app_url) { return app_url_for(app_url, kQuickAskChatPath); }

bool keeps_chat_page(const Url& current, const Url& chat) {
  return same_origin(current, chat) && stays_in_quick_ask(current.pathname());
}

framework::LogicalPosition quick_ask_position(const MonitorRect& area,
                                              framework::LogicalSize window) {
  const double width = std::min(window.width, area.width);
  const double height = std::min(window.height, area.height);
  // std::round takes halves away from zero.
  return framework::LogicalPosition{std::round(area.x + (area.width - width) * 0.5),
                                    std::round(area.y + (area.height - height) * 0.5)};
}

framework::LogicalSize quick_ask_size(const framework::WebviewWindow& window) {
  const auto outer = window.outer_size();
  const auto scale = window.scale_factor();
  if (!outer || !scale || !(*scale > 0)) {
    return framework::LogicalSize{kQuickAskWidth, kQuickAskHeight};
  }
  return framework::LogicalSize{outer->width / *scale, outer->height / *scale};
}

std::expected<framework::WebviewWindow, std::string> create_quick_ask_window(
    const framework::App& app, const Url& app_url) {
  const Url chat = quick_ask_chat_address(app_url);
  const std::string label(kQuickAskLabel);
  framework::WindowBuilder builder(label, std::string(chat.href()));
  builder.title(std::string(kQuickAskTitle))
      .inner_size(kQuickAskWidth, kQuickAskHeight)
      .resizable(true)
      .visible(false)
      .transparent(true)
      .decorations(false)
      .shadow(true)
      .always_on_top(true)
      .skip_taskbar(true);
  builder = attach_window_policy(app, std::move(builder), WindowKind::QuickAsk, label);
  builder = attach_load_watch(app, std::move(builder), label, chat, false);
  auto window = app.build_window(std::move(builder));
  if (window) {
    // As for the main window: the first page may load without asking the navigation handler,
    // so it is watched from here.
    watch_navigation(app, label, chat);
  }
  return window;
}

std::optional<framework::WebviewWindow> find_quick_ask_window(const framework::App& app) {
  // Each window of this program holds exactly one web view under its own label.
  return app.webview_window(kQuickAskLabel);
}

void show_quick_ask(const framework::App& app) {
  const Url app_url = app.state<Shell>()->app_url;
  if (auto window = find_quick_ask_window(app)) {
    // A failed question counts as hidden: the window comes forward rather than going away.
    if (auto visible = window->is_visible(); visible && *visible) {
      (void)window->hide();
      return;
    }
    const Url chat = quick_ask_chat_address(app_url);
    std::optional<Url> current;
    if (auto shown = window->url()) {
      if (auto parsed = Url::parse(*shown)) {
        current = std::move(*parsed);
      }
    }
    // A page still on the chat path is not reloaded: a conversation in progress stays.
    if (!current || !keeps_chat_page(*current, chat)) {
      (void)window->navigate(std::string(chat.href()));
    }
    place_show_focus(app, *window);
    return;
  }
  auto created = create_quick_ask_window(app, app_url);
  if (!created) {
    nrv::log_error(kWindowsLogTarget, "quick ask: {}", created.error());
    return;
  }
  created->on_window_event(hide_on_focus_lost);
  place_show_focus(app, *created);
}

void hide_on_focus_lost(const framework::WebviewWindow& window,
                        const framework::WindowEvent& event) {
  if (event.kind == framework::WindowEvent::Kind::Focused && !event.focused) {
    (void)window.hide();
  }
}

}  // namespace nrv::app
