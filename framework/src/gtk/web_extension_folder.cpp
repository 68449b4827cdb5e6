/*
 * Prefers a web-extensions folder beside the executable (filesystem errors count as absent);
 * otherwise returns the build-tree folder compiled in, which is empty when
 * NRV_WEB_EXTENSION_BUILD_DIR is not defined.
 */
#include "gtk/web_extension_folder.hpp"

#include <system_error>

#ifndef NRV_WEB_EXTENSION_BUILD_DIR
#define NRV_WEB_EXTENSION_BUILD_DIR ""
#endif

namespace nrv::framework::gtk {

std::filesystem::path web_extension_folder(const std::filesystem::path& executable) {
  const auto installed = executable.parent_path() / "web-extensions";
  std::error_code ignored;
  if (std::filesystem::is_directory(installed, ignored)) {
    return installed;
  }
  return NRV_WEB_EXTENSION_BUILD_DIR;
}

}  // namespace nrv::framework::gtk
