// The one place that refuses operations on a destroyed platform window.

#include "nrv/framework/backend.hpp"

namespace nrv::framework {
namespace {

// The error text every guarded method returns once the window is destroyed.
constexpr const char* kWindowDestroyed = "window destroyed";

}  // namespace

// Runs the operation only while destroyed() is false. The return type is the operation's own, so
// std::unexpected with a string must convert to it, which holds for each std::expected<...,
// std::string> used below. Each lambda runs before this returns, so capturing the caller's
// arguments by reference is enough.
template <class Operation>
auto NativeWindow::unless_destroyed(Operation operation) -> decltype(operation()) {
  if (destroyed()) {
    return std::unexpected(std::string(kWindowDestroyed));
  }
  return operation();
}

// Every public method below follows the same shape: it forwards to its _impl counterpart through
// unless_destroyed and passes its arguments through unchanged.
std::expected<std::string, std::string> NativeWindow::url() {
  return unless_destroyed([&] { return url_impl(); });
}

std::expected<void, std::string> NativeWindow::navigate(const std::string& url) {
  return unless_destroyed([&] { return navigate_impl(url); });
}

std::expected<void, std::string> NativeWindow::reload() {
  return unless_destroyed([&] { return reload_impl(); });
}

std::expected<void, std::string> NativeWindow::show() {
  return unless_destroyed([&] { return show_impl(); });
}

std::expected<void, std::string> NativeWindow::hide() {
  return unless_destroyed([&] { return hide_impl(); });
}

std::expected<void, std::string> NativeWindow::minimize() {
  return unless_destroyed([&] { return minimize_impl(); });
}

std::expected<void, std::string> NativeWindow::unminimize() {
  return unless_destroyed([&] { return unminimize_impl(); });
}

std::expected<void, std::string> NativeWindow::maximize() {
  return unless_destroyed([&] { return maximize_impl(); });
}

std::expected<void, std::string> NativeWindow::unmaximize() {
  return unless_destroyed([&] { return unmaximize_impl(); });
}

std::expected<void, std::string> NativeWindow::set_focus() {
  return unless_destroyed([&] { return set_focus_impl(); });
}

// A close on a destroyed window returns the "window destroyed" error and never reaches close_impl.
std::expected<void, std::string> NativeWindow::close() {
  return unless_destroyed([&] { return close_impl(); });
}

// Guarded like the rest, so a destroy after the window is already destroyed reports the error
// instead of calling destroy_impl a second time.
std::expected<void, std::string> NativeWindow::destroy() {
  return unless_destroyed([&] { return destroy_impl(); });
}

// For the bool queries, false is an answer about a live window, while a destroyed window yields an
// error and no value at all.
std::expected<bool, std::string> NativeWindow::is_visible() {
  return unless_destroyed([&] { return is_visible_impl(); });
}

std::expected<bool, std::string> NativeWindow::is_minimized() {
  return unless_destroyed([&] { return is_minimized_impl(); });
}

std::expected<bool, std::string> NativeWindow::is_maximized() {
  return unless_destroyed([&] { return is_maximized_impl(); });
}

std::expected<bool, std::string> NativeWindow::is_fullscreen() {
  return unless_destroyed([&] { return is_fullscreen_impl(); });
}

std::expected<bool, std::string> NativeWindow::is_decorated() {
  return unless_destroyed([&] { return is_decorated_impl(); });
}

std::expected<void, std::string> NativeWindow::set_fullscreen(bool on) {
  return unless_destroyed([&] { return set_fullscreen_impl(on); });
}

std::expected<void, std::string> NativeWindow::set_decorations(bool on) {
  return unless_destroyed([&] { return set_decorations_impl(on); });
}

// Positions and sizes come back as physical values from the _impl methods; setters below take
// Position and Size as given.
std::expected<PhysicalPosition, std::string> NativeWindow::outer_position() {
  return unless_destroyed([&] { return outer_position_impl(); });
}

std::expected<PhysicalSize, std::string> NativeWindow::outer_size() {
  return unless_destroyed([&] { return outer_size_impl(); });
}

std::expected<PhysicalSize, std::string> NativeWindow::inner_size() {
  return unless_destroyed([&] { return inner_size_impl(); });
}

std::expected<double, std::string> NativeWindow::scale_factor() {
  return unless_destroyed([&] { return scale_factor_impl(); });
}

std::expected<void, std::string> NativeWindow::set_position(const Position& position) {
  return unless_destroyed([&] { return set_position_impl(position); });
}

std::expected<void, std::string> NativeWindow::set_size(const Size& size) {
  return unless_destroyed([&] { return set_size_impl(size); });
}

std::expected<void, std::string> NativeWindow::set_ignore_cursor_events(bool on) {
  return unless_destroyed([&] { return set_ignore_cursor_events_impl(on); });
}

// An empty optional is forwarded as is to set_shape_impl; this method gives it no meaning of its
// own.
std::expected<void, std::string> NativeWindow::set_shape(const std::optional<Shape>& shape) {
  return unless_destroyed([&] { return set_shape_impl(shape); });
}

std::expected<void, std::string> NativeWindow::set_input_shape(const std::optional<Shape>& shape) {
  return unless_destroyed([&] { return set_input_shape_impl(shape); });
}

std::expected<void, std::string> NativeWindow::set_always_on_top(bool on) {
  return unless_destroyed([&] { return set_always_on_top_impl(on); });
}

std::expected<void, std::string> NativeWindow::set_background_color(Rgba colour) {
  return unless_destroyed([&] { return set_background_color_impl(colour); });
}

std::expected<void, std::string> NativeWindow::start_dragging() {
  return unless_destroyed([&] { return start_dragging_impl(); });
}

// Both strings go to evaluate_in_document_impl unchanged.
std::expected<void, std::string> NativeWindow::evaluate_in_document(const std::string& document,
                                                                    const std::string& script) {
  return unless_destroyed([&] { return evaluate_in_document_impl(document, script); });
}

// Cannot use unless_destroyed because the result arrives through a callback and the method returns
// nothing.
void NativeWindow::cookies_for_url(
    const std::string& url,
    std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) {
  if (destroyed()) {
    // On a destroyed window the callback runs right away, on the caller's thread, before this
    // method returns.
    done(std::unexpected(std::string(kWindowDestroyed)));
    return;
  }
  // Otherwise the callback is handed to cookies_for_url_impl, which decides when and where it
  // runs.
  cookies_for_url_impl(url, std::move(done));
}

}  // namespace nrv::framework
