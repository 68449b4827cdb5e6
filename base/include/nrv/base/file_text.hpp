#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nrv {

// The whole content of a file, read to its end (a /proc file's size reads as zero); nothing
// when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace nrv
