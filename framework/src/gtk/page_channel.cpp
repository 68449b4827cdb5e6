#include "gtk/page_channel.hpp"

#include "gtk/extension/page_bridge_protocol.hpp"
#include "gtk/gobject_ptr.hpp"

namespace nrv::framework::gtk {
bool is_page_call(WebKitUserMessage* message) {
  return g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) == 0;
}

std::optional<PageMessage> read_page_call(WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!is_page_call(message) || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kCallFormat))) {
    return std::nullopt;
  }
  const char* text = nullptr;
  const char* frame_url = nullptr;
  gboolean main_frame = FALSE;
  const char* document = nullptr;
  g_variant_get(parameters, "(&s&sb&s)", &text, &frame_url, &main_frame, &document);
  return PageMessage{text, frame_url, main_frame != FALSE, document};
}

void send_to_document(WebKitWebView* view, const std::string& document, const std::string& script) {
  // A floating message: sending takes it. The pending send holds the view, not the window.
  WebKitUserMessage* message = webkit_user_message_new(
      bridge::kScriptMessage,
      g_variant_new(bridge::kScriptFormat, document.c_str(), script.c_str()));
  // Sent without a callback: no answer comes back, so none wakes this process. A script for a
  // document that no longer shows is dropped in the page's process.
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
}

}  // namespace nrv::framework::gtk
