/*
 * Replaces a file so that readers see either the old contents or the complete new ones. The bytes
 * go to a hidden temporary file beside the target with owner-only mode. That file is flushed and
 * closed, then renamed over the target, and finally the folder is flushed. Any failure before or
 * during the rename removes the temporary file. is_replace_leftover recognises temporary files
 * that a crash left behind from the same naming pattern.
 */
#include "settings/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "nrv/base/unique_fd.hpp"

namespace nrv::app {
namespace {

// The temporary-file template and the leftover test share this mark, so they must agree.
constexpr std::string_view kLeftoverMark = ".tmp-";

std::string os_error(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// "<folder>/.<name>.tmp-XXXXXX": hidden, and recognisable as ours after a crash.
std::string temp_template(const std::filesystem::path& path) {
  // For "/cfg/settings.json" this gives "/cfg/.settings.json.tmp-XXXXXX".
  return (path.parent_path() /
          ("." + path.filename().string() + std::string(kLeftoverMark) + "XXXXXX"))
      .string();
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write only advances the view, and an interrupted call is simply retried.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, const ByteWriter& writer) {
  std::string temp = temp_template(path);
  // mkostemp rewrites the six X's in temp in place, so temp then names the created file.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected(os_error("cannot create a file beside", path, errno));
  }
  // The descriptor is closed before the file is unlinked.
  auto give_up = [&](std::string error) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // The mode is narrowed before any byte is written, so the contents are never readable by others.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return give_up(os_error("cannot set the mode of", temp, errno));
  }
  if (auto written = writer(fd.get(), bytes); !written) {
    return give_up(fmt::format("cannot write {}: {}", temp, written.error()));
  }
  // The data reaches the disk before the rename, so the target name never points at unflushed
  // bytes.
  if (::fsync(fd.get()) != 0) {
    return give_up(os_error("cannot flush", temp, errno));
  }
  if (!fd.close()) {
    // errno is saved before unlink can overwrite it.
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error("cannot close", temp, error));
  }
  // The temporary file sits in the target's folder, so the rename stays on one filesystem.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error("cannot replace", path, error));
  }
  // The rename itself reaches the disk with the folder's entry; a failure here leaves the new
  // file in place all the same, so it is not an error of the write.
  const UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    ::fsync(folder.get());
  }
  return {};
}

bool is_replace_leftover(const std::filesystem::path& path,
                         const std::filesystem::path& candidate) {
  const std::string prefix = "." + path.filename().string() + std::string(kLeftoverMark);
  const std::string name = candidate.filename().string();
  // The extra six characters are the ones mkostemp filled in, as in ".settings.json.tmp-a1B2c3"; a
  // file in another folder never counts.
  return candidate.parent_path() == path.parent_path() && name.size() == prefix.size() + 6 &&
         name.starts_with(prefix);
}

}  // namespace nrv::app
