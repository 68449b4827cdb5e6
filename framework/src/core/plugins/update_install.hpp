#pragma once

// Putting a verified package in place of the installed program's folder.

#include <expected>
#include <filesystem>
#include <string>

namespace nrv::framework::detail {

// An error unless this process may replace the program's folder: write both the folder and the
// folder that holds it.
std::expected<void, std::string> check_install_writable(const std::filesystem::path& program);

// Unpacks a zstd-compressed tar into `destination`, an existing empty folder. Refuses absolute
// names, "..", links that leave the folder, and anything but files, folders and links; set-id
// bits are dropped. On an error the folder may hold part of the package.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination);

// Unpacks the package into a new folder beside the program's folder, checks that it holds the
// program as an executable file, swaps the two folders in one step and removes the old one. On
// an error the installed folder is as it was.
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program);

}  // namespace nrv::framework::detail
