#pragma once

// The framework's own modules and its plugins' modules, with the commands a page could name.

#include <string_view>
#include <vector>

namespace nrv::framework::detail {

struct FrameworkModule {
  std::string_view key;          // the manifest's key: "core:window", "deep-link"
  std::string_view script_name;  // its member of the global script object
  std::vector<std::string_view> commands;
};

// In the byte order of their keys.
const std::vector<FrameworkModule>& framework_modules();

}  // namespace nrv::framework::detail
