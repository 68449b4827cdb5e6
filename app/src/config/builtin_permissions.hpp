#pragma once

#include <string>
#include <vector>

#include "nrv/framework/permissions.hpp"

namespace nrv::app {

// The application's 16 page commands.
const std::vector<std::string>& page_commands();

// PermissionCatalogue: the framework's and its plugins' published manifests, and the
// application's own ("__app-acl__": an allow and a deny permission per page command).
framework::PermissionCatalogue permission_catalogue();

// GrantTable: what built-in pages may call, by window, before any capability is added.
framework::GrantTable build_time_grants();

}  // namespace nrv::app
