// Windows: a GTK window holding one web view, its operations, and its view's and window's
// signals reported to the framework.

#include "gtk/web_window.hpp"

#include <algorithm>

#include "gtk/media_request.hpp"
#include "gtk/menu_bar.hpp"
#include "gtk/page_channel.hpp"
#include "gtk/pixbuf.hpp"
#include "gtk/platform_backend.hpp"
#include "gtk/x11_focus.hpp"
#include "nrv/framework/builtin_files.hpp"

namespace nrv::framework::gtk {
namespace {

using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<&webkit_user_script_unref>>;

// A list of cookies the cookie manager handed over: the list and every cookie in it are ours.
struct CookieListFree {
  void operator()(GList* list) const noexcept {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
};
using CookieListPtr = std::unique_ptr<GList, CookieListFree>;

// Whether WebKit loads the address itself (and so asks about its response).
bool loads_itself(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme == "http" || scheme == "https" || scheme == kLocalScheme || scheme == "about" ||
         scheme == "data" || scheme == "blob" || scheme == "file";
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, GtkWindow* owner,
                           WindowObserver& observer)
    : backend_(backend),
      observer_(&observer),
      window_(adopt_floating(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)))) {
  gtk_window_set_title(window_.get(), spec.title.c_str());
  if (spec.inner_size) {
    gtk_window_set_default_size(window_.get(), static_cast<int>(spec.inner_size->width),
                                static_cast<int>(spec.inner_size->height));
  }
  if (spec.min_inner_size || spec.max_inner_size) {
    GdkGeometry hints{};
    int mask = 0;
    if (spec.min_inner_size) {
      hints.min_width = static_cast<int>(spec.min_inner_size->width);
      hints.min_height = static_cast<int>(spec.min_inner_size->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_inner_size) {
      hints.max_width = static_cast<int>(spec.max_inner_size->width);
      hints.max_height = static_cast<int>(spec.max_inner_size->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_.get(), nullptr, &hints,
                                  static_cast<GdkWindowHints>(mask));
  }
  if (spec.position) {
    gtk_window_move(window_.get(), static_cast<int>(spec.position->x),
                    static_cast<int>(spec.position->y));
  }
  gtk_window_set_resizable(window_.get(), spec.resizable);
  gtk_window_set_deletable(window_.get(), spec.closable);
  gtk_window_set_decorated(window_.get(), spec.decorations);
  gtk_window_set_keep_above(window_.get(), spec.always_on_top);
  if (spec.visible_on_all_workspaces) {
    gtk_window_stick(window_.get());
  }
  gtk_window_set_skip_taskbar_hint(window_.get(), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_.get(), spec.skip_pager);
  gtk_window_set_accept_focus(window_.get(), spec.focusable);
  gtk_window_set_focus_on_map(window_.get(), spec.focused && spec.focusable);
  if (owner != nullptr) {
    gtk_window_set_transient_for(window_.get(), owner);
  }
  if (spec.icon) {
    if (const auto icon = pixbuf_of(*spec.icon)) {
      gtk_window_set_icon(window_.get(), icon.get());
    }
  }
  if (spec.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *spec.theme == Theme::Dark, nullptr);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_window_get_screen(window_.get());
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window_.get()), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_.get()), TRUE);
  }

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  for (const auto& script : spec.initialization_scripts) {
    const UserScriptPtr user_script(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), user_script.get());
  }
  const auto* link = static_cast<const OpenerLink*>(spec.opener.get());
  if (link != nullptr && link->view != nullptr) {
    view_ = adopt_floating(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", link->view,
                                     "user-content-manager", content.get(), nullptr)));
  } else {
    view_ = adopt_floating(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                     "user-content-manager", content.get(), nullptr)));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (spec.transparent || spec.background_color) {
    GdkRGBA colour{0, 0, 0, 0};
    if (spec.background_color) {
      colour = {spec.background_color->red / 255.0, spec.background_color->green / 255.0,
                spec.background_color->blue / 255.0, spec.background_color->alpha / 255.0};
    }
    webkit_web_view_set_background_color(view_.get(), &colour);
  }
  g_object_set_data(G_OBJECT(view_.get()), "nrv-window", this);
  fixed_size_ = spec.inner_size.has_value();
  if (spec.app_menu) {
    menu_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(menu_box_), GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_.get()), menu_box_);
    gtk_widget_show(menu_box_);
    backend.add_menu_window(this);
    if (backend.app_menu()) {
      set_menu_bar(&*backend.app_menu());
    }
  } else {
    gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  }
  gtk_widget_show(GTK_WIDGET(view_.get()));

  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_.get(), "close", G_CALLBACK(&GtkWebWindow::on_view_close), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);
  g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(&GtkWebWindow::on_user_message),
                   this);
  g_signal_connect(view_.get(), "permission-request", G_CALLBACK(&GtkWebWindow::on_permission),
                   this);
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  g_signal_connect(window_.get(), "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  g_signal_connect(window_.get(), "focus-in-event", G_CALLBACK(&GtkWebWindow::on_focus), this);
  g_signal_connect(window_.get(), "focus-out-event", G_CALLBACK(&GtkWebWindow::on_focus), this);
  g_signal_connect(window_.get(), "map-event", G_CALLBACK(&GtkWebWindow::on_map), this);
  // The screen outlives every window, so it is held without a reference and the handlers are
  // taken off when the window goes.
  screen_ = gtk_window_get_screen(window_.get());
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(&GtkWebWindow::on_display_changed),
                   this);
  g_signal_connect(screen_, "monitors-changed", G_CALLBACK(&GtkWebWindow::on_display_changed),
                   this);

  // A page's window.open() may ask for a size and place; WebKit knows them once the new view
  // is ready to show.
  if (link != nullptr) {
    g_signal_connect(view_.get(), "ready-to-show",
                     G_CALLBACK(+[](WebKitWebView* view, gpointer data) {
                       auto* self = static_cast<GtkWebWindow*>(data);
                       GdkRectangle asked{};
                       webkit_window_properties_get_geometry(
                           webkit_web_view_get_window_properties(view), &asked);
                       if (self->destroyed_) {
                         return;
                       }
                       if (asked.width > 0 && asked.height > 0 && !self->fixed_size_) {
                         gtk_window_resize(self->window_.get(), asked.width, asked.height);
                       }
                       if (asked.x != 0 || asked.y != 0) {
                         gtk_window_move(self->window_.get(), asked.x, asked.y);
                       }
                     }),
                     this);
  }
  // A window for window.open() gets its page from WebKit, which loads the request itself (the
  // new-window handler has judged that one already).
  if (link != nullptr) {
    first_load_pending_ = true;
  } else if (!spec.url.empty()) {
    first_load_pending_ = true;
    first_load_uri_ = spec.url;
    webkit_web_view_load_uri(view_.get(), spec.url.c_str());
  }
}

GtkWebWindow::~GtkWebWindow() {
  if (menu_box_ != nullptr) {
    backend_.remove_menu_window(this);
  }
  accel_group_.reset();
  // No callback may follow Destroyed, nor reach a released window.
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  g_signal_handlers_disconnect_by_data(screen_, this);
  g_object_set_data(G_OBJECT(view_.get()), "nrv-window", nullptr);
  if (!destroyed_) {
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }
  // The members release the view, then the window.
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKit asks here for subframe loads too and does not say which frame a navigation is
    // for. Loads WebKit carries out are judged when the main frame starts them (load-changed,
    // which is the main frame's alone); only addresses WebKit cannot load itself (mailto:, other
    // programs' schemes) are judged here, as they never start a load.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
      return FALSE;
    }
    if (loads_itself(uri)) {
      // The main frame's load (if this is one) is judged when it starts, under this address.
      self->last_action_uri_ = uri;
      self->last_action_by_person_ = webkit_navigation_action_is_user_gesture(action) != FALSE;
      return FALSE;
    }
    if (!self->observer_->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // A load refused when it started may still get its response before the stop takes hold.
    if (self->load_refused_ &&
        webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkWebWindow::set_menu_bar(const Menu* menu) {
  if (menu_box_ == nullptr || destroyed_) {
    return;
  }
  if (menu_bar_ != nullptr) {
    gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
  }
  if (accel_group_ != nullptr) {
    gtk_window_remove_accel_group(window_.get(), accel_group_.get());
    accel_group_.reset();
  }
  if (menu == nullptr) {
    return;
  }
  accel_group_.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(window_.get(), accel_group_.get());
  gtk::MenuBarActions actions;
  actions.custom = [this](const std::string& id) {
    if (!destroyed_ && backend_.observer() != nullptr) {
      backend_.observer()->on_menu_event(id);
    }
  };
  actions.standard = [this](StandardItem which) { standard_action(which); };
  menu_bar_ = gtk::build_menu_bar(*menu, accel_group_.get(), actions);
  gtk_box_pack_start(GTK_BOX(menu_box_), menu_bar_, FALSE, FALSE, 0);
}

void GtkWebWindow::standard_action(StandardItem which) {
  if (destroyed_) {
    return;
  }
  // Editing acts on the page in this window: the web view is the window's one focusable part.
  const char* editing = nullptr;
  switch (which) {
    case StandardItem::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case StandardItem::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case StandardItem::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case StandardItem::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case StandardItem::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case StandardItem::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case StandardItem::Fullscreen:
      (void)set_fullscreen(!fullscreen_);
      return;
    case StandardItem::Minimize:
      (void)minimize();
      return;
    case StandardItem::Maximize:
      if (gtk_window_is_maximized(window_.get())) {
        (void)unmaximize();
      } else {
        (void)maximize();
      }
      return;
    case StandardItem::CloseWindow:
      (void)close();
      return;
  }
  webkit_web_view_execute_editing_command(view_.get(), editing);
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                   gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return nullptr;
  }
  NewWindowRequest request;
  WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
  if (uri_request != nullptr && webkit_uri_request_get_uri(uri_request) != nullptr) {
    request.url = webkit_uri_request_get_uri(uri_request);
  }
  auto link = std::make_shared<OpenerLink>();
  link->view = view;
  request.features.opener = link;
  NativeWindow* answer = self->observer_->on_new_window(request);
  auto* created = dynamic_cast<GtkWebWindow*>(answer);
  if (created == nullptr || created->destroyed()) {
    return nullptr;
  }
  return GTK_WIDGET(created->view());
}

void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  (void)self->close();
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return;
  }
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    self->load_left_ = false;
    self->judge_main_frame_load(event == WEBKIT_LOAD_STARTED);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  // A refused navigation never gets here: the page stays as it was, listeners and all.
  if (event == WEBKIT_LOAD_COMMITTED) {
    const std::string error_page = std::exchange(self->late_error_page_uri_, std::string());
    std::string superseding = std::exchange(self->superseding_uri_, std::string());
    if (!error_page.empty() && url == error_page && !superseding.empty() && superseding != url) {
      // WebKit's error page for the failed load came in late and took the place of the load the
      // application started since: the application's address goes in again.
      webkit_web_view_load_uri(view, superseding.c_str());
      self->superseding_uri_ = std::move(superseding);
    }
    self->observer_->on_document_replaced();
  } else if (event == WEBKIT_LOAD_FINISHED && !std::exchange(self->load_left_, false)) {
    self->observer_->on_page_load(url, PageLoadEvent::Finished, self->load_cause_);
  }
}

// The main frame starts loading an address, or a server sends it on to another: the window's
// navigation handler decides before any of it is shown, and, for an unreachable server, before
// any response, so the application can watch the address it wanted. (WebKit's navigation
// actions cannot serve here: they come for subframes too, with no word of the frame.) The
// request may already be on its way; a refused load is stopped and its response refused. A load
// that goes ahead is reported started here, so that the application can still send the view
// elsewhere before the address's page runs.
void GtkWebWindow::judge_main_frame_load(bool started) {
  std::string uri = std::exchange(last_action_uri_, std::string());
  const bool by_person = std::exchange(last_action_by_person_, false) && !uri.empty();
  if (started && !error_page_uri_.empty()) {
    // WebKit's error page for a failed load comes under the failed address, asked by no one.
    const std::string error_page = std::exchange(error_page_uri_, std::string());
    const char* active = webkit_web_view_get_uri(view_.get());
    if (active != nullptr && error_page == active && uri != error_page) {
      load_refused_ = false;
      return;
    }
  }
  if (uri.empty()) {
    const char* active = webkit_web_view_get_uri(view_.get());
    if (active == nullptr) {
      return;
    }
    uri = active;
  }
  if (started) {
    load_refused_ = false;
    load_cause_ = by_person ? LoadCause::Person : LoadCause::Automatic;
    if (!superseding_uri_.empty() && superseding_uri_ != uri) {
      // Another load took over from the one the application started.
      superseding_uri_.clear();
    }
    if (std::exchange(first_load_pending_, false) &&
        (first_load_uri_.empty() || first_load_uri_ == uri)) {
      observer_->on_page_load(uri, PageLoadEvent::Started, load_cause_);
      return;
    }
  } else if (!superseding_uri_.empty()) {
    // The application's load goes on under the address its server sent it to.
    superseding_uri_ = uri;
  }
  if (!observer_->on_navigation(uri)) {
    if (!destroyed_) {
      load_refused_ = true;
      if (superseding_uri_ == uri) {
        superseding_uri_.clear();
      }
      webkit_web_view_stop_loading(view_.get());
    }
    return;
  }
  if (!destroyed_) {
    observer_->on_page_load(uri, PageLoadEvent::Started, load_cause_);
  }
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri,
                                      GError* error, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_ || failing_uri == nullptr) {
    return FALSE;
  }
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR) {
    self->load_left_ = true;
    return FALSE;
  }
  // The navigation was judged when it started (the application's load watch, if it keeps one,
  // puts its own page in place of WebKit's). A load the application has already sent the view
  // on from keeps its place: WebKit's error page would cancel it.
  if (!self->superseding_uri_.empty() && self->superseding_uri_ != failing_uri) {
    return TRUE;
  }
  // The error page WebKit loads next for the same address is not judged again.
  self->error_page_uri_ = failing_uri;
  self->late_error_page_uri_ = failing_uri;
  return FALSE;
}

gboolean GtkWebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!gtk::is_page_call(message)) {
    return FALSE;
  }
  auto call = gtk::read_page_call(message);
  if (!self->destroyed_ && call) {
    self->observer_->on_page_message(*call);
  }
  return TRUE;
}

gboolean GtkWebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                     gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  PermissionKind kind = PermissionKind::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    kind = gtk::user_media_kind(webkit_user_media_permission_is_for_audio_device(media) != 0,
                                webkit_user_media_permission_is_for_video_device(media) != 0,
                                webkit_user_media_permission_is_for_display_device(media) != 0);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::Notifications;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kind = PermissionKind::ClipboardRead;
  }
  if (self->observer_->on_permission_request(kind)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->destroyed_) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    self->observer_->on_window_event(event);
  }
  return FALSE;  // and GTK destroys the window
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return;
  }
  self->destroyed_ = true;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  self->observer_->on_window_event(event);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return FALSE;
  }
  const double scale = self->scale();
  const PhysicalPosition position{static_cast<std::int32_t>(configure->x * scale),
                                  static_cast<std::int32_t>(configure->y * scale)};
  const PhysicalSize size{static_cast<std::uint32_t>(configure->width * scale),
                          static_cast<std::uint32_t>(configure->height * scale)};
  if (position != self->last_position_) {
    self->last_position_ = position;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = position;
    self->observer_->on_window_event(event);
  }
  if (!self->destroyed_ && size != self->last_size_) {
    self->last_size_ = size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = size;
    self->observer_->on_window_event(event);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus(GtkWidget* widget, GdkEventFocus* focus, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A global shortcut's key grab takes the keyboard away for as long as its keys are down, and
  // GDK reports that as a focus-out; the focus itself never left, so nothing is reported.
  if (focus->in == 0 && x11_focus_within(widget)) {
    return FALSE;
  }
  if (!self->destroyed_) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = focus->in != 0;
    self->observer_->on_window_event(event);
  }
  return FALSE;
}

void GtkWebWindow::on_display_changed(GdkScreen*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->destroyed_) {
    return;
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::DisplayChanged;
  self->observer_->on_window_event(event);
}

// A window manager that frames the window copies its input shape to the frame only when it hears
// of a change, so one set before the window was framed leaves the frame taking every click the
// shape would let through. Once mapped, the window is framed: the shape is set again.
gboolean GtkWebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->destroyed_ && (self->ignore_cursor_events_ || self->input_shape_)) {
    self->apply_input_shape();
  }
  return FALSE;
}

std::expected<std::string, std::string> GtkWebWindow::url_impl() {
  const char* uri = webkit_web_view_get_uri(view_.get());
  return std::string(uri != nullptr ? uri : "");
}

std::expected<void, std::string> GtkWebWindow::navigate_impl(const std::string& url) {
  superseding_uri_ = url;
  webkit_web_view_load_uri(view_.get(), url.c_str());
  return {};
}

std::expected<void, std::string> GtkWebWindow::reload_impl() {
  webkit_web_view_reload(view_.get());
  return {};
}

std::expected<void, std::string> GtkWebWindow::show_impl() {
  gtk_widget_show(GTK_WIDGET(window_.get()));
  return {};
}

std::expected<void, std::string> GtkWebWindow::hide_impl() {
  gtk_widget_hide(GTK_WIDGET(window_.get()));
  return {};
}

std::expected<void, std::string> GtkWebWindow::minimize_impl() {
  gtk_window_iconify(window_.get());
  return {};
}

std::expected<void, std::string> GtkWebWindow::unminimize_impl() {
  gtk_window_deiconify(window_.get());
  return {};
}

std::expected<void, std::string> GtkWebWindow::maximize_impl() {
  gtk_window_maximize(window_.get());
  return {};
}

std::expected<void, std::string> GtkWebWindow::unmaximize_impl() {
  gtk_window_unmaximize(window_.get());
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_focus_impl() {
  gtk_window_present(window_.get());
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  return {};
}

std::expected<void, std::string> GtkWebWindow::close_impl() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  observer_->on_window_event(event);
  if (!destroyed_) {
    gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::destroy_impl() {
  gtk_widget_destroy(GTK_WIDGET(window_.get()));
  return {};
}

std::expected<bool, std::string> GtkWebWindow::is_visible_impl() {
  return gtk_widget_get_visible(GTK_WIDGET(window_.get())) != FALSE;
}

std::expected<bool, std::string> GtkWebWindow::is_minimized_impl() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<bool, std::string> GtkWebWindow::is_maximized_impl() {
  return gtk_window_is_maximized(window_.get()) != FALSE;
}

std::expected<bool, std::string> GtkWebWindow::is_fullscreen_impl() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (gdk != nullptr) {
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return fullscreen_;
}

std::expected<bool, std::string> GtkWebWindow::is_decorated_impl() {
  return gtk_window_get_decorated(window_.get()) != FALSE;
}

std::expected<void, std::string> GtkWebWindow::set_fullscreen_impl(bool on) {
  fullscreen_ = on;
  if (on) {
    gtk_window_fullscreen(window_.get());
  } else {
    gtk_window_unfullscreen(window_.get());
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_decorations_impl(bool on) {
  gtk_window_set_decorated(window_.get(), on);
  return {};
}

std::expected<PhysicalPosition, std::string> GtkWebWindow::outer_position_impl() {
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_.get(), &x, &y);
  const double s = scale();
  return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
}

std::expected<PhysicalSize, std::string> GtkWebWindow::outer_size_impl() {
  int width = 0;
  int height = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (gdk != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_.get(), &width, &height);
  }
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(width * s),
                      static_cast<std::uint32_t>(height * s)};
}

std::expected<PhysicalSize, std::string> GtkWebWindow::inner_size_impl() {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_.get(), &width, &height);
  const double s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(width * s),
                      static_cast<std::uint32_t>(height * s)};
}

std::expected<double, std::string> GtkWebWindow::scale_factor_impl() { return scale(); }

std::expected<void, std::string> GtkWebWindow::set_position_impl(const Position& position) {
  double x = 0;
  double y = 0;
  if (const auto* logical = std::get_if<LogicalPosition>(&position)) {
    x = logical->x;
    y = logical->y;
  } else {
    const auto& physical = std::get<PhysicalPosition>(position);
    x = physical.x / scale();
    y = physical.y / scale();
  }
  gtk_window_move(window_.get(), static_cast<int>(x), static_cast<int>(y));
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_size_impl(const Size& size) {
  double width = 0;
  double height = 0;
  if (const auto* logical = std::get_if<LogicalSize>(&size)) {
    width = logical->width;
    height = logical->height;
  } else {
    const auto& physical = std::get<PhysicalSize>(size);
    width = physical.width / scale();
    height = physical.height / scale();
  }
  gtk_window_resize(window_.get(), std::max(1, static_cast<int>(width)),
                    std::max(1, static_cast<int>(height)));
  return {};
}

namespace {

CairoRegionPtr region_of(const Shape& shape) {
  CairoRegionPtr region(cairo_region_create());
  for (const auto& rect : shape) {
    if (rect.width <= 0 || rect.height <= 0) {
      continue;
    }
    const cairo_rectangle_int_t area{rect.x, rect.y, rect.width, rect.height};
    cairo_region_union_rectangle(region.get(), &area);
  }
  return region;
}

}  // namespace

// The shapes go through GTK, which keeps them for a window not yet realized and hands them to
// the X Shape extension in device pixels (logical times the window's scale).
void GtkWebWindow::apply_input_shape() {
  GtkWidget* widget = GTK_WIDGET(window_.get());
  if (ignore_cursor_events_) {
    const CairoRegionPtr empty(cairo_region_create());
    gtk_widget_input_shape_combine_region(widget, empty.get());
  } else if (input_shape_) {
    const CairoRegionPtr region = region_of(*input_shape_);
    gtk_widget_input_shape_combine_region(widget, region.get());
  } else {
    gtk_widget_input_shape_combine_region(widget, nullptr);
  }
}

std::expected<void, std::string> GtkWebWindow::set_ignore_cursor_events_impl(bool on) {
  ignore_cursor_events_ = on;
  apply_input_shape();
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_shape_impl(const std::optional<Shape>& shape) {
  GtkWidget* widget = GTK_WIDGET(window_.get());
  if (shape) {
    const CairoRegionPtr region = region_of(*shape);
    gtk_widget_shape_combine_region(widget, region.get());
  } else {
    gtk_widget_shape_combine_region(widget, nullptr);
  }
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_input_shape_impl(
    const std::optional<Shape>& shape) {
  input_shape_ = shape;
  apply_input_shape();
  return {};
}

std::expected<void, std::string> GtkWebWindow::set_always_on_top_impl(bool on) {
  gtk_window_set_keep_above(window_.get(), on);
  return {};
}

// The web view fills the window, so its background is what shows wherever the page draws none.
std::expected<void, std::string> GtkWebWindow::set_background_color_impl(Rgba colour) {
  const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                     colour.alpha / 255.0};
  webkit_web_view_set_background_color(view_.get(), &rgba);
  return {};
}

std::expected<void, std::string> GtkWebWindow::start_dragging_impl() {
  // A hidden window has nothing on screen to drag, and GTK only asserts about it: a page of a
  // hidden window (the overlay keeps its page loaded between calls) gets a refusal instead.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_.get()))) {
    return std::unexpected(std::string(kNotShownText));
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    return std::unexpected(std::string("no pointer device"));
  }
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_.get(), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

std::expected<void, std::string> GtkWebWindow::evaluate_in_document_impl(
    const std::string& document, const std::string& script) {
  gtk::send_to_document(view_.get(), document, script);
  return {};
}

void GtkWebWindow::cookies_for_url_impl(
    const std::string& url,
    std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_.get());
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
  using Done = std::function<void(std::expected<std::vector<Cookie>, std::string>)>;
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer boxed) {
        std::unique_ptr<Done> callback(static_cast<Done*>(boxed));
        GErrorPtr error;
        const CookieListPtr list(webkit_cookie_manager_get_cookies_finish(
            WEBKIT_COOKIE_MANAGER(source), result, out_ptr(error)));
        if (error != nullptr) {
          (*callback)(std::unexpected(std::string(error->message)));
          return;
        }
        std::vector<Cookie> cookies;
        for (GList* item = list.get(); item != nullptr; item = item->next) {
          auto* cookie = static_cast<SoupCookie*>(item->data);
          Cookie out;
          out.name = soup_cookie_get_name(cookie);
          out.value = soup_cookie_get_value(cookie);
          out.domain =
              soup_cookie_get_domain(cookie) != nullptr ? soup_cookie_get_domain(cookie) : "";
          out.path = soup_cookie_get_path(cookie) != nullptr ? soup_cookie_get_path(cookie) : "";
          out.secure = soup_cookie_get_secure(cookie) != FALSE;
          out.http_only = soup_cookie_get_http_only(cookie) != FALSE;
          cookies.push_back(std::move(out));
        }
        (*callback)(std::move(cookies));
      },
      new Done(std::move(done)));
}

}  // namespace nrv::framework::gtk
