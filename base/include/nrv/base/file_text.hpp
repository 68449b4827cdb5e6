#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv {

// The whole content of a file, read to its end (a /proc file's size reads as zero); nothing
// when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after an interrupted or short write; false on an error.
bool write_all(int fd, std::string_view bytes);

}  // namespace nrv
