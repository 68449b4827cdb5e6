/*
 * Runtime is the shared core behind the App, WebviewWindow, TrayIcon and PageCommand handles: it
 * owns window and tray records by label, application and page event listeners, managed state and
 * the plugins. The backend reports through WindowRecord and TrayRecord, which hold the Runtime
 * weakly and forward to it; the Runtime's window handlers first check that the record is still the
 * one registered under its label. A page message becomes a CommandState, passes the frame and
 * permission checks, and is answered by a built-in command or the invoke handler with a
 * runCallback script run in the sending document on the main thread. AppBuilder::build creates the
 * Runtime and starts the plugins; Application::run runs the loop, raising Ready after setup and
 * Exit when it ends after a successful setup.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

#include <fmt/format.h>

#include "nrv/base/xdg.hpp"

namespace nrv::framework::detail {
namespace {

// Writes the message, flushes it and aborts, so it never returns.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Falls back to the compiler's raw name when demangling fails; the buffer is freed in every case,
// and free on a null pointer does nothing.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type.name();
  std::free(readable);
  return name;
}

// Event names stay plain, so they travel into scripts and logs untouched.
bool valid_event_name(std::string_view name) {
  // An empty name fails; "app:ready/main-1" passes, while "a b" or "a.b" fails on the space or the
  // dot.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Accepts integers that are unsigned or non-negative: -1, 3.5 and a missing value all give
// nullopt, and 7 gives 7.
std::optional<std::uint64_t> unsigned_of(const nrv::Json* value) {
  if (value == nullptr || !value->is_number_integer()) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(signed_value);
}

// Plugins see each run event in the order they were added, ahead of the application's run handler.
void run_plugins(const std::vector<std::shared_ptr<Plugin>>& plugins, const App& app,
                 const RunEvent& event) {
  for (const auto& plugin : plugins) {
    plugin->on_run_event(app, event);
  }
}

}  // namespace

// The replace error handler substitutes bytes that are not UTF-8 instead of throwing, so any value
// can be turned into an answer.
std::string callback_script(std::uint64_t callback, const nrv::Json& value) {
  // ASCII-only JSON is a valid script literal whatever the text holds.
  return fmt::format("window.__NRV_INTERNALS__.runCallback({}, {})", callback,
                     value.dump(-1, ' ', true, nrv::Json::error_handler_t::replace));
}

std::string ascii_json_text(std::string_view json_text) {
  // Bytes beyond ASCII occur only inside strings of valid JSON, so escaping them there changes
  // nothing of the value; the text was checked to be valid JSON, hence valid UTF-8.
  std::string out;
  out.reserve(json_text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(json_text[i]); };
  for (std::size_t i = 0; i < json_text.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The lead byte alone decides the length; a sequence cut short by the end of the text uses
    // only the bytes present, and the loop then ends.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t code = lead & (length == 4 ? 0x07U : length == 3 ? 0x0FU : 0x1FU);
    for (std::size_t k = 1; k < length && i + k < json_text.size(); ++k) {
      code = (code << 6) | (byte(i + k) & 0x3FU);
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", code);
    }
  }
  return out;
}

std::string command_not_found(std::string_view command) {
  return fmt::format("command {} not found", command);
}

// The result reads, for example, invalid args `event` for command `plugin:event|listen`: not an
// event name.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// --- window and tray observers: forward to the runtime on the main thread ---

WindowRecord::~WindowRecord() {
  // A native window is the main thread's: when the last handle on a record goes on another
  // thread (a task that held its window), the native window is handed there to be torn down.
  if (!native) {
    return;
  }
  auto rt = runtime.lock();
  // When the Runtime is gone or this already is the main thread, native is released by the
  // ordinary member teardown.
  if (!rt || rt->backend->is_main_thread()) {
    return;
  }
  // The posted task holds the only reference: were this thread to keep one until after the post,
  // the main thread could run the task first and leave the last release (and the toolkit's
  // teardown, which aborts off its thread) to this one.
  (void)rt->backend->post(
      [handed = std::shared_ptr<NativeWindow>(std::move(native))]() mutable { handed.reset(); });
}

// Navigation is allowed when no handler is set.
bool WindowRecord::on_navigation(const std::string& url) {
  if (!navigation) {
    return true;
  }
  return navigation(url);
}

NativeWindow* WindowRecord::on_new_window(const NewWindowRequest& request) {
  // Without a handler nothing opens: a window the application does not know of would escape
  // every rule the application keeps for its windows.
  if (!new_window) {
    return nullptr;
  }
  // The handler builds the window itself; its answer only names it, and the native pointer is then
  // looked up by label in the Runtime, whose registered record owns it.
  const auto answer = new_window(request);
  if (!answer) {
    return nullptr;
  }
  auto rt = runtime.lock();
  if (!rt) {
    return nullptr;
  }
  auto created = rt->find_window(answer->label());
  return created ? created->native.get() : nullptr;
}

// Forwarded only while the Runtime lives; Runtime::page_load checks the record is still current.
void WindowRecord::on_page_load(const std::string& url, PageLoadEvent event, LoadCause cause) {
  if (auto rt = runtime.lock()) {
    rt->page_load(*this, url, event, cause);
  }
}

void WindowRecord::on_document_replaced() {
  if (auto rt = runtime.lock()) {
    rt->document_replaced(*this);
  }
}

// A record removed or replaced under its label gets no observer; the DownloadRecord holds the
// window record alive as long as the observer is held.
std::shared_ptr<DownloadObserver> WindowRecord::on_download_started() {
  auto rt = runtime.lock();
  if (!rt) {
    return nullptr;
  }
  auto self = rt->find_window(label);
  if (!self || self.get() != this) {
    return nullptr;
  }
  return std::make_shared<DownloadRecord>(std::move(self));
}

// Returns true when the window has no download handler, false once the Runtime is gone, and
// otherwise whatever the handler returns.
bool DownloadRecord::on_download(DownloadEvent& event) {
  if (!window->download) {
    return true;
  }
  // The application is ending: nothing is left to hand the file to.
  if (!window->runtime.lock()) {
    return false;
  }
  return window->download(Runtime::make_window(window), event);
}

bool WindowRecord::on_permission_request(PermissionKind kind) {
  // Microphone, camera and the like stay off unless the window's owner says otherwise.
  if (!permission_request) {
    return false;
  }
  auto rt = runtime.lock();
  if (!rt) {
    return false;
  }
  // A stale record, one no longer registered under its label, is refused as well.
  auto self = rt->find_window(label);
  if (!self || self.get() != this) {
    return false;
  }
  return permission_request(Runtime::make_window(self), kind);
}

void WindowRecord::on_window_event(const WindowEvent& event) {
  if (auto rt = runtime.lock()) {
    rt->window_event(*this, event);
  }
}

void WindowRecord::on_page_message(const PageMessage& message) {
  if (auto rt = runtime.lock()) {
    rt->page_message(*this, message);
  }
}

// Events after the Runtime is gone, or for a tray with no handler, are dropped; the handler gets a
// fresh App handle.
void TrayRecord::on_tray_event(const TrayIconEvent& event) {
  auto rt = runtime.lock();
  if (!rt || !handler) {
    return;
  }
  handler(rt->handle(), event);
}

// --- Runtime ---

Runtime::Runtime(std::shared_ptr<Backend> backend_in, AppContext context_in,
                 InvokeHandler invoke_handler, SetupHook setup,
                 std::vector<std::shared_ptr<Plugin>> plugins)
    : backend(std::move(backend_in)),
      context(std::move(context_in)),
      authority(context.permissions, context.grants),
      arguments(backend->process_arguments()),
      working_folder(backend->working_folder()),
      invoke_handler_(std::move(invoke_handler)),
      setup_(std::move(setup)),
      plugins_(std::move(plugins)) {}

// Starts plugins in order and stops at the first failure, returning it; plugins already started
// are not stopped again.
std::expected<void, BuildFailure> Runtime::start_plugins() {
  const App app = handle();
  for (const auto& plugin : plugins_) {
    auto started = plugin->start(app, backend);
    if (!started) {
      return started;
    }
  }
  return {};
}

// The loop's first task runs the setup hook and then raises Ready; holding self in that task keeps
// the Runtime alive while the loop runs it.
std::expected<int, std::string> Runtime::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  auto self = shared_from_this();
  const int code = backend->run_loop([self] {
    App app = self->handle();
    if (self->setup_) {
      auto done = self->setup_(app);
      if (!done) {
        self->setup_error_ = fmt::format(
            "Failed to setup app: error encountered during setup hook: {}", done.error());
        // A failing hook quits the loop with 1 and leaves its message in setup_error_ for after
        // the loop.
        self->backend->quit_loop(1);
        return;
      }
    }
    const RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    run_plugins(self->plugins_, app, ready);
    if (self->run_handler_) {
      self->run_handler_(app, ready);
    }
  });
  // From here on, end and exit requests return at once, as the loop no longer runs.
  loop_ended_ = true;
  if (setup_error_) {
    // A failed set-up ends the process as it stands: nothing is saved on the way out.
    remove_trays();
    return std::unexpected(*setup_error_);
  }
  // Plugins get Exit with the loop's code before the run handler does, then the tray icons are
  // released.
  const App app = handle();
  const RunEvent exit(RunEvent::Kind::Exit, code);
  run_plugins(plugins_, app, exit);
  if (run_handler_) {
    run_handler_(app, exit);
  }
  remove_trays();
  return code;
}

// The map is taken out under the lock and the native icons released outside it, leaving trays_
// empty.
void Runtime::remove_trays() {
  std::map<std::string, std::shared_ptr<TrayRecord>> trays;
  {
    std::lock_guard lock(trays_mutex_);
    trays.swap(trays_);
  }
  for (const auto& [id, record] : trays) {
    record->native.reset();
  }
}

// Raises EndRequested; unless a plugin or the handler holds it, it goes on as an exit request with
// code 0, which may be held in turn.
void Runtime::on_end_requested() {
  if (loop_ended_) {
    return;
  }
  const App app = handle();
  const RunEvent request(RunEvent::Kind::EndRequested, std::nullopt);
  run_plugins(plugins_, app, request);
  if (run_handler_) {
    run_handler_(app, request);
  }
  if (!request.held()) {
    request_exit(0);
  }
}

// A request without a code quits the loop with 0.
void Runtime::request_exit(std::optional<int> code) {
  if (loop_ended_) {
    return;
  }
  const App app = handle();
  const RunEvent request(RunEvent::Kind::ExitRequested, code);
  run_plugins(plugins_, app, request);
  if (run_handler_) {
    run_handler_(app, request);
  }
  if (!request.held()) {
    backend->quit_loop(code.value_or(0));
  }
}

// loop_ended_ is set first, so exit requests raised while plugins save are ignored; the loop is
// not quit here, the backend restarts the program or process instead.
void Runtime::restart(std::optional<std::filesystem::path> program) {
  // The same way out as an ordinary exit, so plugins save what they keep.
  loop_ended_ = true;
  const App app = handle();
  const RunEvent exit(RunEvent::Kind::Exit, 0);
  run_plugins(plugins_, app, exit);
  if (run_handler_) {
    run_handler_(app, exit);
  }
  remove_trays();
  if (program) {
    backend->restart_program(*program);
  } else {
    backend->restart_process();
  }
}

// The label must be new and a named owner must already exist; the owner's native pointer is taken
// under the lock.
std::expected<WebviewWindow, std::string> Runtime::build_window(WindowBuilder builder) {
  WindowSpec spec = std::move(builder.spec_);
  if (spec.label.empty()) {
    return std::unexpected(std::string("a window needs a label"));
  }
  NativeWindow* owner = nullptr;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(spec.label)) {
      return std::unexpected(fmt::format("a window labelled \"{}\" already exists", spec.label));
    }
    if (spec.owner) {
      const auto found = windows_.find(*spec.owner);
      if (found == windows_.end()) {
        return std::unexpected(
            fmt::format("no window labelled \"{}\" to own \"{}\"", *spec.owner, spec.label));
      }
      owner = found->second->native.get();
    }
  }
  // The bridge script comes first, then the global script modules when the configuration asks for
  // them, then the window's own scripts in their given order.
  std::vector<std::string> scripts{bridge_script()};
  if (context.config.global_script_object) {
    scripts.insert(scripts.end(), context.global_script_modules.begin(),
                   context.global_script_modules.end());
  }
  scripts.insert(scripts.end(), std::make_move_iterator(spec.initialization_scripts.begin()),
                 std::make_move_iterator(spec.initialization_scripts.end()));
  spec.initialization_scripts = std::move(scripts);
  if (!spec.icon && context.default_window_icon) {
    spec.icon = context.default_window_icon;
  }
  // Built hidden, so plugins (the saved window state) settle it before anyone sees it.
  const bool show = spec.visible;
  const bool focus = spec.focused;
  spec.visible = false;

  // The record is the backend's observer for this window, so its handlers are moved in before
  // create_window sees it.
  auto record = std::make_shared<WindowRecord>();
  record->runtime = weak_from_this();
  record->label = spec.label;
  record->navigation = std::move(builder.navigation_);
  record->page_load = std::move(builder.page_load_);
  record->new_window = std::move(builder.new_window_);
  record->download = std::move(builder.download_);
  record->permission_request = std::move(builder.permission_request_);

  auto native = backend->create_window(spec, owner, *record);
  if (!native) {
    return std::unexpected(native.error());
  }
  record->native = std::move(*native);
  {
    std::lock_guard lock(windows_mutex_);
    // Registered before the plugins run, so a plugin or an event arriving now finds the window by
    // label.
    windows_[record->label] = record;
  }
  const WebviewWindow window(record);
  const App app = handle();
  for (const auto& plugin : plugins_) {
    plugin->on_window_created(app, window);
  }
  // The requested visibility and focus are applied only after every plugin has seen the window;
  // focus is set only on a window being shown.
  if (show) {
    (void)record->native->show();
    if (focus) {
      (void)record->native->set_focus();
    }
  }
  return window;
}

// Returns nullptr for an unknown label; the record is shared, so it stays valid after the lock is
// released.
std::shared_ptr<WindowRecord> Runtime::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  const auto found = windows_.find(std::string(label));
  return found == windows_.end() ? nullptr : found->second;
}

// A snapshot: windows built or closed later do not change the returned map.
std::map<std::string, WebviewWindow> Runtime::windows() const {
  std::map<std::string, WebviewWindow> all;
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, record] : windows_) {
    all.emplace(label, WebviewWindow(record));
  }
  return all;
}

// Acts only for the record registered under its label; a Destroyed event removes it from windows_,
// and last notes that it was the final window.
void Runtime::window_event(WindowRecord& record, const WindowEvent& event) {
  std::shared_ptr<WindowRecord> self;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    const auto found = windows_.find(record.label);
    if (found != windows_.end() && found->second.get() == &record) {
      self = found->second;
      if (event.kind == WindowEvent::Kind::Destroyed) {
        windows_.erase(found);
        last = windows_.empty();
      }
    }
  }
  if (!self) {
    return;
  }
  if (event.kind == WindowEvent::Kind::Destroyed) {
    // Marked destroyed so replies and deliveries still queued skip it; the window's page listeners
    // are dropped with it.
    record.destroyed = true;
    {
      std::lock_guard lock(listeners_mutex_);
      std::erase_if(page_listeners_,
                    [&](const PageListener& l) { return l.window_label == record.label; });
    }
    // The backend is inside its own destroy callback: its window object must outlive it, so the
    // last reference goes on a later turn of the loop (or with the application).
    if (!backend->post([keep = self] {})) {
      std::lock_guard lock(windows_mutex_);
      departed_.push_back(self);
    }
  }
  // Handlers are copied out under the lock, so a handler may add another without deadlock; window
  // handlers run before the plugins.
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(record.handlers_mutex);
    handlers = record.event_handlers;
  }
  const WebviewWindow window(self);
  for (const auto& handler : handlers) {
    handler(window, event);
  }
  const App app = handle();
  for (const auto& plugin : plugins_) {
    plugin->on_window_event(app, window, event);
  }
  // Closing the last window asks to exit, after every handler and plugin has seen the Destroyed
  // event.
  if (last) {
    request_exit(std::nullopt);
  }
}

void Runtime::page_load(WindowRecord& record, const std::string& url, PageLoadEvent event,
                        LoadCause cause) {
  // A record removed or replaced under its label no longer speaks for the window, so its calls are
  // dropped.
  auto self = find_window(record.label);
  if (!self || self.get() != &record) {
    return;
  }
  if (record.page_load) {
    record.page_load(WebviewWindow(self), url, event, cause);
  }
}

void Runtime::document_replaced(WindowRecord& record) {
  auto self = find_window(record.label);
  if (!self || self.get() != &record) {
    return;
  }
  // The listeners of the document before went with it.
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(page_listeners_,
                [&](const PageListener& l) { return l.window_label == record.label; });
}

// A message reads like {"cmd":"greet","callback":1,"error":2,"payload":{"name":"x"}}; without both
// callback ids it is dropped unanswered, and every later fault is answered through the error id.
void Runtime::page_message(WindowRecord& record, const PageMessage& message) {
  auto self = find_window(record.label);
  if (!self || self.get() != &record) {
    return;
  }
  auto parsed = nrv::read_json(message.text);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  const auto callback = unsigned_of(nrv::json_map_get(*parsed, "callback"));
  const auto error = unsigned_of(nrv::json_map_get(*parsed, "error"));
  if (!callback || !error) {
    return;  // nowhere to send an answer
  }
  auto command = std::make_shared<CommandState>(handle());
  command->callback = *callback;
  command->error = *error;
  command->window = self;
  command->window_label = record.label;
  command->webview_label = record.label;
  command->page_url = message.frame_url;
  command->document = message.document;
  const nrv::Json* name = nrv::json_map_get(*parsed, "cmd");
  const nrv::Json* payload = nrv::json_map_get(*parsed, "payload");
  if (name == nullptr || !name->is_string() ||
      (payload != nullptr && !payload->is_object() && !payload->is_null())) {
    reply(*command, false, "invalid page message");
    return;
  }
  command->name = name->get<std::string>();
  // An absent or null payload becomes an empty object.
  command->arguments = payload != nullptr && payload->is_object() ? *payload : nrv::Json::object();

  // Only a window's top-level page may call: a frame inside it could be anyone's.
  if (!message.main_frame) {
    reply(*command, false, fmt::format("Command {} not allowed by ACL", command->name));
    return;
  }
  // The command name, window, webview and page URL are checked against the granted permissions; a
  // refusal is sent back as the error.
  auto allowed = authority.authorize_command(command->name, command->window_label,
                                             command->webview_label, command->page_url);
  if (!allowed) {
    reply(*command, false, allowed.error());
    return;
  }
  if (framework_command(record, command)) {
    return;
  }
  // Names starting with plugin: never reach the invoke handler; when the handler returns false,
  // the command is answered as not found.
  if (!command->name.starts_with("plugin:") && invoke_handler_ &&
      invoke_handler_(PageCommand(command))) {
    return;
  }
  reply(*command, false, command_not_found(command->name));
}

// Answers the built-in event and drag commands itself and returns true; any other name returns
// false without a reply.
bool Runtime::framework_command(WindowRecord& record,
                                const std::shared_ptr<CommandState>& command) {
  const std::string& name = command->name;
  const nrv::Json& args = command->arguments;
  if (name == "plugin:event|listen") {
    const nrv::Json* event = nrv::json_map_get(args, "event");
    const nrv::Json* target = nrv::json_map_get(args, "target");
    const auto handler = unsigned_of(nrv::json_map_get(args, "handler"));
    if (event == nullptr || !event->is_string() || !valid_event_name(event->get<std::string>())) {
      reply(*command, false, invalid_argument_text(name, "event", "not an event name"));
      return true;
    }
    if (!handler) {
      reply(*command, false, invalid_argument_text(name, "handler", "not a callback id"));
      return true;
    }
    // The listener is tied to the sending document, so its deliveries go only to that document.
    PageListener listener;
    listener.window_label = record.label;
    listener.document = command->document;
    listener.event = event->get<std::string>();
    listener.handler = *handler;
    if (target != nullptr && target->is_object()) {
      const nrv::Json* label = nrv::json_map_get(*target, "label");
      if (label != nullptr && label->is_string()) {
        listener.target_label = label->get<std::string>();
      }
    }
    {
      std::lock_guard lock(listeners_mutex_);
      // Ids come from the counter shared with listen_any, so page and application listener ids do
      // not coincide.
      listener.id = next_event_id_++;
      page_listeners_.push_back(listener);
    }
    // The page gets the new id, which it passes back as eventId to unlisten.
    reply(*command, true, listener.id);
    return true;
  }
  if (name == "plugin:event|unlisten") {
    const nrv::Json* event = nrv::json_map_get(args, "event");
    const auto id = unsigned_of(nrv::json_map_get(args, "eventId"));
    if (event == nullptr || !event->is_string()) {
      reply(*command, false, invalid_argument_text(name, "event", "not an event name"));
      return true;
    }
    if (!id) {
      reply(*command, false, invalid_argument_text(name, "eventId", "not an event id"));
      return true;
    }
    {
      std::lock_guard lock(listeners_mutex_);
      // Only a listener of this window with both the given id and the given event is removed; no
      // match is still answered with success.
      std::erase_if(page_listeners_, [&](const PageListener& l) {
        return l.window_label == record.label && l.id == *id &&
               l.event == event->get<std::string>();
      });
    }
    reply(*command, true, nullptr);
    return true;
  }
  if (name == "plugin:window|start_dragging") {
    auto dragged = record.native->start_dragging();
    if (dragged) {
      reply(*command, true, nullptr);
    } else {
      reply(*command, false, dragged.error());
    }
    return true;
  }
  return false;
}

// A success answers through the callback id and a failure through the error id.
void Runtime::reply(CommandState& command, bool ok, const nrv::Json& value) {
  send_reply(command, callback_script(ok ? command.callback : command.error, value));
}

// Always a success answer; the text is spliced into the script, so it must already be checked JSON
// and is only made ASCII here.
void Runtime::reply_text(CommandState& command, std::string_view json_text) {
  send_reply(command, fmt::format("window.__NRV_INTERNALS__.runCallback({}, {})", command.callback,
                                  ascii_json_text(json_text)));
}

void Runtime::send_reply(CommandState& command, std::string script) {
  // Only the first answer for a command is sent; later resolve or reject calls do nothing.
  if (command.replied.exchange(true)) {
    return;
  }
  auto window = command.window.lock();
  if (!window) {
    return;
  }
  // The script runs in the document that sent the command; destroyed is checked when the script
  // runs, since a posted task may run after the window has closed.
  auto send = [window, document = command.document, script = std::move(script)] {
    if (!window->destroyed && window->native) {
      (void)window->native->evaluate_in_document(document, script);
    }
  };
  if (backend->is_main_thread()) {
    send();
  } else {
    backend->post(std::move(send));
  }
}

void Runtime::deliver_to_page(const std::shared_ptr<WindowRecord>& window,
                              const PageListener& listener, const std::string& event,
                              const std::string& payload_text) {
  // The envelope's keys in sorted order, as every other value the pages get; the payload goes in
  // as its text, so a payload written with its keys in a chosen order keeps that order.
  auto envelope = fmt::format(R"({{"event":{},"id":{},"payload":{}}})",
                              nrv::Json(event).dump(-1, ' ', true), listener.id, payload_text);
  // For event ready, id 7 and payload text {"b":1,"a":2}, the envelope is
  // {"event":"ready","id":7,"payload":{"b":1,"a":2}}.
  auto script =
      fmt::format("window.__NRV_INTERNALS__.runCallback({}, {})", listener.handler, envelope);
  auto send = [window, document = listener.document, script = std::move(script)] {
    if (!window->destroyed && window->native) {
      (void)window->native->evaluate_in_document(document, script);
    }
  };
  if (backend->is_main_thread()) {
    send();
  } else {
    backend->post(std::move(send));
  }
}

// The value goes to application handlers and the ASCII text to pages.
Runtime::EventPayload Runtime::payload_of(const nrv::Json& value) {
  return EventPayload{value, value.dump(-1, ' ', true, nrv::Json::error_handler_t::replace)};
}

std::expected<Runtime::EventPayload, std::string> Runtime::payload_of_text(std::string_view text) {
  // Checked before it goes anywhere near a page: the text becomes part of a script.
  nrv::Json value = nrv::Json::parse(text, nullptr, false);
  // Parsing with exceptions off marks bad text as discarded instead of throwing.
  if (value.is_discarded()) {
    return std::unexpected(std::string("the event payload is not JSON text"));
  }
  return EventPayload{std::move(value), ascii_json_text(text)};
}

void Runtime::emit(const std::string& event, const nrv::Json& payload) {
  emit_payload(event, payload_of(payload));
}

std::expected<void, std::string> Runtime::emit_json_text(const std::string& event,
                                                         std::string_view text) {
  auto payload = payload_of_text(text);
  if (!payload) {
    return std::unexpected(payload.error());
  }
  emit_payload(event, *payload);
  return {};
}

// Matching handlers and listeners are copied under the lock and called after it, application
// handlers first; a listener's target label plays no part here, and listeners whose window is gone
// are skipped.
void Runtime::emit_payload(const std::string& event, const EventPayload& payload) {
  std::vector<EventHandler> handlers;
  std::vector<PageListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : app_listeners_) {
      if (entry.first == event) {
        handlers.push_back(entry.second);
      }
    }
    for (const auto& listener : page_listeners_) {
      if (listener.event == event) {
        listeners.push_back(listener);
      }
    }
  }
  const FrameworkEvent delivered{event, payload.value};
  for (const auto& handler : handlers) {
    handler(delivered);
  }
  for (const auto& listener : listeners) {
    if (auto window = find_window(listener.window_label)) {
      deliver_to_page(window, listener, event, payload.text);
    }
  }
}

std::expected<void, std::string> Runtime::emit_to(const std::string& label,
                                                  const std::string& event,
                                                  const nrv::Json& payload) {
  return emit_payload_to(label, event, payload_of(payload));
}

std::expected<void, std::string> Runtime::emit_json_text_to(const std::string& label,
                                                            const std::string& event,
                                                            std::string_view text) {
  auto payload = payload_of_text(text);
  if (!payload) {
    return std::unexpected(payload.error());
  }
  return emit_payload_to(label, event, *payload);
}

// Fails only when the window does not exist; application handlers are not called, and only that
// window's listeners with no target, or a target equal to the label, get the event.
std::expected<void, std::string> Runtime::emit_payload_to(const std::string& label,
                                                          const std::string& event,
                                                          const EventPayload& payload) {
  auto window = find_window(label);
  if (!window) {
    return std::unexpected(fmt::format("no window labelled \"{}\"", label));
  }
  std::vector<PageListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& listener : page_listeners_) {
      if (listener.window_label == label && listener.event == event &&
          (!listener.target_label || *listener.target_label == label)) {
        listeners.push_back(listener);
      }
    }
  }
  for (const auto& listener : listeners) {
    deliver_to_page(window, listener, event, payload.text);
  }
  return {};
}

EventId Runtime::listen_any(std::string event, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  const EventId id = next_event_id_++;
  app_listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

// An unknown id is ignored.
void Runtime::unlisten(EventId id) {
  std::lock_guard lock(listeners_mutex_);
  app_listeners_.erase(id);
}

// The id must be new; the native icon is created outside the lock and the record stored only once
// it exists.
std::expected<TrayIcon, std::string> Runtime::add_tray(TrayIconBuilder builder) {
  auto record = std::make_shared<TrayRecord>();
  record->runtime = weak_from_this();
  record->id = builder.spec_.id;
  record->handler = std::move(builder.handler_);
  {
    std::lock_guard lock(trays_mutex_);
    if (trays_.contains(record->id)) {
      return std::unexpected(fmt::format("a tray icon \"{}\" already exists", record->id));
    }
  }
  auto native = backend->create_tray(builder.spec_, *record);
  if (!native) {
    return std::unexpected(native.error());
  }
  record->native = std::move(*native);
  std::lock_guard lock(trays_mutex_);
  trays_[record->id] = record;
  return TrayIcon(record);
}

std::shared_ptr<TrayRecord> Runtime::find_tray(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  const auto found = trays_.find(std::string(id));
  return found == trays_.end() ? nullptr : found->second;
}

// Every handler gets every menu id; the list is copied so a handler may add another.
void Runtime::on_menu_event(const std::string& id) {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(menu_mutex);
    handlers = menu_handlers;
  }
  const App app = handle();
  const MenuEvent event{id};
  for (const auto& handler : handlers) {
    handler(app, event);
  }
}

// Without policy additions, the asset is served with no base policy and any policy it carries is
// replaced by the configured one; with them, the configured policy is handed to
// serve_builtin_file.
std::optional<LocalResponse> Runtime::serve_builtin_file(std::string_view path) {
  if (!context.config.policy_additions) {
    auto response = framework::serve_builtin_file(context.assets, {}, path);
    if (response && response->content_security_policy) {
      response->content_security_policy = context.config.content_security_policy;
    }
    return response;
  }
  return framework::serve_builtin_file(context.assets, context.config.content_security_policy,
                                       path);
}

}  // namespace nrv::framework::detail

namespace nrv::framework {

using detail::Runtime;

// --- App ---

App::App(std::shared_ptr<detail::Runtime> runtime) : runtime_(std::move(runtime)) {}

std::shared_ptr<detail::Runtime> runtime_of(const App& app) { return app.runtime_; }

bool App::on_main_thread() const { return runtime_->backend->is_main_thread(); }

bool App::post(std::function<void()> task) const {
  return runtime_->backend->post(std::move(task));
}

// On the main thread the exit is requested at once; elsewhere it is posted and the post's result
// is discarded, as in restart and restart_into.
void App::exit(int code) const {
  auto runtime = runtime_;
  if (on_main_thread()) {
    runtime->request_exit(code);
  } else {
    post([runtime, code] { runtime->request_exit(code); });
  }
}

void App::restart() const {
  auto runtime = runtime_;
  if (on_main_thread()) {
    runtime->restart();
  } else {
    post([runtime] { runtime->restart(); });
  }
}

void App::restart_into(const std::filesystem::path& program) const {
  auto runtime = runtime_;
  if (on_main_thread()) {
    runtime->restart(program);
  } else {
    post([runtime, program] { runtime->restart(program); });
  }
}

// The first value managed for a type stays: a second one for the same type is dropped and false
// returned.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(runtime_->state_mutex);
  return runtime_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  std::lock_guard lock(runtime_->state_mutex);
  const auto found = runtime_->states.find(type);
  return found == runtime_->states.end() ? nullptr : found->second;
}

// Aborts the process, naming the type in readable form.
void App::missing_state(const std::type_info& type) {
  detail::fatal(fmt::format("state {} is not managed", detail::type_name(type)));
}

const AppContext& App::context() const noexcept { return runtime_->context; }
PermissionAuthority& App::permissions() const noexcept { return runtime_->authority; }
const std::vector<std::string>& App::arguments() const noexcept { return runtime_->arguments; }

namespace {

// A base of /home/u/.config and the identifier com.example.app give
// /home/u/.config/com.example.app; an empty identifier or base is an error.
std::expected<std::filesystem::path, std::string> under(const std::filesystem::path& base,
                                                        const std::string& identifier) {
  if (identifier.empty()) {
    return std::unexpected(std::string("the application has no identifier"));
  }
  if (base.empty()) {
    return std::unexpected(std::string("no home folder is known"));
  }
  return base / identifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> App::config_folder() const {
  return under(nrv::xdg_config_home(), context().config.identifier);
}

std::expected<std::filesystem::path, std::string> App::data_folder() const {
  return under(nrv::xdg_data_home(), context().config.identifier);
}

std::expected<std::filesystem::path, std::string> App::log_folder() const {
  // An error from under passes straight through; otherwise logs is appended to the state folder.
  auto folder = under(nrv::xdg_state_home(), context().config.identifier);
  if (!folder) {
    return folder;
  }
  return *folder / "logs";
}

// The folder holding the running program.
std::expected<std::filesystem::path, std::string> App::resource_folder() const {
  const auto program = runtime_->backend->executable_path();
  if (program.empty() || !program.has_parent_path()) {
    return std::unexpected(std::string("the program's own path is not known"));
  }
  return program.parent_path();
}

// The window is built on the main thread; an error from on_main and the build's own error both
// come back to the caller.
std::expected<WebviewWindow, std::string> App::build_window(WindowBuilder builder) const {
  auto runtime = runtime_;
  auto built = runtime->on_main([runtime, builder = std::move(builder)]() mutable {
    return runtime->build_window(std::move(builder));
  });
  if (!built) {
    return std::unexpected(built.error());
  }
  return std::move(*built);
}

std::optional<WebviewWindow> App::webview_window(std::string_view label) const {
  auto record = runtime_->find_window(label);
  if (!record) {
    return std::nullopt;
  }
  return Runtime::make_window(std::move(record));
}

std::map<std::string, WebviewWindow> App::webview_windows() const { return runtime_->windows(); }

void App::emit(const std::string& event, const nrv::Json& payload) const {
  runtime_->emit(event, payload);
}

std::expected<void, std::string> App::emit_to(const std::string& label, const std::string& event,
                                              const nrv::Json& payload) const {
  return runtime_->emit_to(label, event, payload);
}

std::expected<void, std::string> App::emit_json_text(const std::string& event,
                                                     std::string_view text) const {
  return runtime_->emit_json_text(event, text);
}

EventId App::listen_any(std::string event, EventHandler handler) const {
  return runtime_->listen_any(std::move(event), std::move(handler));
}

void App::unlisten(EventId id) const { runtime_->unlisten(id); }

std::expected<void, std::string> App::set_menu(Menu menu) const {
  auto runtime = runtime_;
  auto set = runtime->on_main(
      [runtime, menu = std::move(menu)] { return runtime->backend->set_app_menu(menu); });
  if (!set) {
    return std::unexpected(set.error());
  }
  return *set;
}

void App::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(runtime_->menu_mutex);
  runtime_->menu_handlers.push_back(std::move(handler));
}

std::expected<TrayIcon, std::string> App::add_tray_icon(TrayIconBuilder builder) const {
  auto runtime = runtime_;
  auto added = runtime->on_main([runtime, builder = std::move(builder)]() mutable {
    return runtime->add_tray(std::move(builder));
  });
  if (!added) {
    return std::unexpected(added.error());
  }
  return std::move(*added);
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  auto record = runtime_->find_tray(id);
  if (!record) {
    return std::nullopt;
  }
  return Runtime::make_tray(std::move(record));
}

namespace {

// The outer error, from getting onto the main thread, wins; otherwise the inner result is returned
// as it is.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> r) {
  if (!r) {
    return std::unexpected(r.error());
  }
  return std::move(*r);
}

}  // namespace

std::expected<PhysicalPosition, std::string> App::cursor_position() const {
  auto backend = runtime_->backend;
  return flatten(run_on_main([backend] { return backend->cursor_position(); }));
}

std::expected<std::optional<Monitor>, std::string> App::monitor_from_point(double x,
                                                                           double y) const {
  auto backend = runtime_->backend;
  return flatten(run_on_main([backend, x, y] { return backend->monitor_from_point(x, y); }));
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
  auto backend = runtime_->backend;
  return flatten(run_on_main([backend] { return backend->primary_monitor(); }));
}

std::expected<std::vector<Monitor>, std::string> App::available_monitors() const {
  auto backend = runtime_->backend;
  return flatten(run_on_main([backend] { return backend->available_monitors(); }));
}

// --- PageCommand ---

PageCommand::PageCommand(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}

const std::string& PageCommand::name() const noexcept { return state_->name; }
const nrv::Json& PageCommand::arguments() const noexcept { return state_->arguments; }
const std::string& PageCommand::window_label() const noexcept { return state_->window_label; }
const std::string& PageCommand::webview_label() const noexcept { return state_->webview_label; }
const std::string& PageCommand::page_url() const noexcept { return state_->page_url; }
const App& PageCommand::app() const noexcept { return state_->app; }

// Empty once the window record is gone or marked destroyed.
std::optional<WebviewWindow> PageCommand::webview() const {
  auto window = state_->window.lock();
  if (!window || window->destroyed) {
    return std::nullopt;
  }
  return Runtime::make_window(std::move(window));
}

// Does nothing once the command has been answered.
void PageCommand::resolve(const nrv::Json& value) const {
  state_->app.runtime_->reply(*state_, true, value);
}

// Bad text is reported to the caller and the page gets no answer yet, so the command may still be
// resolved or rejected.
std::expected<void, std::string> PageCommand::resolve_json_text(std::string_view text) const {
  // Checked before it goes anywhere near a page: the text becomes part of a script.
  if (nrv::Json::parse(text, nullptr, false).is_discarded()) {
    return std::unexpected(std::string("the reply is not JSON text"));
  }
  state_->app.runtime_->reply_text(*state_, text);
  return {};
}

// The error string reaches the page as a JSON string.
void PageCommand::reject(std::string error) const {
  state_->app.runtime_->reply(*state_, false, nrv::Json(std::move(error)));
}

std::string PageCommand::invalid_argument(std::string_view key, std::string_view reason) const {
  return detail::invalid_argument_text(state_->name, key, reason);
}

// --- AppBuilder and Application ---

AppBuilder::AppBuilder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

const std::vector<std::shared_ptr<Plugin>>& AppBuilder::plugins() const noexcept {
  return plugins_;
}
bool AppBuilder::has_invoke_handler() const noexcept { return static_cast<bool>(invoke_handler_); }
bool AppBuilder::has_setup() const noexcept { return static_cast<bool>(setup_); }

// Consumes the builder; the backend is attached before the plugins start, and no Application is
// made unless every plugin starts.
std::expected<Application, BuildFailure> AppBuilder::build(AppContext context) && {
  if (!backend_) {
    return std::unexpected(BuildFailure{"no window backend", std::nullopt});
  }
  auto runtime = std::make_shared<Runtime>(backend_, std::move(context), std::move(invoke_handler_),
                                           std::move(setup_), std::move(plugins_));
  backend_->attach(*runtime);
  auto started = runtime->start_plugins();
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return Application(App(runtime));
}

// Consumes the Application and returns the loop's exit code or the setup error.
std::expected<int, std::string> Application::run(RunEventHandler handler) && {
  return app_.runtime_->run(std::move(handler));
}

}  // namespace nrv::framework
