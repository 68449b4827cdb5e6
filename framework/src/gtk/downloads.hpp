#pragma once

// Downloads of the web views: each is reported to the window that started it, which may change
// where it goes or refuse it, and again when it ends.

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <string>

namespace nrv::framework::gtk {

// Creates a new empty file under the first free name for `name` in the folder (made when
// missing) and gives its path: the name is taken atomically, so no file already there, nor one
// another download is writing, is ever overwritten.
std::expected<std::filesystem::path, std::string> reserve_download_file(
    const std::filesystem::path& folder, std::string name);

// Handles every download the context's web views start.
void watch_downloads(WebKitWebContext* context);

}  // namespace nrv::framework::gtk
