#pragma once

// The view's side of the page bridge's messages (see extension/page_bridge_extension.cpp): the
// calls pages make, and the scripts that answer them, each sent to the one document it is for.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "nrv/framework/backend.hpp"

namespace nrv::framework::gtk {

// Whether the message is the bridge's call message, well formed or not.
bool is_page_call(WebKitUserMessage* message);

// The call a bridge call message carries; nothing when it is not well formed.
std::optional<PageMessage> read_page_call(WebKitUserMessage* message);

// Has the view's web process run the script in the main frame if it still shows the document
// named, and drop it otherwise (which is logged at debug level). On the main thread.
void send_to_document(WebKitWebView* view, const std::string& document, const std::string& script);

}  // namespace nrv::framework::gtk
