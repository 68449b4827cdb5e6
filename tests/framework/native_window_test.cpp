// The rule every platform window keeps in one place (NativeWindow): once destroyed, each of its
// operations fails with "window destroyed" and reaches nothing of the backend.

#include <gtest/gtest.h>

#include <functional>

#include "nrv/framework/fake_backend.hpp"

namespace nrv::framework {
namespace {

// Answers every callback with a fixed refusal or no-op, except window events, which it counts so
// the test can show that close on a destroyed window reports no close request.
struct CountingObserver final : WindowObserver {
  int window_events = 0;
  bool on_navigation(const std::string&) override { return true; }
  NativeWindow* on_new_window(const NewWindowRequest&) override { return nullptr; }
  void on_page_load(const std::string&, PageLoadEvent, LoadCause) override {}
  void on_document_replaced() override {}
  std::shared_ptr<DownloadObserver> on_download_started() override { return nullptr; }
  bool on_permission_request(PermissionKind) override { return false; }
  void on_window_event(const WindowEvent&) override { ++window_events; }
  void on_page_message(const PageMessage&) override {}
};

// Folds any std::expected into one string, "(done)" on success and the error text otherwise, so
// every operation in the table compares against "window destroyed" the same way, whatever its
// value type.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(done)") : result.error();
}

TEST(NativeWindow, ADestroyedWindowRefusesEveryOperationAndDoesNothing) {
  FakeBackend fake;
  CountingObserver observer;
  WindowSpec spec;
  spec.label = "main";
  spec.url = "https://app.example.com/";
  auto made = fake.create_window(spec, nullptr, observer);
  ASSERT_TRUE(made.has_value());
  // made is dereferenced twice, once for the expected and once for the window handle it holds.
  NativeWindow& window = **made;
  EXPECT_FALSE(window.destroyed());
  // A show that succeeds before destroy shows the window worked, so the later refusals come from
  // destroy alone.
  EXPECT_TRUE(window.show().has_value());
  ASSERT_TRUE(window.destroy().has_value());
  EXPECT_TRUE(window.destroyed());
  // Backend calls and window events are counted only after destroy, so the checks at the end
  // measure just what the refused operations did.
  const auto calls = fake.calls().size();
  const int events = observer.window_events;

  using Operation = std::function<std::string(NativeWindow&)>;
  // Each entry pairs a name for failure messages with a call on the window; the table includes a
  // second destroy and a close, which must be refused like the rest.
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"url", [](NativeWindow& w) { return error_of(w.url()); }},
      {"navigate", [](NativeWindow& w) { return error_of(w.navigate("https://x.example/")); }},
      {"reload", [](NativeWindow& w) { return error_of(w.reload()); }},
      {"show", [](NativeWindow& w) { return error_of(w.show()); }},
      {"hide", [](NativeWindow& w) { return error_of(w.hide()); }},
      {"minimize", [](NativeWindow& w) { return error_of(w.minimize()); }},
      {"unminimize", [](NativeWindow& w) { return error_of(w.unminimize()); }},
      {"maximize", [](NativeWindow& w) { return error_of(w.maximize()); }},
      {"unmaximize", [](NativeWindow& w) { return error_of(w.unmaximize()); }},
      {"set_focus", [](NativeWindow& w) { return error_of(w.set_focus()); }},
      {"close", [](NativeWindow& w) { return error_of(w.close()); }},
      {"destroy", [](NativeWindow& w) { return error_of(w.destroy()); }},
      {"is_visible", [](NativeWindow& w) { return error_of(w.is_visible()); }},
      {"is_minimized", [](NativeWindow& w) { return error_of(w.is_minimized()); }},
      {"is_maximized", [](NativeWindow& w) { return error_of(w.is_maximized()); }},
      {"is_fullscreen", [](NativeWindow& w) { return error_of(w.is_fullscreen()); }},
      {"is_decorated", [](NativeWindow& w) { return error_of(w.is_decorated()); }},
      {"set_fullscreen", [](NativeWindow& w) { return error_of(w.set_fullscreen(true)); }},
      {"set_decorations", [](NativeWindow& w) { return error_of(w.set_decorations(false)); }},
      {"outer_position", [](NativeWindow& w) { return error_of(w.outer_position()); }},
      {"outer_size", [](NativeWindow& w) { return error_of(w.outer_size()); }},
      {"inner_size", [](NativeWindow& w) { return error_of(w.inner_size()); }},
      {"scale_factor", [](NativeWindow& w) { return error_of(w.scale_factor()); }},
      {"set_position",
       [](NativeWindow& w) {
         return error_of(w.set_position(LogicalPosition{1, 2}));
       }},
      {"set_size",
       [](NativeWindow& w) {
         return error_of(w.set_size(LogicalSize{3, 4}));
       }},
      {"set_ignore_cursor_events",
       [](NativeWindow& w) { return error_of(w.set_ignore_cursor_events(true)); }},
      {"set_shape", [](NativeWindow& w) { return error_of(w.set_shape(Shape{})); }},
      {"set_input_shape", [](NativeWindow& w) { return error_of(w.set_input_shape(Shape{})); }},
      {"set_always_on_top", [](NativeWindow& w) { return error_of(w.set_always_on_top(true)); }},
      {"set_background_color",
       [](NativeWindow& w) { return error_of(w.set_background_color(Rgba{})); }},
      {"start_dragging", [](NativeWindow& w) { return error_of(w.start_dragging()); }},
      {"evaluate_in_document",
       [](NativeWindow& w) { return error_of(w.evaluate_in_document("document-1", "1")); }},
      {"cookies_for_url",
       [](NativeWindow& w) {
         // cookies_for_url answers through a callback; if that callback has not run by the time
         // the lambda returns, this text stays and the comparison fails, so the refusal must be
         // delivered before cookies_for_url returns.
         std::string answer = "(no answer yet)";
         w.cookies_for_url("https://app.example.com/",
                           [&](std::expected<std::vector<Cookie>, std::string> cookies) {
                             answer = error_of(cookies);
                           });
         return answer;
       }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(operation(window), "window destroyed") << name;
  }
  // Equal counts mean that no refused operation, including navigate, reload and
  // evaluate_in_document, added a recorded backend call.
  EXPECT_EQ(fake.calls().size(), calls) << "an operation reached the backend";
  EXPECT_EQ(observer.window_events, events) << "close reported a close request";
  // The cast relies on FakeBackend having made a FakeWindow; empty script lists show that
  // evaluate_in_document added nothing to either list.
  EXPECT_TRUE(static_cast<FakeWindow&>(window).scripts().empty());
  EXPECT_TRUE(static_cast<FakeWindow&>(window).dropped_scripts().empty());
}

}  // namespace
}  // namespace nrv::framework
