#pragma once

// Fresh folders in the system's temporary folder, in which helpers write pictures.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace nrv {

// Prefixes in use.
inline constexpr std::string_view kShotFolderPrefix = "nrv-shot-";
inline constexpr std::string_view kClipFolderPrefix = "nrv-clip-";
inline constexpr std::string_view kPageFolderPrefix = "nrv-page-";

// Creates a new folder of mode 0700 named prefix, process id, "-", a process-wide counter, "-",
// the sub-second nanoseconds of the clock. A folder of that name that exists already is an
// error, never reused. Answers the path or the file-system error; deleting is the caller's task.
std::expected<std::filesystem::path, std::string> unique_temp_path(std::string_view prefix);

// Owns such a folder: destroying it removes the folder with everything in it (a failed removal
// is ignored).
class TempFolder {
 public:
  static std::expected<TempFolder, std::string> create(std::string_view prefix);

  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { release(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now.
  void release() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace nrv
