#pragma once

// Putting a verified package in place of the installed program's folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nrv::framework::detail {

// What a package may unpack to.
struct UnpackLimits {
  std::uint64_t bytes = 0;     // the regular files' sizes together
  std::uint64_t entries = 0;   // every entry of the archive and every folder it implies
  std::size_t name_bytes = 0;  // of an entry's name, and of a link's target
  std::size_t depth = 0;       // the names in an entry's name (a/b/c is 3 deep)
};

// An error unless this process may replace the program's folder: write both the folder and the
// folder that holds it.
std::expected<void, std::string> check_install_writable(const std::filesystem::path& program);

// Unpacks a zstd-compressed tar into `destination`, an existing empty folder, in time that grows
// with the package's size alone. Refuses names past the limits, absolute names, "..", a name given
// twice or inside a link or a file, links that resolve outside the folder (following the package's
// other links) or in a loop, hard links to anything but a file of the package, anything but files,
// folders and links, and a package past the limits; set-id bits and the write permission of group
// and others are dropped. On an error the folder may hold part of the package.
std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination,
                                                const UnpackLimits& limits);

// A folder of an install's own, made with a unique name that begins with `prefix` in `parent`
// and held (an exclusive flock on it) until it is removed with everything in it when the object
// goes, unless release() let go of it first. While held, remove_stale_folders leaves it alone.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> make(const std::filesystem::path& parent,
                                                        std::string_view prefix);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();
  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes what the path names now, with everything in it, and lets go of the folder.
  std::expected<void, std::string> remove();
  // The folder stays where it is, no longer held.
  void release() noexcept;

 private:
  StagingFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes what earlier installs left in `parent` and did not remove (a process killed while it
// unpacked): every folder whose name begins with `prefix` that is this user's own and that no
// install holds. Links and other users' folders are left alone, and no link is followed, inside
// or on the way. However deep a folder is, it is removed with a few descriptors open at once.
void remove_stale_folders(const std::filesystem::path& parent, std::string_view prefix);

// The name prefixes of the staging folders: beside the program's folder, and in the temporary
// folder.
std::string beside_prefix(const std::filesystem::path& program);
inline constexpr std::string_view kDownloadPrefix = "nrv-update-";

// Unpacks the package into a new folder beside the program's folder, checks that it holds the
// program as an executable file, swaps the two folders in one step and removes the old one. On
// an error the installed folder is as it was and nothing is left beside it.
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program,
                                                 const UnpackLimits& limits);

}  // namespace nrv::framework::detail
