#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/geometry.hpp"
#include "nrv/framework/menu.hpp"
#include "nrv/framework/permissions.hpp"
#include "nrv/framework/tray.hpp"
#include "nrv/framework/window.hpp"

namespace nrv::framework {

class Backend;
class Plugin;
namespace detail {
class Runtime;
struct CommandState;
}  // namespace detail

class RunEvent {
 public:
  enum class Kind {
    Ready,          // the loop runs; the set-up hook has just run
    ExitRequested,  // the last window closed (no code) or App::exit was called (a code)
    Exit,           // the loop has ended; the process ends with code()
    // The process was asked to end by a signal (SIGTERM, SIGINT, SIGHUP). hold() takes the end
    // over (the handler then exits the application itself); else it exits with code 0.
    EndRequested,
  };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  Kind kind() const noexcept { return kind_; }
  std::optional<int> code() const noexcept { return code_; }
  // ExitRequested: keep the application running. EndRequested: the handler ends it itself.
  void hold() const noexcept { held_ = true; }
  bool held() const noexcept { return held_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  mutable bool held_ = false;
};

struct FrameworkEvent {
  std::string name;
  nrv::Json payload;
};

using EventId = std::uint64_t;
using EventHandler = std::function<void(const FrameworkEvent& event)>;
using MenuEventHandler = std::function<void(const App& app, const MenuEvent& event)>;
using RunEventHandler = std::function<void(const App& app, const RunEvent& event)>;

// A page's call of an application command, after the permission authority let it through.
// Copies share one reply: the first reply reaches the page, later ones are dropped, and when
// every copy is gone without a reply the page's promise stays pending.
class PageCommand {
 public:
  const std::string& name() const noexcept;
  const nrv::Json& arguments() const noexcept;  // the JSON object the page passed
  const std::string& window_label() const noexcept;
  const std::string& webview_label() const noexcept;
  // The calling page's address when it made the call.
  const std::string& page_url() const noexcept;
  // The calling window, while it exists.
  std::optional<WebviewWindow> webview() const;
  const App& app() const noexcept;

  void resolve(const nrv::Json& value) const;
  // Resolves with a value written as JSON text, which the page gets as written (its keys in its
  // own order). Text that is not JSON is refused and nothing is sent.
  std::expected<void, std::string> resolve_json_text(std::string_view text) const;
  void reject(std::string error) const;

  // The framework's text for an argument that is missing or of the wrong kind.
  std::string invalid_argument(std::string_view key, std::string_view reason) const;

 private:
  friend class detail::Runtime;
  explicit PageCommand(std::shared_ptr<detail::CommandState> state);
  std::shared_ptr<detail::CommandState> state_;
};

// True when the handler knows the command and has taken charge of its reply; false makes the
// framework answer that the command does not exist.
using InvokeHandler = std::function<bool(const PageCommand& command)>;

class App;

// A handle that does not keep the application alive, for whatever the application itself owns
// (plugins, callbacks handed to the backend).
class WeakApp {
 public:
  WeakApp() = default;
  std::optional<App> lock() const;

 private:
  friend class App;
  std::weak_ptr<detail::Runtime> runtime_;
};

// The handle on the running application; cheap to copy, valid from any thread.
class App {
 public:
  // --- the event loop ---
  bool on_main_thread() const;
  // Queues a task for the main thread; false once the loop has ended.
  bool post(std::function<void()> task) const;
  // Runs the work on the main thread and waits for its result; runs it at once when called on
  // the main thread, so the main thread never waits on itself.
  template <class F>
  auto run_on_main(F&& work) const -> std::expected<std::invoke_result_t<F>, std::string>;

  // Ends the event loop with this code, unless the run-event handler holds the exit.
  void exit(int code) const;
  // Ends this process and starts the program again with the same arguments.
  void restart() const;
  // The same, starting the program at this path (an updated program that was put in place of
  // the running one).
  void restart_into(const std::filesystem::path& program) const;

  // --- managed state: one value per type ---
  // False, keeping the first value, when a value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  // A missing value is a broken invariant: the process ends naming the type.
  template <class T>
  std::shared_ptr<T> state() const {
    auto value = try_state<T>();
    if (!value) {
      missing_state(typeid(T));
    }
    return value;
  }

  // --- configuration and folders ---
  const AppContext& context() const noexcept;
  PermissionAuthority& permissions() const noexcept;
  // The program's own arguments, program path first.
  const std::vector<std::string>& arguments() const noexcept;
  std::expected<std::filesystem::path, std::string> config_folder() const;    // settings
  std::expected<std::filesystem::path, std::string> data_folder() const;      // data
  std::expected<std::filesystem::path, std::string> log_folder() const;       // logs
  std::expected<std::filesystem::path, std::string> resource_folder() const;  // beside the program

  // --- windows ---
  // Main thread only: window handlers expect to run before their window is visible.
  std::expected<WebviewWindow, std::string> build_window(WindowBuilder builder) const;
  std::optional<WebviewWindow> webview_window(std::string_view label) const;
  std::map<std::string, WebviewWindow> webview_windows() const;

  // --- events ---
  // To the page listeners of every window and to the application's listeners.
  void emit(const std::string& event, const nrv::Json& payload) const;
  // To the page listeners of the window with that label.
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const nrv::Json& payload) const;
  // To every window's page listeners a payload written as JSON text, which they get as written
  // (its keys in its own order); application listeners get its value. Text that is not JSON is
  // refused and nothing is sent.
  std::expected<void, std::string> emit_json_text(const std::string& event,
                                                  std::string_view text) const;
  // Application listeners run on the thread that emits.
  EventId listen_any(std::string event, EventHandler handler) const;
  void unlisten(EventId id) const;

  // --- menus and tray ---
  std::expected<void, std::string> set_menu(Menu menu) const;
  // Every registered handler gets the events of the application menu and of tray menus.
  void on_menu_event(MenuEventHandler handler) const;
  std::expected<TrayIcon, std::string> add_tray_icon(TrayIconBuilder builder) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // --- monitors (physical pixels) ---
  std::expected<PhysicalPosition, std::string> cursor_position() const;
  std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x, double y) const;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const;

  WeakApp downgrade() const {
    WeakApp weak;
    weak.runtime_ = runtime_;
    return weak;
  }

  friend bool operator==(const App& a, const App& b) noexcept { return a.runtime_ == b.runtime_; }

 private:
  friend class detail::Runtime;
  friend class AppBuilder;
  friend class Application;
  friend class PageCommand;
  friend class WeakApp;
  friend std::shared_ptr<detail::Runtime> runtime_of(const App& app);
  explicit App(std::shared_ptr<detail::Runtime> runtime);

  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const std::type_info& type);

  std::shared_ptr<detail::Runtime> runtime_;
};

inline std::optional<App> WeakApp::lock() const {
  auto runtime = runtime_.lock();
  if (!runtime) {
    return std::nullopt;
  }
  return App(std::move(runtime));
}

// The core behind a handle, for the framework's own plugins.
std::shared_ptr<detail::Runtime> runtime_of(const App& app);

template <class F>
auto App::run_on_main(F&& work) const -> std::expected<std::invoke_result_t<F>, std::string> {
  using Result = std::invoke_result_t<F>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<Result>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  const bool posted = post([promise, work = std::forward<F>(work)]() mutable {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  if (!posted) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  try {
    if constexpr (std::is_void_v<Result>) {
      answer.get();
      return {};
    } else {
      return answer.get();
    }
  } catch (const std::future_error&) {
    // The loop ended with the task still queued and dropped it.
    return std::unexpected(std::string("the event loop has ended"));
  }
}

// Runs once, on the main thread, when the loop is ready and before any window exists. An error
// ends the process ("Failed to setup app: …").
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// Why the application could not be built.
struct BuildFailure {
  std::string message;
  // Set when a plugin ended the start on purpose (a second launch that handed over): the
  // process ends with this code, and that is no error.
  std::optional<int> exit_code;
};

// The built application before its loop runs.
class Application {
 public:
  const App& handle() const noexcept { return app_; }
  // Runs the event loop on this (the main) thread until it ends, with the handler for every run
  // event. The result is the exit code, or the failure of the set-up hook.
  std::expected<int, std::string> run(RunEventHandler handler) &&;

 private:
  friend class AppBuilder;
  explicit Application(App app) : app_(std::move(app)) {}
  App app_;
};

class AppBuilder {
 public:
  explicit AppBuilder(std::shared_ptr<Backend> backend);
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Plugins start in the order registered.
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);

  const std::vector<std::shared_ptr<Plugin>>& plugins() const noexcept;
  bool has_invoke_handler() const noexcept;
  bool has_setup() const noexcept;

  // Takes the context for the life of the process and starts the plugins in order.
  std::expected<Application, BuildFailure> build(AppContext context) &&;

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
};

}  // namespace nrv::framework
