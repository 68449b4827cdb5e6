#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/framework/backend.hpp"

// An in-memory backend for tests: deterministic, no display, every call recorded. Tests play
// what a person and the pages would do (navigations, page loads, new-window requests,
// downloads, page calls, window events, menu clicks, shortcuts, second launches) and read what
// the application did.

namespace nrv::framework {

class FakeBackend;

// A reply that reached a page.
struct PageReply {
  bool ok = false;
  nrv::Json value;    // ok
  std::string error;  // not ok
};

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(FakeBackend& backend, WindowSpec spec, WindowObserver& observer);
  ~FakeWindow() override;
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;

  const WindowSpec& spec() const noexcept { return spec_; }
  const std::string& label() const noexcept { return spec_.label; }
  bool destroyed() const noexcept override { return destroyed_; }

  // --- what the window is like now ---
  std::string current_url;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool focused = false;
  bool ignore_cursor_events = false;
  // The shapes set last (nothing: the whole window), in logical pixels.
  std::optional<Shape> shape;
  std::optional<Shape> input_shape;
  bool always_on_top = false;            // as built, then as set
  std::optional<Rgba> background_color;  // as built, then as set
  PhysicalPosition position;
  PhysicalSize inner;
  double scale = 1.0;
  std::vector<Cookie> cookies;
  // Operations that fail from now on, by name ("show", "navigate", "url", …).
  std::set<std::string> failing;
  // The server's redirects: a load of a key goes on to its value (followed up to
  // kMaxRedirects times, by navigate and play_navigation alike).
  std::map<std::string, std::string> redirects;
  static constexpr int kMaxRedirects = 20;
  // Loads started from inside the handlers of another load, deeper than this, are not played:
  // a handler that keeps sending the window on ends instead of overflowing the stack.
  static constexpr int kMaxNestedLoads = 32;

  // Every script run in the page, in order, whichever document it ran in.
  const std::vector<std::string>& scripts() const noexcept { return scripts_; }
  // Scripts for a document the window no longer showed, which therefore did not run.
  const std::vector<std::string>& dropped_scripts() const noexcept { return dropped_scripts_; }
  // The identity of the document the window shows; each load that arrives makes a new one.
  const std::string& document() const noexcept { return document_; }

  // --- playing what the page and the person do ---
  // A navigation of the main frame, played as a web view plays it: the address (and each one
  // the server's redirects send the load on to) is put to the navigation handler and, when let
  // through, reported Started. The load ends at a refused address, or when a handler sent the
  // window elsewhere meanwhile; otherwise the last address's document (a new one) replaces the one
  // before, then Finished. Returns whether the handler let every address through. `cause` says
  // who started it (the application's own navigations are Automatic).
  bool play_navigation(const std::string& url, LoadCause cause = LoadCause::Automatic);
  // One page-load event alone: Started sets the current address; the document stays, as only a
  // load that arrives replaces it.
  void play_page_load(const std::string& url, PageLoadEvent event,
                      LoadCause cause = LoadCause::Automatic);
  // window.open() or a link with a new-window target: the window answered, or null.
  FakeWindow* play_new_window(const NewWindowRequest& request);
  // A download starts in the window: where its events are played (null: refused). It may be
  // played on after the window is gone.
  std::shared_ptr<DownloadObserver> play_download_start();
  // A download's one event, started and played at once.
  bool play_download(DownloadEvent& event);
  bool play_permission_request(PermissionKind kind);
  void play_window_event(const WindowEvent& event);
  // Moves the window as the person would: Moved with the new position.
  void play_move(PhysicalPosition to);
  // The person closes the window: CloseRequested, then Destroyed.
  void play_close();
  // The page calls a command through the bridge, from the main frame's current document at its
  // current address (or from frame_url); the reply, when it came before this returns.
  std::optional<PageReply> invoke(const std::string& command, const nrv::Json& args,
                                  std::optional<std::string> frame_url = std::nullopt,
                                  bool main_frame = true);
  // The page posts this text through the bridge just as it is, as a broken or hostile page
  // might; its reply, if any, is found by the text's callback number with reply_for.
  void play_page_message(const std::string& text, bool main_frame = true);
  // A reply that reached the page later, by the call's number (see last_call_id).
  std::optional<PageReply> reply_for(std::uint64_t call_id) const;
  std::uint64_t last_call_id() const noexcept { return next_call_id_ - 2; }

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

  std::expected<void, std::string> act(const char* operation);
  void note(const std::string& call);
  void gone();
  // Plays a main-frame load (see play_navigation).
  bool load(const std::string& url, LoadCause cause);
  void new_document();

  FakeBackend& backend_;
  WindowSpec spec_;
  WindowObserver* observer_;
  bool destroyed_ = false;
  std::vector<std::string> scripts_;
  std::vector<std::string> dropped_scripts_;
  std::uint64_t documents_ = 1;
  std::string document_ = "document-1";
  std::uint64_t next_call_id_ = 1;
  // Counts the loads begun: a load whose number is no longer the newest was left for another.
  std::uint64_t loads_ = 0;
  int nested_loads_ = 0;
};

class FakeTray final : public NativeTray {
 public:
  FakeTray(FakeBackend& backend, TraySpec spec, TrayObserver& observer);
  ~FakeTray() override;
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;
  const TraySpec& spec() const noexcept { return spec_; }
  std::optional<Menu> menu;
  std::optional<std::string> tooltip;
  std::optional<RgbaImage> icon;
  std::set<std::string> failing;

  void play_event(const TrayIconEvent& event);

  std::expected<void, std::string> set_menu(const std::optional<Menu>& menu) override;
  std::expected<void, std::string> set_tooltip(const std::optional<std::string>& text) override;
  std::expected<void, std::string> set_icon(const std::optional<RgbaImage>& image) override;

 private:
  FakeBackend& backend_;
  TraySpec spec_;
  TrayObserver* observer_;
};

struct FakeDialog {
  MessageDialog dialog;
  std::optional<std::string> parent_label;
  // Set for a yes/no dialog: the test answers through it.
  std::function<void(bool)> answer;
  // Set for a dialog with its own buttons: their labels, and the test answers with an index (or
  // none for a closed dialog) through `choose`.
  std::vector<std::string> buttons;
  std::function<void(DialogChoice)> choose;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend();

  // --- what the application did ---
  // Every call into the backend, as short texts ("create_window main", "post", …).
  std::vector<std::string> calls() const;
  void note(std::string call);

  // --- settings for the next calls ---
  std::vector<std::string> arguments{"/usr/bin/norvessa"};
  std::filesystem::path cwd = "/";
  std::filesystem::path executable = "/usr/lib/norvessa/norvessa";
  // Window labels whose building fails, with the error.
  std::map<std::string, std::string> failing_windows;
  std::optional<std::string> failing_tray;
  std::optional<std::string> failing_menu;
  // Another process runs already: claim_single_instance hands over.
  bool another_instance_running = false;
  std::optional<std::string> failing_link_scheme;
  std::optional<std::string> failing_open;
  std::optional<std::string> failing_notification;
  // Accelerators (as parsed) that another program holds.
  std::vector<Accelerator> taken_shortcuts;
  std::optional<std::string> failing_cursor;
  PhysicalPosition cursor;
  std::vector<Monitor> monitors;  // the first is the primary
  bool autostart = false;

  // --- what the application asked for ---
  std::optional<Menu> app_menu;
  std::vector<std::string> registered_schemes;
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> revealed;
  std::vector<FakeDialog> dialogs;
  std::vector<Notification> notifications;
  // Registered shortcuts by accelerator_text of their key combination.
  std::map<std::string, std::function<void(bool)>> shortcuts;
  std::vector<std::vector<std::string>> handed_over;  // arguments a second launch handed over
  int restarts = 0;
  std::vector<std::filesystem::path> restarted_programs;  // restart_program's programs
  std::optional<int> quit_code;

  // --- windows and trays ---
  FakeWindow* window(const std::string& label) const;  // the open window, or null
  // The labels of released windows in order, those released on a thread other than the main one
  // marked " (off the main thread)": the real toolkit aborts when that happens.
  std::vector<std::string> released_windows() const;
  std::vector<FakeWindow*> open_windows() const;
  FakeTray* tray(const std::string& id) const;

  // --- the loop ---
  // Runs queued tasks (and the tasks they queue) on this thread; returns how many ran.
  std::size_t pump();
  // Called on the posting thread after each task is queued, before post returns: a test can hold
  // the poster there until the main thread has run the task.
  std::function<void()> after_post;
  // Steps run_loop plays after the ready callback, each followed by pump(), until the loop
  // quits. A loop with nothing left to play ends with kIdle.
  static constexpr int kIdle = -1;
  void then(std::function<void()> step);
  bool loop_running() const noexcept { return running_; }

  // --- playing ---
  void play_menu_event(const std::string& id);
  // The process is asked to end, as a SIGTERM does.
  void play_end_request();
  void play_second_launch(std::vector<std::string> arguments, std::filesystem::path cwd);
  // A press or release of a registered shortcut, named by its text as the application
  // registered it; false when no such shortcut is registered.
  bool play_shortcut(const std::string& shortcut, bool pressed);
  std::optional<LocalResponse> request_builtin_file(std::string_view path);

  // --- Backend ---
  void attach(BackendObserver& observer) override;
  std::vector<std::string> process_arguments() override;
  std::filesystem::path working_folder() override;
  std::filesystem::path executable_path() override;
  void restart_process() override;
  void restart_program(const std::filesystem::path& program) override;
  bool is_main_thread() const override;
  bool post(std::function<void()> task) override;
  int run_loop(std::function<void()> on_ready) override;
  void quit_loop(int code) override;
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(
      const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) override;
  std::expected<void, std::string> set_app_menu(const Menu& menu) override;
  std::expected<std::unique_ptr<NativeTray>, std::string> create_tray(
      const TraySpec& spec, TrayObserver& observer) override;
  std::expected<PhysicalPosition, std::string> cursor_position() override;
  std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x,
                                                                        double y) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() override;
  InstanceRole claim_single_instance(
      const std::string& identifier, const std::vector<std::string>& arguments,
      const std::filesystem::path& working_folder,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch)
      override;
  std::expected<void, std::string> register_link_scheme(const std::string& scheme) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;
  void show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                           std::function<void(bool)> answer) override;
  void show_choice_dialog(const MessageDialog& dialog, const std::vector<std::string>& buttons,
                          NativeWindow* parent, std::function<void(DialogChoice)> answer) override;
  std::expected<void, std::string> show_notification(const Notification& notification) override;
  std::expected<void, std::string> register_global_shortcut(
      const Accelerator& accelerator, std::function<void(bool pressed)> handler) override;
  std::expected<bool, std::string> autostart_enabled(const std::string& app_name) override;
  std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                                 const std::vector<std::string>& args) override;

 private:
  friend class FakeWindow;
  friend class FakeTray;
  void window_gone(FakeWindow* window);
  void window_released(FakeWindow* window);
  void tray_gone(FakeTray* tray);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> steps_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool ended_ = false;
  BackendObserver* observer_ = nullptr;
  std::vector<FakeWindow*> windows_;  // open ones, in creation order
  std::vector<std::string> released_;
  std::vector<FakeTray*> trays_;
  std::function<void(std::vector<std::string>, std::filesystem::path)> second_launch_;
};

}  // namespace nrv::framework
