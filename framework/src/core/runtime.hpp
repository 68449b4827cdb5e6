#pragma once

// The portable core behind App: the registry of windows and trays, managed state, listeners,
// page calls and the loop's life. Private to the framework.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "nrv/framework/app.hpp"
#include "nrv/framework/backend.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework::detail {

class Runtime;

struct WindowRecord final : WindowObserver {
  ~WindowRecord() override;

  std::weak_ptr<Runtime> runtime;
  std::string label;
  std::unique_ptr<NativeWindow> native;  // kept until the record goes, even after Destroyed
  std::atomic<bool> destroyed{false};

  NavigationHandler navigation;
  PageLoadHandler page_load;
  NewWindowHandler new_window;
  DownloadHandler download;
  PermissionRequestHandler permission_request;

  std::mutex handlers_mutex;
  std::vector<WindowEventHandler> event_handlers;

  bool on_navigation(const std::string& url) override;
  NativeWindow* on_new_window(const NewWindowRequest& request) override;
  void on_page_load(const std::string& url, PageLoadEvent event, LoadCause cause) override;
  void on_document_replaced() override;
  std::shared_ptr<DownloadObserver> on_download_started() override;
  bool on_permission_request(PermissionKind kind) override;
  void on_window_event(const WindowEvent& event) override;
  void on_page_message(const PageMessage& message) override;
};

// A download started in a window: handled by that window's download handler until its end, even
// once the window is gone (the handler then gets a handle whose operations fail). It holds the
// window's record as any handle does, so a closed platform window is released only after the
// download's last event.
struct DownloadRecord final : DownloadObserver {
  explicit DownloadRecord(std::shared_ptr<WindowRecord> started_in)
      : window(std::move(started_in)) {}
  bool on_download(DownloadEvent& event) override;

  const std::shared_ptr<WindowRecord> window;
};

struct TrayRecord final : TrayObserver {
  std::weak_ptr<Runtime> runtime;
  std::string id;
  std::unique_ptr<NativeTray> native;
  TrayIconEventHandler handler;

  void on_tray_event(const TrayIconEvent& event) override;
};

struct CommandState {
  App app;
  std::string name;
  nrv::Json arguments;
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  std::string document;  // the calling document, the only one its answer may reach
  std::weak_ptr<WindowRecord> window;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  std::atomic<bool> replied{false};

  explicit CommandState(App handle) : app(std::move(handle)) {}
};

// A page listener: registered by the page of one window through "plugin:event|listen".
struct PageListener {
  std::string window_label;
  std::string document;  // the document that listens, the only one its events may reach
  std::string event;
  std::optional<std::string> target_label;  // absent: any target
  std::uint64_t handler = 0;                // the page's callback id
  EventId id = 0;
};

class Runtime final : public BackendObserver, public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(std::shared_ptr<Backend> backend, AppContext context, InvokeHandler invoke_handler,
          SetupHook setup, std::vector<std::shared_ptr<Plugin>> plugins);

  App handle() { return App(shared_from_this()); }
  static WebviewWindow make_window(std::shared_ptr<WindowRecord> record) {
    return WebviewWindow(std::move(record));
  }
  static TrayIcon make_tray(std::shared_ptr<TrayRecord> record) {
    return TrayIcon(std::move(record));
  }

  // Runs the work on the main thread and waits for it (at once when already there).
  template <class F>
  auto on_main(F&& work) {
    return handle().run_on_main(std::forward<F>(work));
  }

  std::expected<void, BuildFailure> start_plugins();
  std::expected<int, std::string> run(RunEventHandler handler);
  void request_exit(std::optional<int> code);
  // Starts `program`, or this program when there is none.
  void restart(std::optional<std::filesystem::path> program = std::nullopt);

  std::expected<WebviewWindow, std::string> build_window(WindowBuilder builder);
  std::shared_ptr<WindowRecord> find_window(std::string_view label) const;
  std::map<std::string, WebviewWindow> windows() const;

  void emit(const std::string& event, const nrv::Json& payload);
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const nrv::Json& payload);
  // The same with the payload as JSON text, which reaches pages as written (key order kept).
  std::expected<void, std::string> emit_json_text(const std::string& event, std::string_view text);
  std::expected<void, std::string> emit_json_text_to(const std::string& label,
                                                     const std::string& event,
                                                     std::string_view text);
  EventId listen_any(std::string event, EventHandler handler);
  void unlisten(EventId id);

  std::expected<TrayIcon, std::string> add_tray(TrayIconBuilder builder);
  std::shared_ptr<TrayRecord> find_tray(std::string_view id) const;

  // Window callbacks, on the main thread.
  void window_event(WindowRecord& record, const WindowEvent& event);
  void page_load(WindowRecord& record, const std::string& url, PageLoadEvent event,
                 LoadCause cause);
  void document_replaced(WindowRecord& record);
  void page_message(WindowRecord& record, const PageMessage& message);
  void reply(CommandState& command, bool ok, const nrv::Json& value);
  // A success whose value is JSON text checked before; it reaches the page as written.
  void reply_text(CommandState& command, std::string_view json_text);
  void send_reply(CommandState& command, std::string script);

  // BackendObserver
  void on_menu_event(const std::string& id) override;
  void on_end_requested() override;
  std::optional<LocalResponse> serve_builtin_file(std::string_view path) override;

  const std::shared_ptr<Backend> backend;
  const AppContext context;
  PermissionAuthority authority;
  const std::vector<std::string> arguments;
  const std::filesystem::path working_folder;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex menu_mutex;
  std::vector<MenuEventHandler> menu_handlers;

 private:
  // An event's payload as application listeners get it, and as pages get it: ASCII-only JSON
  // text.
  struct EventPayload {
    nrv::Json value;
    std::string text;
  };
  static EventPayload payload_of(const nrv::Json& value);
  static std::expected<EventPayload, std::string> payload_of_text(std::string_view text);
  void emit_payload(const std::string& event, const EventPayload& payload);
  std::expected<void, std::string> emit_payload_to(const std::string& label,
                                                   const std::string& event,
                                                   const EventPayload& payload);
  void deliver_to_page(const std::shared_ptr<WindowRecord>& window, const PageListener& listener,
                       const std::string& event, const std::string& payload_text);
  bool framework_command(WindowRecord& record, const std::shared_ptr<CommandState>& command);
  // The tray icons go with the loop: what they keep on disk goes with them, since the process
  // ends without tearing down what it holds.
  void remove_trays();

  const InvokeHandler invoke_handler_;
  const SetupHook setup_;
  const std::vector<std::shared_ptr<Plugin>> plugins_;
  RunEventHandler run_handler_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowRecord>> windows_;
  std::vector<std::shared_ptr<WindowRecord>> departed_;
  mutable std::mutex trays_mutex_;
  std::map<std::string, std::shared_ptr<TrayRecord>> trays_;

  std::mutex listeners_mutex_;
  std::map<EventId, std::pair<std::string, EventHandler>> app_listeners_;
  std::vector<PageListener> page_listeners_;
  EventId next_event_id_ = 1;

  std::optional<std::string> setup_error_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> exiting_{false};
};

// How the framework answers a page: the bridge's callback with a JSON value.
std::string callback_script(std::uint64_t callback, const nrv::Json& value);

// JSON text with every character beyond ASCII written as a \u escape, so that it is a valid
// script literal whatever it holds; the text must be valid JSON.
std::string ascii_json_text(std::string_view json_text);

// The framework's texts for pages.
std::string command_not_found(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

// The scripts every web view gets first: the bridge and drag regions.
const std::string& bridge_script();

}  // namespace nrv::framework::detail
