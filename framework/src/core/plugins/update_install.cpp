#include "core/plugins/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "nrv/base/log.hpp"

namespace nrv::framework::detail {
namespace {

constexpr std::string_view kLog = "nrv_framework::updater";

struct ReadDeleter {
  void operator()(archive* a) const { ::archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { ::archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

// The folder's components of a relative name, or nothing when the name is absolute or climbs.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += '/';
    }
    out += part;
  }
  return out;
}

// A symbolic link's target stays inside the folder when it is relative and, read from the
// link's own folder, never climbs above the top.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) {
    return false;
  }
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto slash = target.find('/', start);
    const auto part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (at.empty()) {
        return false;
      }
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return true;
}

std::string archive_error(archive* a) {
  const char* text = ::archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

std::expected<void, std::string> copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int read = ::archive_read_data_block(in, &block, &size, &offset);
    if (read == ARCHIVE_EOF) {
      return {};
    }
    if (read != ARCHIVE_OK) {
      return std::unexpected(archive_error(in));
    }
    if (::archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return std::unexpected(archive_error(out));
    }
  }
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::expected<void, std::string> check_install_writable(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  for (const auto& path : {folder, folder.parent_path()}) {
    if (::access(path.c_str(), W_OK) != 0) {
      return std::unexpected(
          fmt::format("cannot write the installed folder {}: {}", path.string(), errno_text()));
    }
  }
  return {};
}

std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& destination) {
  const auto refuse = [](std::string_view name, std::string_view why) {
    return std::unexpected(fmt::format("the update package holds {} ({})", name, why));
  };
  ArchiveReader reader(::archive_read_new());
  ArchiveWriter writer(::archive_write_disk_new());
  if (!reader || !writer) {
    return std::unexpected(std::string("the archive library could not start"));
  }
  ::archive_read_support_filter_zstd(reader.get());
  ::archive_read_support_format_tar(reader.get());
  ::archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  constexpr std::size_t kBlock = 64 * 1024;
  if (::archive_read_open_filename(reader.get(), package.c_str(), kBlock) != ARCHIVE_OK) {
    return std::unexpected("cannot read the update package: " + archive_error(reader.get()));
  }
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    const int next = ::archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) {
      break;
    }
    if (next != ARCHIVE_OK) {
      return std::unexpected("cannot read the update package: " + archive_error(reader.get()));
    }
    if (first) {
      first = false;
      if (::archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_ZSTD) {
        return std::unexpected(std::string("the update package is not a zstd-compressed tar"));
      }
    }
    const char* raw_name = ::archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto parts = safe_components(name);
    if (!parts) {
      return refuse(name, "a name outside its folder");
    }
    if (parts->empty()) {
      continue;  // the folder itself
    }
    const char* hard = ::archive_entry_hardlink(entry);
    const auto type = ::archive_entry_filetype(entry);
    // A hard link's entry may carry no file type of its own: its target's is checked instead.
    if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse(name, "a special file");
    }
    if (type == AE_IFLNK) {
      const char* target = ::archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return refuse(name, "a link that leaves its folder");
      }
    }
    if (hard != nullptr) {
      const auto target = safe_components(hard);
      if (!target || target->empty()) {
        return refuse(name, "a link that leaves its folder");
      }
      ::archive_entry_set_hardlink(entry, (destination / joined(*target)).c_str());
    }
    ::archive_entry_set_pathname(entry, (destination / joined(*parts)).c_str());
    ::archive_entry_set_perm(entry, ::archive_entry_perm(entry) & 0777);
    if (::archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(
          fmt::format("cannot unpack {}: {}", name, archive_error(writer.get())));
    }
    if (type == AE_IFREG && ::archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
        return std::unexpected(fmt::format("cannot unpack {}: {}", name, copied.error()));
      }
    }
    if (::archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected(
          fmt::format("cannot unpack {}: {}", name, archive_error(writer.get())));
    }
  }
  if (first) {
    return std::unexpected(std::string("the update package is empty"));
  }
  if (::archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected("cannot unpack the update package: " + archive_error(writer.get()));
  }
  return {};
}

std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  const auto parent = folder.parent_path();
  std::string pattern = (parent / ("." + folder.filename().string() + "-update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        fmt::format("cannot make a folder beside {}: {}", folder.string(), errno_text()));
  }
  const std::filesystem::path fresh = pattern;
  const auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(fresh, ignored);
  };
  // The installed folder's own mode, rather than the private one of a new temporary folder.
  struct stat installed {};
  if (::stat(folder.c_str(), &installed) == 0) {
    ::chmod(fresh.c_str(), installed.st_mode & 07777);
  }
  if (auto unpacked = unpack_package(package, fresh); !unpacked) {
    discard();
    return unpacked;
  }
  // The new program is only looked at: started now, it would hand its arguments to this very
  // process as a second launch.
  struct stat program_stat {};
  const auto new_program = fresh / program.filename();
  if (::lstat(new_program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode) ||
      (program_stat.st_mode & S_IXUSR) == 0) {
    discard();
    return std::unexpected(
        fmt::format("the update package holds no program {}", program.filename().string()));
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    const auto why = errno_text();
    discard();
    return std::unexpected(
        fmt::format("cannot put the update in place of {}: {}", folder.string(), why));
  }
  // `fresh` now names the old folder.
  std::error_code removed;
  std::filesystem::remove_all(fresh, removed);
  if (removed) {
    nrv::log_warn(kLog, "cannot remove the replaced folder {}: {}", fresh.string(),
                  removed.message());
  }
  return {};
}

}  // namespace nrv::framework::detail
