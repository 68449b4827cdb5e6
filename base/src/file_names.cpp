/*
 * Builds the name tried on each attempt to place a new file in a folder.
 */
#include "nrv/base/file_names.hpp"

#include <fmt/format.h>

namespace nrv {

std::string download_name_candidate(std::string_view file_name, std::size_t attempt) {
  if (attempt == 0) {
    return std::string(file_name);
  }
  // A name whose only dot is its first byte, such as .bashrc, gives " (1).bashrc".
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) {
    return fmt::format("{} ({})", file_name, attempt);
  }
  return fmt::format("{} ({}){}", file_name.substr(0, dot), attempt, file_name.substr(dot));
}

}  // namespace nrv
