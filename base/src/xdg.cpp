/*
 * Finds the home folder, the XDG configuration, state and data folders, and this program's folders
 * beneath them. An XDG variable counts only when it is set, non-empty and absolute; otherwise the
 * folder under home is used, such as ".local/state" for the state home.
 */
#include "nrv/base/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "nrv/base/product.hpp"

namespace nrv {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return {};
  }
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path base_or(const char* name, const char* fallback_under_home) {
  auto path = absolute_env(name);
  return path.empty() ? home_folder() / fallback_under_home : path;
}

}  // namespace

std::filesystem::path home_folder() {
  // Home falls back to the password entry of the real user ID, and then to "/".
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 where there is no fixed size, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path xdg_config_home() { return base_or("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_state_home() { return base_or("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path xdg_data_home() { return base_or("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path app_config_folder() { return xdg_config_home() / kIdentifier; }
std::filesystem::path app_log_folder() { return xdg_state_home() / kIdentifier / "logs"; }
std::filesystem::path app_data_folder() { return xdg_data_home() / kIdentifier; }

}  // namespace nrv
