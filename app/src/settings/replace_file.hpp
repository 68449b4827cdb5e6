#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nrv::app {

// Writes all of `bytes` to an open file descriptor. Tests hand in one that fails or dies midway.
using ByteWriter = std::function<std::expected<void, std::string>(int fd, std::string_view bytes)>;

// The plain writer: every byte, through short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Replaces the file at `path` with `bytes` (mode 0600) so that a reader, or the next start after
// a crash, finds either the old file whole or the new one whole: the bytes go to a fresh file in
// the same folder, reach the disk, and only then is that file renamed over the path.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              const ByteWriter& writer = write_all);

// The temporary files that a replace of `path` leaves behind when the process dies midway.
bool is_replace_leftover(const std::filesystem::path& path, const std::filesystem::path& candidate);

}  // namespace nrv::app
