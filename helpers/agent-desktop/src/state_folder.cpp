/*
 * Makes the state folder if it is missing and checks that it is a real directory owned by the
 * effective user, taking away any access others have.
 */
#include "state_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace nrv::desktop {

std::expected<void, std::string> make_private_state_folder(const std::filesystem::path& folder) {
  // An existing folder is not an error here; it goes on to the same checks.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Couldn't make the state folder {}.", folder.string()));
  }
  struct stat info {};
  // lstat does not follow a link, so a link in the folder's place fails S_ISDIR.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("The state folder {} is not a folder of this user's own.", folder.string()));
  }
  // Calls chmod only when some group or other bit is set.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("Couldn't make the state folder {} private.", folder.string()));
  }
  return {};
}

}  // namespace nrv::desktop
