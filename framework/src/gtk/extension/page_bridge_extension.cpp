// The page bridge, loaded into every web process of the framework's web views. It gives each
// main frame one function, window.__NRV_IPC__(text), and sends every call to the view that owns
// the page, with the calling frame's address: only this side knows exactly which page and frame
// called, so a popup's or an iframe's calls are never taken for its host page's.
//
// Subframes get nothing of their own, and a cross-origin frame or popup cannot read its
// parent's or opener's function. A same-origin frame or popup can call it, as it can script
// everything else of that page; such a call carries the main frame's address, which has the
// same origin, so no origin test is passed that the caller would not pass itself.
//
// Answers come back through here too, each for the document that called. A page's callback ids
// are small counters that the next page of the same window counts again, so an answer that
// arrives after its page was left must not run in whatever page came next: each document gets
// a random identity when its window object is made, every call carries it, and an answer runs
// only if the main frame still shows the document it names. The identity lives in a script world
// of this extension's own, whose globals no page script sees, and which is part of the document:
// a document brought back from the back-forward cache brings its identity with it.

#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <array>
#include <cerrno>
#include <string>

#include "gtk/extension/page_bridge_protocol.hpp"
#include "gtk/gobject_ptr.hpp"

namespace {

namespace bridge = nrv::framework::bridge;
using nrv::framework::gtk::add_ref;
using nrv::framework::gtk::GCharPtr;
using nrv::framework::gtk::GObjectPtr;

// The name of the identity in the extension's own world.
constexpr const char* kIdentityName = "nrvDocumentIdentity";
// Where a page keeps its main frame (a reference), as the last window object made there gave it.
constexpr const char* kMainFrameKey = "nrv-main-frame";

// The extension's own script world; it lives as long as the web process.
WebKitScriptWorld* identity_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new();
  return world;
}

// 128 random bits as hex: no two documents of any web process share one.
std::string new_identity() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Unpredictable is not needed here, only unique: GLib's generator is seeded at random.
      for (; filled < bytes.size(); ++filled) {
        bytes[filled] = static_cast<unsigned char>(g_random_int_range(0, 256));
      }
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// The identity of the document the frame shows now; empty when it has none.
std::string identity_of(WebKitFrame* frame) {
  const GObjectPtr<JSCContext> hidden(
      webkit_frame_get_js_context_for_script_world(frame, identity_world()));
  const GObjectPtr<JSCValue> value(jsc_context_get_value(hidden.get(), kIdentityName));
  if (!value || !jsc_value_is_string(value.get())) {
    return {};
  }
  const GCharPtr text(jsc_value_to_string(value.get()));
  return text ? std::string(text.get()) : std::string();
}

// The page to send through, its main frame, whose address at the time of each call goes with
// the call, and the identity of the document the function was made for.
struct CallTarget {
  WebKitWebPage* page;
  GObjectPtr<WebKitFrame> frame;
  std::string document;
};

void post_message(const char* text, gpointer data) {
  auto* target = static_cast<CallTarget*>(data);
  const char* uri = webkit_frame_get_uri(target->frame.get());
  GVariant* parameters = g_variant_new(bridge::kCallFormat, text != nullptr ? text : "",
                                       uri != nullptr ? uri : "", TRUE, target->document.c_str());
  // A floating message: sending takes it.
  WebKitUserMessage* message = webkit_user_message_new(bridge::kCallMessage, parameters);
  webkit_web_page_send_message_to_view(target->page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) {
    return;
  }
  g_object_set_data_full(G_OBJECT(page), kMainFrameKey, g_object_ref(frame), g_object_unref);
  // A new document: its identity, kept where its own scripts cannot reach it.
  std::string document = new_identity();
  {
    const GObjectPtr<JSCContext> hidden(
        webkit_frame_get_js_context_for_script_world(frame, identity_world()));
    const GObjectPtr<JSCValue> value(jsc_value_new_string(hidden.get(), document.c_str()));
    jsc_context_set_value(hidden.get(), kIdentityName, value.get());
  }
  const GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* target = new CallTarget{page, add_ref(frame), std::move(document)};
  const GObjectPtr<JSCValue> function(jsc_value_new_function(
      context.get(), "__NRV_IPC__", G_CALLBACK(post_message), target,
      [](gpointer data) { delete static_cast<CallTarget*>(data); }, G_TYPE_NONE, 1, G_TYPE_STRING));
  const GObjectPtr<JSCValue> global(jsc_context_get_global_object(context.get()));
  // Not writable, not enumerable, not configurable: a page cannot swap it for its own.
  jsc_value_object_define_property_data(global.get(), "__NRV_IPC__",
                                        static_cast<JSCValuePropertyFlags>(0), function.get());
}

// A script for one document: run in the main frame's page world if the frame still shows that
// document. It gets no answer: events go out on every poll, and an answer would wake the sending
// side's threads for nothing it acts on.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kScriptMessage) != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  if (parameters != nullptr && frame != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kScriptFormat))) {
    const char* document = nullptr;
    const char* script = nullptr;
    g_variant_get(parameters, "(&s&s)", &document, &script);
    if (document[0] != '\0' && identity_of(frame) == document) {
      const GObjectPtr<JSCContext> context(webkit_frame_get_js_context(frame));
      const GObjectPtr<JSCValue> result(jsc_context_evaluate(context.get(), script, -1));
      // What the page's own callback threw is the page's business.
      jsc_context_clear_exception(context.get());
    }
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
