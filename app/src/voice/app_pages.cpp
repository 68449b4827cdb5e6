#include "voice/app_pages.hpp"

#include "navigation/origin.hpp"

namespace nrv::app {

void emit_to_app_pages(const framework::App& app, const Url& app_url, const std::string& event,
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

}  // namespace nrv::app
