#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/framework/accelerator.hpp"
#include "nrv/framework/builtin_files.hpp"
#include "nrv/framework/dialog.hpp"
#include "nrv/framework/geometry.hpp"
#include "nrv/framework/menu.hpp"
#include "nrv/framework/notification.hpp"
#include "nrv/framework/tray.hpp"
#include "nrv/framework/window.hpp"

// What a platform provides to the framework. The portable core (permission authority, managed
// state, plugins, events, page commands) is written once on top of this; a backend only knows
// its toolkit. Unless said otherwise every call is made on the main thread, and every callback
// into the framework is made there too.

namespace nrv::framework {

// The page bridge. Before any script of a document runs, the backend gives its main frame one
// function, window.__NRV_IPC__(text), that carries the text to on_page_message together with
// who sent it; only the backend can tell which view, frame and document called. The framework's
// own first initialization script builds everything else on it, and answers (replies and
// events) go back as scripts the framework runs through evaluate_in_document, only ever in the
// document that called: callback ids are small numbers that any later page of the window can
// set up too.
//
// Built-in files: the backend serves kLocalScheme URLs (host kLocalHost) with what
// BackendObserver::serve_builtin_file answers, sending content_security_policy as the page's
// Content-Security-Policy header.

// A message from a page's bridge: the text the page's script posted and who posted it.
struct PageMessage {
  std::string text;       // JSON: {"cmd", "callback", "error", "payload"}
  std::string frame_url;  // the calling frame's address at the time of the call
  bool main_frame = true;
  // Which document of the main frame called: an identity the backend gives each document, which
  // no page script can read. Answers name it.
  std::string document;
};

// Where a download's events go, from its request to its end. The backend keeps it with the
// download for as long as that runs, which may be after the window that started it is gone.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  // False cancels the download; the handler may change a Requested event's destination.
  virtual bool on_download(DownloadEvent& event) = 0;
};

// How a backend reports what happens in a window and its web view.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  // A top-level navigation of the main frame is about to start (a server's redirect included);
  // false cancels it. The window's first page, which it was built at, is not reported.
  virtual bool on_navigation(const std::string& url) = 0;
  // The page asks for a new window: a window to complete the request in, or null to deny it.
  // The answered window was built with the request's features (WindowSpec::opener).
  virtual class NativeWindow* on_new_window(const NewWindowRequest& request) = 0;
  // Started once on_navigation let a load through (the first page too, which it is not asked
  // about), and again for each address a server sends the load on to; Finished when it is done.
  virtual void on_page_load(const std::string& url, PageLoadEvent event, LoadCause cause) = 0;
  // The main frame's new document replaced the one before: the old page's listeners went with
  // it. A load that never gets here (refused, moved elsewhere, a download) leaves the page as it
  // was.
  virtual void on_document_replaced() = 0;
  // A download starts in the web view: where its events go (even after Destroyed), or null to
  // cancel it.
  virtual std::shared_ptr<DownloadObserver> on_download_started() = 0;
  virtual bool on_permission_request(PermissionKind kind) = 0;
  // After Destroyed no further call is made for this window (a download's own observer aside).
  // The framework never releases a NativeWindow from inside one of these calls.
  virtual void on_window_event(const WindowEvent& event) = 0;
  virtual void on_page_message(const PageMessage& message) = 0;
};

// A platform window holding one web view. Once the window is destroyed every operation fails
// with "window destroyed" and does nothing (cookies_for_url answers so at once): that test is
// made here, so a backend implements each operation (its *_impl) for a live window only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Whether the platform window is gone.
  virtual bool destroyed() const noexcept = 0;

  std::expected<std::string, std::string> url();
  std::expected<void, std::string> navigate(const std::string& url);
  std::expected<void, std::string> reload();
  std::expected<void, std::string> show();
  std::expected<void, std::string> hide();
  std::expected<void, std::string> minimize();
  std::expected<void, std::string> unminimize();
  std::expected<void, std::string> maximize();
  std::expected<void, std::string> unmaximize();
  std::expected<void, std::string> set_focus();
  // As if the person closed it: CloseRequested, then (unless prevented) Destroyed.
  std::expected<void, std::string> close();
  std::expected<void, std::string> destroy();
  std::expected<bool, std::string> is_visible();
  std::expected<bool, std::string> is_minimized();
  std::expected<bool, std::string> is_maximized();
  std::expected<bool, std::string> is_fullscreen();
  std::expected<bool, std::string> is_decorated();
  std::expected<void, std::string> set_fullscreen(bool on);
  std::expected<void, std::string> set_decorations(bool on);
  std::expected<PhysicalPosition, std::string> outer_position();
  std::expected<PhysicalSize, std::string> outer_size();
  std::expected<PhysicalSize, std::string> inner_size();
  std::expected<double, std::string> scale_factor();
  std::expected<void, std::string> set_position(const Position& position);
  std::expected<void, std::string> set_size(const Size& size);
  std::expected<void, std::string> set_ignore_cursor_events(bool on);
  std::expected<void, std::string> set_shape(const std::optional<Shape>& shape);
  std::expected<void, std::string> set_input_shape(const std::optional<Shape>& shape);
  std::expected<void, std::string> set_always_on_top(bool on);
  std::expected<void, std::string> set_background_color(Rgba colour);
  std::expected<void, std::string> start_dragging();
  // Runs a script in the main frame if it still shows the document named (a PageMessage's
  // document), and otherwise drops it: how the framework answers pages. The check is made where
  // the script would run, so a page that replaces that document meanwhile never gets it.
  std::expected<void, std::string> evaluate_in_document(const std::string& document,
                                                        const std::string& script);
  // Asks the web view's cookie store; the answer may come later, on the main thread.
  void cookies_for_url(const std::string& url,
                       std::function<void(std::expected<std::vector<Cookie>, std::string>)> done);

 protected:
  virtual std::expected<std::string, std::string> url_impl() = 0;
  virtual std::expected<void, std::string> navigate_impl(const std::string& url) = 0;
  virtual std::expected<void, std::string> reload_impl() = 0;
  virtual std::expected<void, std::string> show_impl() = 0;
  virtual std::expected<void, std::string> hide_impl() = 0;
  virtual std::expected<void, std::string> minimize_impl() = 0;
  virtual std::expected<void, std::string> unminimize_impl() = 0;
  virtual std::expected<void, std::string> maximize_impl() = 0;
  virtual std::expected<void, std::string> unmaximize_impl() = 0;
  virtual std::expected<void, std::string> set_focus_impl() = 0;
  virtual std::expected<void, std::string> close_impl() = 0;
  virtual std::expected<void, std::string> destroy_impl() = 0;
  virtual std::expected<bool, std::string> is_visible_impl() = 0;
  virtual std::expected<bool, std::string> is_minimized_impl() = 0;
  virtual std::expected<bool, std::string> is_maximized_impl() = 0;
  virtual std::expected<bool, std::string> is_fullscreen_impl() = 0;
  virtual std::expected<bool, std::string> is_decorated_impl() = 0;
  virtual std::expected<void, std::string> set_fullscreen_impl(bool on) = 0;
  virtual std::expected<void, std::string> set_decorations_impl(bool on) = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position_impl() = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size_impl() = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size_impl() = 0;
  virtual std::expected<double, std::string> scale_factor_impl() = 0;
  virtual std::expected<void, std::string> set_position_impl(const Position& position) = 0;
  virtual std::expected<void, std::string> set_size_impl(const Size& size) = 0;
  virtual std::expected<void, std::string> set_ignore_cursor_events_impl(bool on) = 0;
  virtual std::expected<void, std::string> set_shape_impl(const std::optional<Shape>& shape) = 0;
  virtual std::expected<void, std::string> set_input_shape_impl(
      const std::optional<Shape>& shape) = 0;
  virtual std::expected<void, std::string> set_always_on_top_impl(bool on) = 0;
  virtual std::expected<void, std::string> set_background_color_impl(Rgba colour) = 0;
  virtual std::expected<void, std::string> start_dragging_impl() = 0;
  virtual std::expected<void, std::string> evaluate_in_document_impl(const std::string& document,
                                                                     const std::string& script) = 0;
  virtual void cookies_for_url_impl(
      const std::string& url,
      std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) = 0;

 private:
  // The operation, when the window is still there.
  template <class Operation>
  auto unless_destroyed(Operation operation) -> decltype(operation());
};

class TrayObserver {
 public:
  virtual ~TrayObserver() = default;
  virtual void on_tray_event(const TrayIconEvent& event) = 0;
};

class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual std::expected<void, std::string> set_menu(const std::optional<Menu>& menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::optional<std::string>& text) = 0;
  virtual std::expected<void, std::string> set_icon(const std::optional<RgbaImage>& image) = 0;
};

// How a backend reaches the framework for things that belong to no window.
class BackendObserver {
 public:
  virtual ~BackendObserver() = default;
  // A click on a custom or check item of the application menu or of a tray menu.
  virtual void on_menu_event(const std::string& id) = 0;
  // The process was asked to end (SIGTERM, as a session's logout sends, SIGINT or SIGHUP), on
  // the main thread while the loop runs.
  virtual void on_end_requested() = 0;
  // A request for a built-in file on the local origin (path with any query): the answer, or
  // nothing for a 404. May be called on any thread.
  virtual std::optional<LocalResponse> serve_builtin_file(std::string_view path) = 0;
};

// Whether this process is the one that runs, or handed over to the one already running.
// Secondary: another process runs and has this one's arguments. Unreached: another process holds
// the lock but could not be handed them.
enum class InstanceRole { Primary, Secondary, Unreached };

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once, before anything else.
  virtual void attach(BackendObserver& observer) = 0;

  // --- process ---
  virtual std::vector<std::string> process_arguments() = 0;  // program path first
  virtual std::filesystem::path working_folder() = 0;
  virtual std::filesystem::path executable_path() = 0;
  // Ends this process and starts the program again with the same arguments; no return.
  virtual void restart_process() = 0;
  // Ends this process and starts the program at `program` with the same arguments; no return.
  virtual void restart_program(const std::filesystem::path& program) = 0;

  // --- the event loop; post and is_main_thread are safe from any thread ---
  virtual bool is_main_thread() const = 0;
  virtual bool post(std::function<void()> task) = 0;
  // Runs on the calling thread (which becomes the main thread): on_ready first, then every
  // event, until quit_loop. Returns quit_loop's code.
  virtual int run_loop(std::function<void()> on_ready) = 0;
  virtual void quit_loop(int code) = 0;

  // --- windows ---
  // The owner is the window named by spec.owner, when there is one.
  virtual std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(
      const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) = 0;

  // --- menus and tray ---
  virtual std::expected<void, std::string> set_app_menu(const Menu& menu) = 0;
  virtual std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TraySpec& spec, TrayObserver& observer) = 0;

  // --- monitors (physical pixels) ---
  virtual std::expected<PhysicalPosition, std::string> cursor_position() = 0;
  virtual std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x,
                                                                                double y) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  virtual std::expected<std::vector<Monitor>, std::string> available_monitors() = 0;

  // --- plugin services ---
  // Becomes the one instance for this identifier, or hands the arguments and working folder
  // to the running one (Secondary, or Unreached when it could not; the caller then ends with
  // code 0 either way). The
  // primary's on_second_launch is later called on the main thread for each hand-over.
  virtual InstanceRole claim_single_instance(
      const std::string& identifier, const std::vector<std::string>& arguments,
      const std::filesystem::path& working_folder,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch) = 0;
  // Makes this program the current user's handler of a link scheme.
  virtual std::expected<void, std::string> register_link_scheme(const std::string& scheme) = 0;
  // Opens an address with the system's default handler for its scheme.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file selected in its folder in the system's file manager.
  virtual std::expected<void, std::string> reveal_item_in_dir(
      const std::filesystem::path& path) = 0;
  // Shows the dialog without waiting; answer(true) only for the confirming button.
  virtual void show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                                   std::function<void(bool)> answer) = 0;
  // Shows the dialog with `buttons` (labels, in this order) in place of its button set, without
  // waiting; answer gets the pressed button's index, or none when it was closed without one.
  virtual void show_choice_dialog(const MessageDialog& dialog,
                                  const std::vector<std::string>& buttons, NativeWindow* parent,
                                  std::function<void(DialogChoice)> answer) = 0;
  virtual std::expected<void, std::string> show_notification(const Notification& notification) = 0;
  // The handler gets true on a key press and false on its release.
  virtual std::expected<void, std::string> register_global_shortcut(
      const Accelerator& accelerator, std::function<void(bool pressed)> handler) = 0;
  virtual std::expected<bool, std::string> autostart_enabled(const std::string& app_name) = 0;
  virtual std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                                         const std::vector<std::string>& args) = 0;
};

}  // namespace nrv::framework
