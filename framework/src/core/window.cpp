/*
 * Collects a window's settings and handlers through a chaining builder, and gives programs a
 * WebviewWindow handle whose calls are carried to the native window on the main thread. Each
 * handle shares a WindowRecord that links weakly to the runtime and holds the native window, a
 * destroyed flag and the registered event handlers. Most handle methods go through window_call,
 * which fails with a text when the runtime has ended or the window is gone. Cookie reading instead
 * posts to the backend and waits for an asynchronous answer, and emits go through the runtime by
 * label.
 */
#include <fmt/format.h>

#include "core/runtime.hpp"

namespace nrv::framework {

using detail::Runtime;
using detail::WindowRecord;

// --- WindowBuilder ---

WindowBuilder::WindowBuilder(std::string label, std::string url) {
  // The label and starting URL are the only settings a builder requires. Everything else keeps
  // whatever WindowSpec holds by default until a setter is called.
  spec_.label = std::move(label);
  spec_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string text) {
  spec_.title = std::move(text);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  // Sizes and positions are stored as logical values, and calling a setter again replaces the
  // earlier value.
  spec_.inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  spec_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::max_inner_size(double width, double height) {
  spec_.max_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  spec_.position = LogicalPosition{x, y};
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  spec_.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::minimizable(bool on) {
  spec_.minimizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::maximizable(bool on) {
  spec_.maximizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::closable(bool on) {
  spec_.closable = on;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  spec_.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::shadow(bool on) {
  spec_.shadow = on;
  return *this;
}
WindowBuilder& WindowBuilder::transparent(bool on) {
  spec_.transparent = on;
  return *this;
}
WindowBuilder& WindowBuilder::background_color(Rgba colour) {
  spec_.background_color = colour;
  return *this;
}
WindowBuilder& WindowBuilder::theme(std::optional<Theme> theme) {
  spec_.theme = theme;
  return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool on) {
  spec_.always_on_top = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible_on_all_workspaces(bool on) {
  spec_.visible_on_all_workspaces = on;
  return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool on) {
  spec_.skip_taskbar = on;
  return *this;
}
WindowBuilder& WindowBuilder::skip_pager(bool on) {
  spec_.skip_pager = on;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool on) {
  spec_.focused = on;
  return *this;
}
WindowBuilder& WindowBuilder::focusable(bool on) {
  spec_.focusable = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  spec_.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::accept_first_mouse(bool on) {
  spec_.accept_first_mouse = on;
  return *this;
}
// The owner is named by its label, not by a window handle.
WindowBuilder& WindowBuilder::owner(std::string label) {
  spec_.owner = std::move(label);
  return *this;
}
WindowBuilder& WindowBuilder::app_menu(bool on) {
  spec_.app_menu = on;
  return *this;
}
// Only a position or size that the features carry replaces the builder's value. The opener, by
// contrast, is always overwritten from the features.
WindowBuilder& WindowBuilder::window_features(const NewWindowFeatures& features) {
  if (features.position) {
    spec_.position = features.position;
  }
  if (features.size) {
    spec_.inner_size = features.size;
  }
  spec_.opener = features.opener;
  return *this;
}
// Scripts accumulate in call order, unlike the other settings, where a later call replaces the
// earlier one.
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  spec_.initialization_scripts.push_back(std::move(script));
  return *this;
}
// The handlers are held beside spec_ rather than inside it, and each setter replaces the previous
// handler.
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  navigation_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  new_window_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHandler handler) {
  download_ = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_permission_request(PermissionRequestHandler handler) {
  permission_request_ = std::move(handler);
  return *this;
}

// --- WebviewWindow ---

namespace {

// Carries one operation to the main thread and back; every failure is a text.
template <class Op>
auto window_call(const std::shared_ptr<WindowRecord>& record, Op op)
    -> decltype(op(std::declval<NativeWindow&>())) {
  using Result = decltype(op(std::declval<NativeWindow&>()));
  // Result is whatever the operation returns, an expected of its value and a text. That lets the
  // error paths below return a bare unexpected text.
  auto runtime = record->runtime.lock();
  if (!runtime) {
    return std::unexpected(std::string("the application has ended"));
  }
  auto done = runtime->on_main([record, op]() -> Result {
    // Checked on the main thread just before the call, so a window destroyed after the handle was
    // made yields an error instead of a call on a missing native window.
    if (record->destroyed || !record->native) {
      return std::unexpected(fmt::format("the window \"{}\" is gone", record->label));
    }
    return op(*record->native);
  });
  if (!done) {
    return std::unexpected(done.error());
  }
  // Moved out because the result may hold a string or a vector.
  return std::move(*done);
}

}  // namespace

// A handle only shares the record, so all copies of a handle address the same window.
WebviewWindow::WebviewWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}

const std::string& WebviewWindow::label() const noexcept { return record_->label; }

std::expected<std::string, std::string> WebviewWindow::url() const {
  // Like every window_call method below, this one wraps a single native call. Errors from the
  // native side and from window_call arrive in the same text form.
  return window_call(record_, [](NativeWindow& w) { return w.url(); });
}
std::expected<void, std::string> WebviewWindow::navigate(const std::string& url) const {
  return window_call(record_, [url](NativeWindow& w) { return w.navigate(url); });
}
std::expected<void, std::string> WebviewWindow::reload() const {
  return window_call(record_, [](NativeWindow& w) { return w.reload(); });
}
std::expected<void, std::string> WebviewWindow::show() const {
  return window_call(record_, [](NativeWindow& w) { return w.show(); });
}
std::expected<void, std::string> WebviewWindow::hide() const {
  return window_call(record_, [](NativeWindow& w) { return w.hide(); });
}
std::expected<void, std::string> WebviewWindow::minimize() const {
  return window_call(record_, [](NativeWindow& w) { return w.minimize(); });
}
std::expected<void, std::string> WebviewWindow::unminimize() const {
  return window_call(record_, [](NativeWindow& w) { return w.unminimize(); });
}
std::expected<void, std::string> WebviewWindow::maximize() const {
  return window_call(record_, [](NativeWindow& w) { return w.maximize(); });
}
std::expected<void, std::string> WebviewWindow::unmaximize() const {
  return window_call(record_, [](NativeWindow& w) { return w.unmaximize(); });
}
std::expected<void, std::string> WebviewWindow::set_focus() const {
  return window_call(record_, [](NativeWindow& w) { return w.set_focus(); });
}
std::expected<void, std::string> WebviewWindow::close() const {
  return window_call(record_, [](NativeWindow& w) { return w.close(); });
}
std::expected<void, std::string> WebviewWindow::destroy() const {
  return window_call(record_, [](NativeWindow& w) { return w.destroy(); });
}
// Queries return their answer through the same path, so even a simple flag read can fail when the
// window is gone.
std::expected<bool, std::string> WebviewWindow::is_visible() const {
  return window_call(record_, [](NativeWindow& w) { return w.is_visible(); });
}
std::expected<bool, std::string> WebviewWindow::is_minimized() const {
  return window_call(record_, [](NativeWindow& w) { return w.is_minimized(); });
}
std::expected<bool, std::string> WebviewWindow::is_maximized() const {
  return window_call(record_, [](NativeWindow& w) { return w.is_maximized(); });
}
std::expected<bool, std::string> WebviewWindow::is_fullscreen() const {
  return window_call(record_, [](NativeWindow& w) { return w.is_fullscreen(); });
}
std::expected<bool, std::string> WebviewWindow::is_decorated() const {
  return window_call(record_, [](NativeWindow& w) { return w.is_decorated(); });
}
std::expected<void, std::string> WebviewWindow::set_fullscreen(bool on) const {
  return window_call(record_, [on](NativeWindow& w) { return w.set_fullscreen(on); });
}
std::expected<void, std::string> WebviewWindow::set_decorations(bool on) const {
  return window_call(record_, [on](NativeWindow& w) { return w.set_decorations(on); });
}
std::expected<PhysicalPosition, std::string> WebviewWindow::outer_position() const {
  return window_call(record_, [](NativeWindow& w) { return w.outer_position(); });
}
std::expected<PhysicalSize, std::string> WebviewWindow::outer_size() const {
  return window_call(record_, [](NativeWindow& w) { return w.outer_size(); });
}
std::expected<PhysicalSize, std::string> WebviewWindow::inner_size() const {
  return window_call(record_, [](NativeWindow& w) { return w.inner_size(); });
}
std::expected<double, std::string> WebviewWindow::scale_factor() const {
  return window_call(record_, [](NativeWindow& w) { return w.scale_factor(); });
}
std::expected<void, std::string> WebviewWindow::set_position(Position position) const {
  return window_call(record_, [position](NativeWindow& w) { return w.set_position(position); });
}
std::expected<void, std::string> WebviewWindow::set_size(Size size) const {
  return window_call(record_, [size](NativeWindow& w) { return w.set_size(size); });
}
std::expected<void, std::string> WebviewWindow::set_ignore_cursor_events(bool on) const {
  return window_call(record_, [on](NativeWindow& w) { return w.set_ignore_cursor_events(on); });
}
// The optional shape is moved into the task so the by-value parameter is not copied again.
std::expected<void, std::string> WebviewWindow::set_shape(std::optional<Shape> shape) const {
  return window_call(record_,
                     [shape = std::move(shape)](NativeWindow& w) { return w.set_shape(shape); });
}
std::expected<void, std::string> WebviewWindow::set_input_shape(std::optional<Shape> shape) const {
  return window_call(
      record_, [shape = std::move(shape)](NativeWindow& w) { return w.set_input_shape(shape); });
}
std::expected<void, std::string> WebviewWindow::set_always_on_top(bool on) const {
  return window_call(record_, [on](NativeWindow& w) { return w.set_always_on_top(on); });
}
std::expected<void, std::string> WebviewWindow::set_background_color(Rgba colour) const {
  return window_call(record_, [colour](NativeWindow& w) { return w.set_background_color(colour); });
}
std::expected<void, std::string> WebviewWindow::start_dragging() const {
  return window_call(record_, [](NativeWindow& w) { return w.start_dragging(); });
}

// Handlers are appended under handlers_mutex, so they may be added from any thread. Nothing here
// removes one, so each added handler stays in the record.
void WebviewWindow::on_window_event(WindowEventHandler handler) const {
  std::lock_guard lock(record_->handlers_mutex);
  record_->event_handlers.push_back(std::move(handler));
}

std::expected<std::vector<Cookie>, std::string> WebviewWindow::cookies_for_url(
    const std::string& url) const {
  using Result = std::expected<std::vector<Cookie>, std::string>;
  auto runtime = record_->runtime.lock();
  if (!runtime) {
    return std::unexpected(std::string("the application has ended"));
  }
  if (runtime->backend->is_main_thread()) {
    // The cookie store answers through the main loop, which this thread would be blocking.
    return std::unexpected(std::string("cookies cannot be read on the main thread"));
  }
  // The promise is shared because both the posted task and the later cookie callback need it, and
  // either may outlive the others. The future is taken before posting.
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  auto record = record_;
  // This path posts straight to the backend rather than using on_main, because the native call
  // answers through a callback instead of a return value.
  const bool posted = runtime->backend->post([record, url, promise] {
    // Checked inside the task, on the loop's thread, so a window destroyed between the post and
    // its run answers with a text.
    if (record->destroyed || !record->native) {
      promise->set_value(std::unexpected(fmt::format("the window \"{}\" is gone", record->label)));
      return;
    }
    record->native->cookies_for_url(
        url, [promise](Result result) { promise->set_value(std::move(result)); });
  });
  // post refuses once the loop has ended, and then no task would ever fill the promise.
  if (!posted) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  // If the task is dropped unrun, or the callback is destroyed without being called, the promise
  // is destroyed without a value. get then throws future_error for the broken promise, which maps
  // to the same ended-loop text.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the event loop has ended"));
  }
}

std::expected<void, std::string> WebviewWindow::emit(const std::string& event,
                                                     const nrv::Json& payload) const {
  // Events go out through the runtime, addressed by this window's label, so the native window is
  // not touched here.
  auto runtime = record_->runtime.lock();
  if (!runtime) {
    return std::unexpected(std::string("the application has ended"));
  }
  return runtime->emit_to(record_->label, event, payload);
}

// Same as emit, except that the payload is handed over as JSON text.
std::expected<void, std::string> WebviewWindow::emit_json_text(const std::string& event,
                                                               std::string_view text) const {
  auto runtime = record_->runtime.lock();
  if (!runtime) {
    return std::unexpected(std::string("the application has ended"));
  }
  return runtime->emit_json_text_to(record_->label, event, text);
}

}  // namespace nrv::framework
