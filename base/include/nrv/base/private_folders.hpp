#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nrv {

// Creates the folder and any missing parents with mode 0700 (the per-user rule for folders that
// hold private files: settings, logs); folders that exist keep their mode.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

}  // namespace nrv
