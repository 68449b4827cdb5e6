#pragma once

// Where the page bridge's web-process extension is loaded from.

#include <filesystem>

namespace nrv::framework::gtk {

// web-extensions/ beside the program's real path (the installed <prefix>/lib/norvessa/norvessa
// finds <prefix>/lib/norvessa/web-extensions) when that folder exists; else the build tree's.
std::filesystem::path web_extension_folder(const std::filesystem::path& executable);

}  // namespace nrv::framework::gtk
