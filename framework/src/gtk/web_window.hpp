#pragma once

// A real window holding one web view: what the framework asks of it, and how its view's and
// window's signals reach the framework.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/gobject_ptr.hpp"
#include "nrv/framework/backend.hpp"

namespace nrv::framework::gtk {

class GtkBackend;

// What a window built for a page's window.open() needs: the opener's web view, to which the new
// one is related (same web process, so window.opener works).
struct OpenerLink {
  WebKitWebView* view = nullptr;
};

class GtkWebWindow final : public NativeWindow {
 public:
  GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, GtkWindow* owner,
               WindowObserver& observer);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  WebKitWebView* view() const { return view_.get(); }
  bool destroyed() const noexcept override { return destroyed_; }

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* failing_uri,
                                 GError* error, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static void on_display_changed(GdkScreen*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);

  WindowObserver* observer() const { return destroyed_ ? nullptr : observer_; }

  // Puts the application menu in as the window's menu bar (none removes it); only for windows
  // built to carry it.
  void set_menu_bar(const Menu* menu);

 private:
  // NativeWindow, for a live window.
  std::expected<std::string, std::string> url_impl() override;
  std::expected<void, std::string> navigate_impl(const std::string& url) override;
  std::expected<void, std::string> reload_impl() override;
  std::expected<void, std::string> show_impl() override;
  std::expected<void, std::string> hide_impl() override;
  std::expected<void, std::string> minimize_impl() override;
  std::expected<void, std::string> unminimize_impl() override;
  std::expected<void, std::string> maximize_impl() override;
  std::expected<void, std::string> unmaximize_impl() override;
  std::expected<void, std::string> set_focus_impl() override;
  std::expected<void, std::string> close_impl() override;
  std::expected<void, std::string> destroy_impl() override;
  std::expected<bool, std::string> is_visible_impl() override;
  std::expected<bool, std::string> is_minimized_impl() override;
  std::expected<bool, std::string> is_maximized_impl() override;
  std::expected<bool, std::string> is_fullscreen_impl() override;
  std::expected<bool, std::string> is_decorated_impl() override;
  std::expected<void, std::string> set_fullscreen_impl(bool on) override;
  std::expected<void, std::string> set_decorations_impl(bool on) override;
  std::expected<PhysicalPosition, std::string> outer_position_impl() override;
  std::expected<PhysicalSize, std::string> outer_size_impl() override;
  std::expected<PhysicalSize, std::string> inner_size_impl() override;
  std::expected<double, std::string> scale_factor_impl() override;
  std::expected<void, std::string> set_position_impl(const Position& position) override;
  std::expected<void, std::string> set_size_impl(const Size& size) override;
  std::expected<void, std::string> set_ignore_cursor_events_impl(bool on) override;
  std::expected<void, std::string> set_shape_impl(const std::optional<Shape>& shape) override;
  std::expected<void, std::string> set_input_shape_impl(const std::optional<Shape>& shape) override;
  std::expected<void, std::string> set_always_on_top_impl(bool on) override;
  std::expected<void, std::string> set_background_color_impl(Rgba colour) override;
  std::expected<void, std::string> start_dragging_impl() override;
  std::expected<void, std::string> evaluate_in_document_impl(const std::string& document,
                                                             const std::string& script) override;
  void cookies_for_url_impl(
      const std::string& url,
      std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) override;

  void standard_action(StandardItem which);
  // Sets what takes the mouse: nothing while cursor events are ignored, else the input shape.
  void apply_input_shape();

  double scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())); }

  GtkBackend& backend_;
  WindowObserver* observer_;
  // Our own references: the view and the window outlive the window's destruction until this
  // object goes (the view is released first).
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  bool destroyed_ = false;
  bool fullscreen_ = false;
  // Main-frame loads are judged when they start (see judge_main_frame_load). The window's first
  // page is not: the application chose it and watches it where it builds the window.
  bool first_load_pending_ = false;
  std::string first_load_uri_;  // empty: any address (a page's window.open() load)
  // The load now running was refused; its response must not be shown either.
  bool load_refused_ = false;
  // WebKit shows its error page for this failed address next; that load is no navigation.
  std::string error_page_uri_;
  // The newest address WebKit asked to load: a page's own navigation keeps the view's address
  // unchanged until its document commits, so this is the address of the load that starts next.
  std::string last_action_uri_;
  // That load comes from the person's own input in the page (WebKit's user gesture: a real click
  // or key press, which a script's click() or a timer is not).
  bool last_action_by_person_ = false;
  // Who started the main frame's load now running; a server's redirect keeps it.
  LoadCause load_cause_ = LoadCause::Automatic;
  // An address the application sent the view to, until its document commits: a load that fails
  // meanwhile was superseded, and its error page must not take the newer load's place.
  std::string superseding_uri_;
  // The failed address whose error page WebKit asked for, until the next document commits.
  // WebKit asks the network process first and only then sends the page to the web process, where
  // it replaces a load started in between (the one the application sent the view to next).
  std::string late_error_page_uri_;
  // The load was refused, sent elsewhere or became a download: WebKit's end of it that comes
  // next is no page's finishing.
  bool load_left_ = false;
  void judge_main_frame_load(bool started);
  PhysicalPosition last_position_{-1, -1};
  PhysicalSize last_size_{0, 0};
  // The application's own size wins over the one a page's window.open() asked for.
  bool fixed_size_ = false;
  // Where the mouse reaches the window (nothing: all of it), and whether it reaches none of it.
  std::optional<Shape> input_shape_;
  bool ignore_cursor_events_ = false;
  // The screen whose composition and monitor signals this window follows.
  GdkScreen* screen_ = nullptr;
  // Windows that carry the application menu: the box that holds the bar above the web view.
  GtkWidget* menu_box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GObjectPtr<GtkAccelGroup> accel_group_;
};

}  // namespace nrv::framework::gtk
