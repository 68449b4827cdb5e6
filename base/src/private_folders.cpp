/*
 * Makes and checks folders that only the current user may use, and picks where per-user run files
 * go. create_private_folders builds a path one component at a time, asking for mode 0700.
 * is_private_folder accepts only a real directory, not a link to one, owned by the effective user
 * with no group or other permission bits. private_run_folders prefers the runtime folder when it
 * passes that check. Otherwise it gathers a per-user folder under the temporary folder and one
 * under the state home, leaving out any that fail.
 */
#include "nrv/base/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "nrv/base/xdg.hpp"

namespace nrv {

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // An empty part comes from a trailing slash, and the root always exists; for "/a/b" only "/a"
    // and "/a/b" are made.
    if (part.empty() || partial == partial.root_path()) {
      continue;
    }
    // An existing component is accepted as it stands, and its mode is left untouched.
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

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> private_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is refused.
  if (runtime == nullptr || runtime[0] != '/' || !is_private_folder(runtime)) {
    return std::nullopt;
  }
  return std::filesystem::path(runtime);
}

std::filesystem::path temporary_folder() {
  const char* named = std::getenv("TMPDIR");
  if (named != nullptr && named[0] == '/') {
    return named;
  }
  return "/tmp";
}

std::expected<std::filesystem::path, std::string> private_temporary_folder(std::string_view name) {
  const std::filesystem::path folder = temporary_folder() / fmt::format("{}-{}", name, ::geteuid());
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
  }
  if (!is_private_folder(folder)) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

std::vector<std::filesystem::path> private_run_folders(std::string_view name) {
  if (auto runtime = private_runtime_folder()) {
    return {*runtime};
  }
  std::vector<std::filesystem::path> folders;
  if (auto temporary = private_temporary_folder(name)) {
    folders.push_back(std::move(*temporary));
  }
  const std::filesystem::path own = xdg_state_home() / name;
  if (create_private_folders(own) && is_private_folder(own)) {
    folders.push_back(own);
  }
  return folders;
}

}  // namespace nrv
