#pragma once

// Putting a verified package in place of the installed program's folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nrv::framework::detail {

// What a package may unpack to.
struct UnpackLimits {
  std::uint64_t bytes = 0;    // the regular files' sizes together
  std::uint64_t entries = 0;  // every entry of the archive
};

// An error unless this process may replace the program's folder: write both the folder and the
// folder that holds it.
std::expected<void, std::string> check_install_writable(const std::filesystem::path& program);

// Unpacks a zstd-compressed tar into `destination`, an existing empty folder. Refuses absolute
// names, "..", a name given twice or inside a link or a file, links that resolve outside the
// folder (following the package's other links) or in a loop, hard links to anything but a file
// of the package, anything but files, folders and links, and a package past the limits; set-id
// bits and the write permission of group and others are dropped. On an error the folder may
// hold part of the package.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination,
                                                const UnpackLimits& limits);

// Unpacks the package into a new folder beside the program's folder, checks that it holds the
// program as an executable file, swaps the two folders in one step and removes the old one. On
// an error the installed folder is as it was and nothing is left beside it.
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program,
                                                 const UnpackLimits& limits);

}  // namespace nrv::framework::detail
