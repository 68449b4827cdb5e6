#include "voice/app_pages.hpp"

#include "navigation/origin.hpp"

namespace nrv::app {

namespace {

void emit_on_main(const framework::App& app, const Url& app_url, const std::string& event,
                  std::string_view payload_text) {
  for (const auto& [label, window] : app.webview_windows()) {
    if (label == "voice") {
      continue;
    }
    auto address = window.url();
    if (!address) {
      continue;
    }
    auto parsed = Url::parse(*address);
    if (!parsed || !same_origin(*parsed, app_url)) {
      continue;
    }
    (void)window.emit_json_text(event, payload_text);
  }
}

}  // namespace

void emit_to_app_pages(const framework::App& app, const Url& app_url, const std::string& event,
                       std::string_view payload_text) {
  if (app.on_main_thread()) {
    emit_on_main(app, app_url, event, payload_text);
    return;
  }
  // One trip to the main thread for every window: asked from here, each window's address and
  // each page's event would be a thread hop of its own, on every poll. Tasks run in the order
  // they were queued, so the pages see the events in the order they were sent.
  (void)app.post([weak = app.downgrade(), app_url, event, text = std::string(payload_text)] {
    if (auto live = weak.lock()) {
      emit_on_main(*live, app_url, event, text);
    }
  });
}

}  // namespace nrv::app
