#include "nrv/base/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace nrv {

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) {
      continue;
    }
    if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  return {};
}

}  // namespace nrv
