/*
 * Stands in for the platform backend in tests. Windows, trays, dialogs, monitors, shortcuts and
 * process calls are kept in memory, most calls are written as a line into calls_, and named
 * operations can be made to fail through the failing sets and optional error texts. Posted tasks
 * wait in tasks_ until pump runs them, and the play_ methods act out platform events by calling
 * observers or handlers and then pumping. run_loop runs its ready callback and then the steps
 * queued with then, until quit_loop sets a code or the steps run out. Windows and trays are listed
 * by raw pointer when created and unlist themselves when gone or destroyed, and scripts evaluated
 * into a window are read back to answer invoke calls.
 */
#include "nrv/framework/fake_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nrv::framework {
namespace {

constexpr std::string_view kCallbackPrefix = "window.__NRV_INTERNALS__.runCallback(";

// Reads "window.__NRV_INTERNALS__.runCallback(<id>, <json>)" back.
std::optional<std::pair<std::uint64_t, nrv::Json>> read_callback(const std::string& script) {
  // Example: the prefix followed by "7, [1,2])" gives id 7 and the array [1,2]. A missing ", ", a
  // non-digit in the id or unreadable JSON gives nothing.
  if (!script.starts_with(kCallbackPrefix) || !script.ends_with(")")) {
    return std::nullopt;
  }
  const std::string_view inner = std::string_view(script).substr(
      kCallbackPrefix.size(), script.size() - kCallbackPrefix.size() - 1);
  const auto comma = inner.find(", ");
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  // The id is read digit by digit, so an empty id before the comma reads as 0.
  for (char c : inner.substr(0, comma)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto value = nrv::read_json(inner.substr(comma + 2));
  if (!value) {
    return std::nullopt;
  }
  return std::make_pair(id, std::move(*value));
}

// Formats positions and sizes for the call log, naming which kind of unit the caller used.
std::string fmt_position(const Position& position) {
  if (const auto* logical = std::get_if<LogicalPosition>(&position)) {
    return fmt::format("logical {},{}", logical->x, logical->y);
  }
  const auto& physical = std::get<PhysicalPosition>(position);
  return fmt::format("physical {},{}", physical.x, physical.y);
}

std::string fmt_size(const Size& size) {
  if (const auto* logical = std::get_if<LogicalSize>(&size)) {
    return fmt::format("logical {}x{}", logical->width, logical->height);
  }
  const auto& physical = std::get<PhysicalSize>(size);
  return fmt::format("physical {}x{}", physical.width, physical.height);
}

}  // namespace

// --- FakeWindow ---

FakeWindow::FakeWindow(FakeBackend& backend, WindowSpec spec, WindowObserver& observer)
    : backend_(backend), spec_(std::move(spec)), observer_(&observer) {
  // Starting state is taken from the spec. Logical size and position are cast straight to integers
  // without the scale, so a width of 800.7 becomes 800.
  current_url = spec_.url;
  visible = spec_.visible;
  decorated = spec_.decorations;
  fullscreen = false;
  always_on_top = spec_.always_on_top;
  background_color = spec_.background_color;
  if (spec_.inner_size) {
    inner = PhysicalSize{static_cast<std::uint32_t>(spec_.inner_size->width),
                         static_cast<std::uint32_t>(spec_.inner_size->height)};
  }
  if (spec_.position) {
    position = PhysicalPosition{static_cast<std::int32_t>(spec_.position->x),
                                static_cast<std::int32_t>(spec_.position->y)};
  }
}

// Destruction reports to the backend, which unlists the window and records its label for
// released_windows.
FakeWindow::~FakeWindow() { backend_.window_released(this); }

void FakeWindow::note(const std::string& call) {
  backend_.note(fmt::format("{} {}", spec_.label, call));
}

// The call is always logged first, so a failing operation still shows in calls(). Operation names
// match the keys tests put into failing.
std::expected<void, std::string> FakeWindow::act(const char* operation) {
  note(operation);
  if (failing.contains(operation)) {
    return std::unexpected(fmt::format("{} failed", operation));
  }
  return {};
}

// Runs once per window, and later calls return at once. The window is unlisted before the
// Destroyed event goes out, so an observer looking it up through the backend no longer finds it,
// though the object itself lives on until released.
void FakeWindow::gone() {
  if (destroyed_) {
    return;
  }
  destroyed_ = true;
  visible = false;
  backend_.window_gone(this);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  observer_->on_window_event(event);
}

// Each finished load gets a new document token, and evaluate_in_document_impl sets aside scripts
// aimed at an older token.
void FakeWindow::new_document() { document_ = fmt::format("document-{}", ++documents_); }

bool FakeWindow::load(const std::string& url, LoadCause cause) {
  // Handlers may navigate again from inside a load, which re-enters load. The depth cap stops
  // endless re-entry and logs the skipped load.
  if (nested_loads_ >= kMaxNestedLoads) {
    note(fmt::format("load of {} not played: too deeply nested", url));
    return false;
  }
  ++nested_loads_;
  // Each load takes a new serial number. A nested load started by a handler changes loads_, and
  // left() then tells this outer load to stop.
  const std::uint64_t mine = ++loads_;
  // A handler closed the window or sent it elsewhere: this load is over.
  const auto left = [&] { return destroyed_ || loads_ != mine; };
  std::string address = url;
  bool allowed = true;
  // Each hop asks on_navigation, then reports Started, and then either follows redirects to the
  // next address or finishes. Example with a redirect from a to b: navigation a, Started a,
  // navigation b, Started b, then current_url b, a new document, on_document_replaced and Finished
  // b.
  for (int hop = 0;; ++hop) {
    if (!observer_->on_navigation(address)) {
      allowed = false;
      break;
    }
    if (left()) {
      break;
    }
    observer_->on_page_load(address, PageLoadEvent::Started, cause);
    if (left()) {
      break;
    }
    const auto next = redirects.find(address);
    // At hop kMaxRedirects the current address is treated as final even if it has a redirect
    // entry.
    if (next == redirects.end() || hop == kMaxRedirects) {
      current_url = address;
      new_document();
      observer_->on_document_replaced();
      observer_->on_page_load(address, PageLoadEvent::Finished, cause);
      break;
    }
    address = next->second;
  }
  --nested_loads_;
  // Only a refusal by on_navigation gives false; a load cut short by a handler still counts as
  // allowed.
  return allowed;
}

bool FakeWindow::play_navigation(const std::string& url, LoadCause cause) {
  FakeBackend& backend = backend_;  // pumping may release this window
  const bool allowed = load(url, cause);
  backend.pump();
  return allowed;
}

void FakeWindow::play_page_load(const std::string& url, PageLoadEvent event, LoadCause cause) {
  FakeBackend& backend = backend_;  // pumping may release this window
  // Only a Started event moves current_url; other events leave it as it was.
  if (event == PageLoadEvent::Started) {
    current_url = url;
  }
  observer_->on_page_load(url, event, cause);
  backend.pump();
}

// Gives the window the observer answered with, or null when it answered null or with a window that
// is not a FakeWindow.
FakeWindow* FakeWindow::play_new_window(const NewWindowRequest& request) {
  FakeBackend& backend = backend_;  // pumping may release this window
  NativeWindow* answer = observer_->on_new_window(request);
  backend.pump();
  return dynamic_cast<FakeWindow*>(answer);
}

std::shared_ptr<DownloadObserver> FakeWindow::play_download_start() {
  FakeBackend& backend = backend_;  // pumping may release this window
  auto download = observer_->on_download_started();
  backend.pump();
  return download;
}

// Asks for a download observer and passes it the event at once. No observer counts as refused.
bool FakeWindow::play_download(DownloadEvent& event) {
  FakeBackend& backend = backend_;  // pumping may release this window
  const auto download = observer_->on_download_started();
  const bool allowed = download != nullptr && download->on_download(event);
  backend.pump();
  return allowed;
}

bool FakeWindow::play_permission_request(PermissionKind kind) {
  FakeBackend& backend = backend_;  // pumping may release this window
  const bool allowed = observer_->on_permission_request(kind);
  backend.pump();
  return allowed;
}

void FakeWindow::play_window_event(const WindowEvent& event) {
  // Pumping may release this window once it is destroyed.
  FakeBackend& backend = backend_;
  if (event.kind == WindowEvent::Kind::Destroyed) {
    gone();
  } else {
    observer_->on_window_event(event);
  }
  backend.pump();
}

// The position is updated before the Moved event so handlers reading outer_position see the new
// value.
void FakeWindow::play_move(PhysicalPosition to) {
  position = to;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Moved;
  event.position = to;
  play_window_event(event);
}

// Acts out a user closing the window through the same close() a program calls, ignoring its
// result.
void FakeWindow::play_close() {
  FakeBackend& backend = backend_;
  (void)close();
  backend.pump();
}

std::optional<PageReply> FakeWindow::invoke(const std::string& command, const nrv::Json& args,
                                            std::optional<std::string> frame_url, bool main_frame) {
  // Ids go in pairs: the call uses next_call_id_ for success and the next number for failure, and
  // the counter then moves by two. If it stands at 1, this call uses 1 and 2 and the next one 3
  // and 4.
  const std::uint64_t callback = next_call_id_;
  next_call_id_ += 2;
  const nrv::Json message = {
      {"cmd", command}, {"callback", callback}, {"error", callback + 1}, {"payload", args}};
  // The message carries the current document token along with the frame URL, which falls back to
  // current_url when none is given.
  observer_->on_page_message(
      PageMessage{message.dump(), frame_url.value_or(current_url), main_frame, document_});
  backend_.pump();
  // Only replies already evaluated by the time pump returns are found; nothing is waited for.
  return reply_for(callback);
}

void FakeWindow::play_page_message(const std::string& text, bool main_frame) {
  observer_->on_page_message(PageMessage{text, current_url, main_frame, document_});
  backend_.pump();
}

// Scans the scripts in evaluation order and takes the first that answers this call. The success id
// gives the value, and the error id gives a message: a JSON string as its text, anything else as
// dumped JSON.
std::optional<PageReply> FakeWindow::reply_for(std::uint64_t call_id) const {
  for (const auto& script : scripts_) {
    const auto read = read_callback(script);
    if (!read) {
      continue;
    }
    if (read->first == call_id) {
      return PageReply{true, read->second, {}};
    }
    if (read->first == call_id + 1) {
      return PageReply{
          false,
          {},
          read->second.is_string() ? read->second.get<std::string>() : read->second.dump()};
    }
  }
  return std::nullopt;
}

// Unlike the act-based calls, reading the URL is not logged.
std::expected<std::string, std::string> FakeWindow::url_impl() {
  if (failing.contains("url")) {
    return std::unexpected(std::string("url failed"));
  }
  return current_url;
}

// Logs twice, once through act and once with the target. The load result is ignored, so a
// navigation refused by on_navigation still returns success.
std::expected<void, std::string> FakeWindow::navigate_impl(const std::string& url) {
  auto done = act("navigate");
  if (!done) {
    return done;
  }
  backend_.note(fmt::format("{} navigate {}", spec_.label, url));
  (void)load(url, LoadCause::Automatic);
  return {};
}

std::expected<void, std::string> FakeWindow::reload_impl() { return act("reload"); }

std::expected<void, std::string> FakeWindow::show_impl() {
  auto done = act("show");
  if (done) {
    visible = true;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::hide_impl() {
  auto done = act("hide");
  if (done) {
    visible = false;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::minimize_impl() {
  auto done = act("minimize");
  if (done) {
    minimized = true;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::unminimize_impl() {
  auto done = act("unminimize");
  if (done) {
    minimized = false;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::maximize_impl() {
  auto done = act("maximize");
  if (done) {
    maximized = true;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::unmaximize_impl() {
  auto done = act("unmaximize");
  if (done) {
    maximized = false;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_focus_impl() {
  auto done = act("set_focus");
  if (done) {
    focused = true;
  }
  return done;
}

// Unlike destroy, close first sends CloseRequested to the observer and then tears the window down
// whatever the observer did.
std::expected<void, std::string> FakeWindow::close_impl() {
  auto done = act("close");
  if (!done) {
    return done;
  }
  WindowEvent request;
  request.kind = WindowEvent::Kind::CloseRequested;
  observer_->on_window_event(request);
  gone();
  return {};
}

std::expected<void, std::string> FakeWindow::destroy_impl() {
  auto done = act("destroy");
  if (!done) {
    return done;
  }
  gone();
  return {};
}

std::expected<bool, std::string> FakeWindow::is_visible_impl() {
  if (auto done = act("is_visible"); !done) {
    return std::unexpected(done.error());
  }
  return visible;
}

std::expected<bool, std::string> FakeWindow::is_minimized_impl() {
  if (auto done = act("is_minimized"); !done) {
    return std::unexpected(done.error());
  }
  return minimized;
}

std::expected<bool, std::string> FakeWindow::is_maximized_impl() {
  if (auto done = act("is_maximized"); !done) {
    return std::unexpected(done.error());
  }
  return maximized;
}

std::expected<bool, std::string> FakeWindow::is_fullscreen_impl() {
  if (auto done = act("is_fullscreen"); !done) {
    return std::unexpected(done.error());
  }
  return fullscreen;
}

std::expected<bool, std::string> FakeWindow::is_decorated_impl() {
  if (auto done = act("is_decorated"); !done) {
    return std::unexpected(done.error());
  }
  return decorated;
}

std::expected<void, std::string> FakeWindow::set_fullscreen_impl(bool on) {
  auto done = act("set_fullscreen");
  if (done) {
    fullscreen = on;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_decorations_impl(bool on) {
  auto done = act("set_decorations");
  if (done) {
    decorated = on;
  }
  return done;
}

std::expected<PhysicalPosition, std::string> FakeWindow::outer_position_impl() {
  if (auto done = act("outer_position"); !done) {
    return std::unexpected(done.error());
  }
  return position;
}

// The fake has no frame, so the outer size is the inner one.
std::expected<PhysicalSize, std::string> FakeWindow::outer_size_impl() {
  if (auto done = act("outer_size"); !done) {
    return std::unexpected(done.error());
  }
  return inner;
}

std::expected<PhysicalSize, std::string> FakeWindow::inner_size_impl() {
  if (auto done = act("inner_size"); !done) {
    return std::unexpected(done.error());
  }
  return inner;
}

std::expected<double, std::string> FakeWindow::scale_factor_impl() {
  if (auto done = act("scale_factor"); !done) {
    return std::unexpected(done.error());
  }
  return scale;
}

std::expected<void, std::string> FakeWindow::set_position_impl(const Position& to) {
  auto done = act("set_position");
  if (!done) {
    return done;
  }
  backend_.note(fmt::format("{} set_position {}", spec_.label, fmt_position(to)));
  // Logical values are multiplied by scale and truncated: with scale 1.5, logical 10,7 becomes
  // physical 15,10.
  if (const auto* logical = std::get_if<LogicalPosition>(&to)) {
    position = PhysicalPosition{static_cast<std::int32_t>(logical->x * scale),
                                static_cast<std::int32_t>(logical->y * scale)};
  } else {
    position = std::get<PhysicalPosition>(to);
  }
  return {};
}

std::expected<void, std::string> FakeWindow::set_size_impl(const Size& to) {
  auto done = act("set_size");
  if (!done) {
    return done;
  }
  backend_.note(fmt::format("{} set_size {}", spec_.label, fmt_size(to)));
  if (const auto* logical = std::get_if<LogicalSize>(&to)) {
    inner = PhysicalSize{static_cast<std::uint32_t>(logical->width * scale),
                         static_cast<std::uint32_t>(logical->height * scale)};
  } else {
    inner = std::get<PhysicalSize>(to);
  }
  return {};
}

std::expected<void, std::string> FakeWindow::set_ignore_cursor_events_impl(bool on) {
  auto done = act("set_ignore_cursor_events");
  if (done) {
    ignore_cursor_events = on;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_shape_impl(const std::optional<Shape>& to) {
  auto done = act("set_shape");
  if (done) {
    shape = to;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_input_shape_impl(const std::optional<Shape>& to) {
  auto done = act("set_input_shape");
  if (done) {
    input_shape = to;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_always_on_top_impl(bool on) {
  auto done = act("set_always_on_top");
  if (done) {
    always_on_top = on;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::set_background_color_impl(Rgba colour) {
  auto done = act("set_background_color");
  if (done) {
    background_color = colour;
  }
  return done;
}

std::expected<void, std::string> FakeWindow::start_dragging_impl() {
  auto done = act("start_dragging");
  // Dragging a hidden window fails with kNotShownText, but only after act has logged and passed
  // the call.
  if (done && !visible) {
    return std::unexpected(std::string(kNotShownText));
  }
  return done;
}

std::expected<void, std::string> FakeWindow::evaluate_in_document_impl(const std::string& document,
                                                                       const std::string& script) {
  // Scripts addressed to any document but the current one go into dropped_scripts_ instead of
  // scripts_, and still report success.
  if (document != document_) {
    dropped_scripts_.push_back(script);
    return {};
  }
  scripts_.push_back(script);
  return {};
}

void FakeWindow::cookies_for_url_impl(
    const std::string& url,
    std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) {
  note("cookies_for_url " + url);
  if (failing.contains("cookies_for_url")) {
    done(std::unexpected(std::string("cookies_for_url failed")));
    return;
  }
  // The answer is given synchronously, before this call returns, with the cookies set on the fake.
  done(cookies);
}

// --- FakeTray ---

FakeTray::FakeTray(FakeBackend& backend, TraySpec spec, TrayObserver& observer)
    : backend_(backend), spec_(std::move(spec)), observer_(&observer) {
  menu = spec_.menu;
  tooltip = spec_.tooltip;
  icon = spec_.icon;
}

FakeTray::~FakeTray() { backend_.tray_gone(this); }

void FakeTray::play_event(const TrayIconEvent& event) {
  // Acts out a tray event and then runs whatever the handlers posted.
  observer_->on_tray_event(event);
  backend_.pump();
}

std::expected<void, std::string> FakeTray::set_menu(const std::optional<Menu>& to) {
  // Tray calls log before checking failing, so failed calls appear in calls() too.
  backend_.note(fmt::format("tray {} set_menu", spec_.id));
  if (failing.contains("set_menu")) {
    return std::unexpected(std::string("set_menu failed"));
  }
  menu = to;
  return {};
}

std::expected<void, std::string> FakeTray::set_tooltip(const std::optional<std::string>& to) {
  // An absent tooltip is logged as an empty text.
  backend_.note(fmt::format("tray {} set_tooltip {}", spec_.id, to.value_or("")));
  if (failing.contains("set_tooltip")) {
    return std::unexpected(std::string("set_tooltip failed"));
  }
  tooltip = to;
  return {};
}

std::expected<void, std::string> FakeTray::set_icon(const std::optional<RgbaImage>& to) {
  backend_.note(fmt::format("tray {} set_icon", spec_.id));
  if (failing.contains("set_icon")) {
    return std::unexpected(std::string("set_icon failed"));
  }
  icon = to;
  return {};
}

// --- FakeBackend ---

FakeBackend::FakeBackend() : main_thread_(std::this_thread::get_id()) {}

// Returns a copy taken under the lock, so tests may read it while other threads still log.
std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeBackend::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Linear search of the listed windows: the first with the label wins, and a destroyed window is no
// longer listed.
FakeWindow* FakeBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (auto* window : windows_) {
    if (window->label() == label) {
      return window;
    }
  }
  return nullptr;
}

std::vector<FakeWindow*> FakeBackend::open_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

FakeTray* FakeBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (auto* tray : trays_) {
    if (tray->spec().id == id) {
      return tray;
    }
  }
  return nullptr;
}

// Unlisting an absent pointer does nothing, so a window that was destroyed and then released is
// removed only once.
void FakeBackend::window_gone(FakeWindow* window) {
  std::lock_guard lock(mutex_);
  std::erase(windows_, window);
}

void FakeBackend::window_released(FakeWindow* window) {
  std::lock_guard lock(mutex_);
  std::erase(windows_, window);
  // Labels are tagged when the destruction happens off the thread that built the backend or last
  // entered run_loop, so the log shows which thread freed each window.
  released_.push_back(std::this_thread::get_id() == main_thread_
                          ? window->label()
                          : window->label() + " (off the main thread)");
}

std::vector<std::string> FakeBackend::released_windows() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void FakeBackend::tray_gone(FakeTray* tray) {
  std::lock_guard lock(mutex_);
  std::erase(trays_, tray);
}

// Tasks are taken one at a time and run with the lock released, so a task may post further tasks,
// which this same call then runs. The count covers all of them.
std::size_t FakeBackend::pump() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return ran;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// run_loop runs the steps one at a time, with a pump after each.
void FakeBackend::then(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

// Without an attached observer the event is skipped, but queued tasks still run.
void FakeBackend::play_end_request() {
  if (observer_ != nullptr) {
    observer_->on_end_requested();
  }
  pump();
}

void FakeBackend::play_menu_event(const std::string& id) {
  if (observer_ != nullptr) {
    observer_->on_menu_event(id);
  }
  pump();
}

void FakeBackend::play_second_launch(std::vector<std::string> args, std::filesystem::path dir) {
  // The delivery is posted rather than called, so it runs during the pump below. Nothing is
  // delivered unless claim_single_instance kept a handler.
  if (second_launch_) {
    auto deliver = second_launch_;
    post([deliver, args = std::move(args), dir = std::move(dir)] { deliver(args, dir); });
  }
  pump();
}

bool FakeBackend::play_shortcut(const std::string& shortcut, bool pressed) {
  const auto keys = parse_accelerator(shortcut);
  if (!keys) {
    return false;
  }
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    // The text is parsed and rewritten with accelerator_text, so it matches the key under which
    // register_global_shortcut stored the handler even when written differently.
    const auto found = shortcuts.find(accelerator_text(*keys));
    if (found == shortcuts.end()) {
      return false;
    }
    handler = found->second;
  }
  // The handler is copied out and called after the lock is released, so it may itself use the
  // backend's locking calls.
  handler(pressed);
  pump();
  return true;
}

std::optional<LocalResponse> FakeBackend::request_builtin_file(std::string_view path) {
  if (observer_ == nullptr) {
    return std::nullopt;
  }
  return observer_->serve_builtin_file(path);
}

void FakeBackend::attach(BackendObserver& observer) {
  note("attach");
  observer_ = &observer;
}

std::vector<std::string> FakeBackend::process_arguments() { return arguments; }
std::filesystem::path FakeBackend::working_folder() { return cwd; }
std::filesystem::path FakeBackend::executable_path() { return executable; }

void FakeBackend::restart_program(const std::filesystem::path& program) {
  note("restart_program " + program.string());
  restarted_programs.push_back(program);
}

void FakeBackend::restart_process() {
  note("restart_process");
  ++restarts;
}

bool FakeBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Once run_loop has ended, a post is refused with false and the task is not kept. after_post runs
// outside the lock, so it may call back into the backend.
bool FakeBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      return false;
    }
    tasks_.push_back(std::move(task));
  }
  if (after_post) {
    after_post();
  }
  return true;
}

int FakeBackend::run_loop(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    // The calling thread becomes the main thread for is_main_thread from here on.
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    calls_.push_back("run_loop");
  }
  on_ready();
  pump();
  // A quit code stops the loop before the next step. When the steps run out without a quit, the
  // loop ends and returns kIdle.
  while (!quit_code) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (steps_.empty()) {
        break;
      }
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    step();
    pump();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
    // Like a real loop, tasks still queued when it ends are dropped unrun.
    dropped.swap(tasks_);
  }
  // The dropped tasks are destroyed outside the lock. Destructors of what they captured, such as a
  // promise that then reports a broken promise to its waiter, therefore run without mutex_ held.
  dropped.clear();
  return quit_code.value_or(kIdle);
}

void FakeBackend::quit_loop(int code) {
  note(fmt::format("quit_loop {}", code));
  // Only the first code is kept; later quits are logged but change nothing.
  if (!quit_code) {
    quit_code = code;
  }
}

std::expected<std::unique_ptr<NativeWindow>, std::string> FakeBackend::create_window(
    const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) {
  note(fmt::format("create_window {} {}", spec.label, spec.url));
  // failing_windows maps a label to the error text for creating that window; the owner is not
  // used.
  if (const auto failing = failing_windows.find(spec.label); failing != failing_windows.end()) {
    return std::unexpected(failing->second);
  }
  (void)owner;
  auto window = std::make_unique<FakeWindow>(*this, spec, observer);
  std::lock_guard lock(mutex_);
  // The window is listed only after it is fully built, and stays listed until it is gone or
  // destroyed.
  windows_.push_back(window.get());
  return window;
}

std::expected<void, std::string> FakeBackend::set_app_menu(const Menu& menu) {
  note("set_app_menu");
  if (failing_menu) {
    return std::unexpected(*failing_menu);
  }
  app_menu = menu;
  return {};
}

std::expected<std::unique_ptr<NativeTray>, std::string> FakeBackend::create_tray(
    const TraySpec& spec, TrayObserver& observer) {
  note(fmt::format("create_tray {}", spec.id));
  if (failing_tray) {
    return std::unexpected(*failing_tray);
  }
  auto tray = std::make_unique<FakeTray>(*this, spec, observer);
  std::lock_guard lock(mutex_);
  trays_.push_back(tray.get());
  return tray;
}

std::expected<PhysicalPosition, std::string> FakeBackend::cursor_position() {
  note("cursor_position");
  if (failing_cursor) {
    return std::unexpected(*failing_cursor);
  }
  return cursor;
}

std::expected<std::optional<Monitor>, std::string> FakeBackend::monitor_from_point(double x,
                                                                                   double y) {
  note(fmt::format("monitor_from_point {},{}", x, y));
  for (const auto& monitor : monitors) {
    // Monitors cover half-open rectangles, so a point on the right or bottom edge belongs to the
    // next monitor. The first match wins, and no match is an empty answer, not an error.
    if (x >= monitor.position.x && y >= monitor.position.y &&
        x < monitor.position.x + static_cast<double>(monitor.size.width) &&
        y < monitor.position.y + static_cast<double>(monitor.size.height)) {
      return monitor;
    }
  }
  return std::optional<Monitor>{};
}

std::expected<std::optional<Monitor>, std::string> FakeBackend::primary_monitor() {
  note("primary_monitor");
  if (monitors.empty()) {
    return std::optional<Monitor>{};
  }
  // The first monitor in the list counts as the primary one.
  return monitors.front();
}

std::expected<std::vector<Monitor>, std::string> FakeBackend::available_monitors() {
  note("available_monitors");
  return monitors;
}

InstanceRole FakeBackend::claim_single_instance(
    const std::string& identifier, const std::vector<std::string>& args,
    const std::filesystem::path& dir,
    std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch) {
  note(fmt::format("claim_single_instance {}", identifier));
  (void)dir;
  // When another instance is set as running, the arguments are recorded as handed over and the
  // callback is not kept, so play_second_launch delivers nothing.
  if (another_instance_running) {
    handed_over.push_back(args);
    return InstanceRole::Secondary;
  }
  second_launch_ = std::move(on_second_launch);
  return InstanceRole::Primary;
}

std::expected<void, std::string> FakeBackend::register_link_scheme(const std::string& scheme) {
  note(fmt::format("register_link_scheme {}", scheme));
  if (failing_link_scheme) {
    return std::unexpected(*failing_link_scheme);
  }
  registered_schemes.push_back(scheme);
  return {};
}

std::expected<void, std::string> FakeBackend::open_url(const std::string& url) {
  note(fmt::format("open_url {}", url));
  if (failing_open) {
    return std::unexpected(*failing_open);
  }
  opened_urls.push_back(url);
  return {};
}

std::expected<void, std::string> FakeBackend::reveal_item_in_dir(
    const std::filesystem::path& path) {
  note(fmt::format("reveal_item_in_dir {}", path.string()));
  if (failing_open) {
    return std::unexpected(*failing_open);
  }
  revealed.push_back(path);
  return {};
}

void FakeBackend::show_message_dialog(const MessageDialog& dialog, NativeWindow* parent,
                                      std::function<void(bool)> answer) {
  note(fmt::format("show_message_dialog {}", dialog.title));
  std::optional<std::string> parent_label;
  if (const auto* window = dynamic_cast<FakeWindow*>(parent)) {
    parent_label = window->label();
  }
  // Dialogs are kept with their answer callbacks for a test to answer later. Only a FakeWindow
  // parent is named by label.
  dialogs.push_back(FakeDialog{dialog, parent_label, std::move(answer), {}, {}});
}

void FakeBackend::show_choice_dialog(const MessageDialog& dialog,
                                     const std::vector<std::string>& buttons, NativeWindow* parent,
                                     std::function<void(DialogChoice)> answer) {
  note(fmt::format("show_choice_dialog {}", dialog.title));
  std::optional<std::string> parent_label;
  if (const auto* window = dynamic_cast<FakeWindow*>(parent)) {
    parent_label = window->label();
  }
  dialogs.push_back(FakeDialog{dialog, parent_label, {}, buttons, std::move(answer)});
}

std::expected<void, std::string> FakeBackend::show_notification(const Notification& notification) {
  note(fmt::format("show_notification {}", notification.title));
  if (failing_notification) {
    return std::unexpected(*failing_notification);
  }
  notifications.push_back(notification);
  return {};
}

std::expected<void, std::string> FakeBackend::register_global_shortcut(
    const Accelerator& accelerator, std::function<void(bool pressed)> handler) {
  const std::string text = accelerator_text(accelerator);
  note(fmt::format("register_global_shortcut {}", text));
  // A shortcut listed in taken_shortcuts fails as already registered. Any other registration
  // stores or replaces the handler under its normalised text.
  if (std::find(taken_shortcuts.begin(), taken_shortcuts.end(), accelerator) !=
      taken_shortcuts.end()) {
    return std::unexpected(fmt::format("{} is already registered", text));
  }
  std::lock_guard lock(mutex_);
  shortcuts[text] = std::move(handler);
  return {};
}

std::expected<bool, std::string> FakeBackend::autostart_enabled(const std::string& app_name) {
  note(fmt::format("autostart_enabled {}", app_name));
  return autostart;
}

std::expected<void, std::string> FakeBackend::set_autostart(const std::string& app_name, bool on,
                                                            const std::vector<std::string>& args) {
  // Only the count of arguments is logged, and the arguments themselves are not kept.
  note(fmt::format("set_autostart {} {} {}", app_name, on, args.size()));
  autostart = on;
  return {};
}

}  // namespace nrv::framework
