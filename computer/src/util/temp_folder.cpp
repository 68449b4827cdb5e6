#include "nrv/computer/temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace nrv {
namespace {

// One counter for every prefix, so two calls in the same nanosecond still differ.
std::atomic<std::uint64_t> temp_counter{0};

std::uint64_t subsecond_nanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return 0;
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(nanos % 1'000'000'000);
}

}  // namespace

std::expected<std::filesystem::path, std::string> unique_temp_path(std::string_view prefix) {
  std::uint64_t nanos = subsecond_nanos();
  std::uint64_t counter = temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(error.message());
  }
  std::filesystem::path path =
      base / fmt::format("{}{}-{}-{}", prefix, static_cast<long>(::getpid()), counter, nanos);
  // mkdir, not create_directory: the mode is set in the same step, and an existing folder
  // (possibly someone else's) is an error instead of being reused.
  if (::mkdir(path.c_str(), 0700) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return path;
}

std::expected<TempFolder, std::string> TempFolder::create(std::string_view prefix) {
  auto path = unique_temp_path(prefix);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  return TempFolder(std::move(*path));
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempFolder::release() noexcept {
  if (path_.empty()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace nrv
