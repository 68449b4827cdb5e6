#include "gtk/page_channel.hpp"

#include "gtk/extension/page_bridge_protocol.hpp"
#include "gtk/gobject_ptr.hpp"
#include "nrv/base/log.hpp"

namespace nrv::framework::gtk {
namespace {

constexpr const char* kLog = "nrv_framework::gtk";

void on_document_answered(GObject* source, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  const GObjectPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (error) {
    // The web process went (a crash, or the view was torn down): so did the document.
    nrv::log_at(nrv::LogLevel::Debug, kLog, "a page answer was dropped: {}", error->message);
    return;
  }
  GVariant* ran = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (ran == nullptr || !g_variant_is_of_type(ran, G_VARIANT_TYPE_BOOLEAN) ||
      !g_variant_get_boolean(ran)) {
    nrv::log_at(nrv::LogLevel::Debug, kLog,
                "a page answer was dropped: the document it was for is no longer shown");
  }
}

}  // namespace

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
  webkit_web_view_send_message_to_page(view, message, nullptr, &on_document_answered, nullptr);
}

}  // namespace nrv::framework::gtk
