// The page bridge, loaded into every web process of the framework's web views. It gives each
// main frame one function, window.__NRV_IPC__(text), and sends every call to the view that owns
// the page, with the calling frame's address: only this side knows exactly which page and frame
// called, so a popup's or an iframe's calls are never taken for its host page's.
//
// Subframes get nothing of their own, and a cross-origin frame or popup cannot read its
// parent's or opener's function. A same-origin frame or popup can call it, as it can script
// everything else of that page; such a call carries the main frame's address, which has the
// same origin, so no origin test is passed that the caller would not pass itself.

#include <webkit2/webkit-web-extension.h>

#include "gtk/gobject_ptr.hpp"

namespace {

using nrv::framework::gtk::add_ref;
using nrv::framework::gtk::GObjectPtr;

// The message name and parameters the window backend reads (a "(ssb)" tuple).
constexpr const char* kMessageName = "nrv-page-message";

// The page to send through and its main frame, whose address at the time of each call goes with
// the call.
struct CallTarget {
  WebKitWebPage* page;
  GObjectPtr<WebKitFrame> frame;
};

void post_message(const char* text, gpointer data) {
  auto* target = static_cast<CallTarget*>(data);
  const char* uri = webkit_frame_get_uri(target->frame.get());
  GVariant* parameters =
      g_variant_new("(ssb)", text != nullptr ? text : "", uri != nullptr ? uri : "", TRUE);
  WebKitUserMessage* message = webkit_user_message_new(kMessageName, parameters);
  webkit_web_page_send_message_to_view(target->page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) {
    return;
  }
  const GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* target = new CallTarget{page, add_ref(frame)};
  const GObjectPtr<JSCValue> function(jsc_value_new_function(
      context.get(), "__NRV_IPC__", G_CALLBACK(post_message), target,
      [](gpointer data) { delete static_cast<CallTarget*>(data); }, G_TYPE_NONE, 1, G_TYPE_STRING));
  const GObjectPtr<JSCValue> global(jsc_context_get_global_object(context.get()));
  // Not writable, not enumerable, not configurable: a page cannot swap it for its own.
  jsc_value_object_define_property_data(global.get(), "__NRV_IPC__",
                                        static_cast<JSCValuePropertyFlags>(0), function.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
