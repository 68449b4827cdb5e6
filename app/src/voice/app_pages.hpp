#pragma once

#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// Sends the event, its payload as written, to every open window whose page is on the app URL's
// origin, except the overlay "voice". A window whose address cannot be read is skipped, and a
// failed emit is ignored. Called off the main thread, it returns before the pages have it.
void emit_to_app_pages(const framework::App& app, const Url& app_url, const std::string& event,
                       std::string_view payload_text);

}  // namespace nrv::app
