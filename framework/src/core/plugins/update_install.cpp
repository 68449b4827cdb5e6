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
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "nrv/base/log.hpp"

namespace nrv::framework::detail {
namespace {

constexpr std::string_view kLog = "nrv_framework::updater";
// The widest mode of anything unpacked: only the owner writes.
constexpr mode_t kWidestMode = 0755;

struct ReadDeleter {
  void operator()(archive* a) const { ::archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { ::archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { ::archive_entry_free(e); }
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

// What the package has unpacked so far, by path from the top. Links are resolved against it as
// the kernel resolves them on disk, through the package's other links.
class UnpackedTree {
 public:
  enum class Kind { File, Folder, Link };
  enum class Fault { Climbs, Loops };

  struct Node {
    Kind kind = Kind::File;
    std::string target;  // a link's
  };

  const Node* find(const std::vector<std::string>& parts) const {
    const auto found = nodes_.find(joined(parts));
    return found == nodes_.end() ? nullptr : &found->second;
  }

  void add(const std::vector<std::string>& parts, Kind kind, std::string target = {}) {
    nodes_.insert_or_assign(joined(parts), Node{kind, std::move(target)});
  }

  // Where the link at `parts` resolves, as the kernel would follow it through the links known
  // now. A name not (yet) in the tree is taken for a folder.
  std::expected<std::vector<std::string>, Fault> resolve_link(const std::vector<std::string>& parts,
                                                              std::string_view target) const {
    int budget = kLinkBudget;
    return resolve({parts.begin(), parts.end() - 1}, target, budget);
  }

  // The first link that, with every link now known, climbs out or loops.
  std::optional<std::pair<std::string, Fault>> first_bad_link() const {
    for (const auto& [path, node] : nodes_) {
      if (node.kind != Kind::Link) {
        continue;
      }
      const auto parts = safe_components(path).value_or(std::vector<std::string>{});
      if (auto resolved = resolve_link(parts, node.target); !resolved) {
        return std::pair{path, resolved.error()};
      }
    }
    return std::nullopt;
  }

 private:
  // The kernel's own limit on links followed in one lookup.
  static constexpr int kLinkBudget = 40;

  std::expected<std::vector<std::string>, Fault> resolve(std::vector<std::string> at,
                                                         std::string_view target,
                                                         int& budget) const {
    std::size_t start = 0;
    while (start <= target.size()) {
      const auto slash = target.find('/', start);
      const auto part = target.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (part == "..") {
        if (at.empty()) {
          return std::unexpected(Fault::Climbs);
        }
        at.pop_back();
      } else if (!part.empty() && part != ".") {
        at.emplace_back(part);
        // `at` never holds a link: each one met is replaced by where it leads.
        const auto* node = find(at);
        if (node != nullptr && node->kind == Kind::Link) {
          if (--budget < 0) {
            return std::unexpected(Fault::Loops);
          }
          at.pop_back();
          auto led = resolve(std::move(at), node->target, budget);
          if (!led) {
            return led;
          }
          at = std::move(*led);
        }
      }
      if (slash == std::string_view::npos) {
        break;
      }
      start = slash + 1;
    }
    return at;
  }

  std::map<std::string, Node> nodes_;
};

std::string_view fault_text(UnpackedTree::Fault fault) {
  return fault == UnpackedTree::Fault::Climbs ? "a link that leaves its folder" : "a loop of links";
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
                                                const std::filesystem::path& destination,
                                                const UnpackLimits& limits) {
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
  const auto write_entry = [&](archive_entry* entry, std::string_view name,
                               bool with_data) -> std::expected<void, std::string> {
    if (::archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(
          fmt::format("cannot unpack {}: {}", name, archive_error(writer.get())));
    }
    if (with_data) {
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
        return std::unexpected(fmt::format("cannot unpack {}: {}", name, copied.error()));
      }
    }
    if (::archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected(
          fmt::format("cannot unpack {}: {}", name, archive_error(writer.get())));
    }
    return {};
  };
  UnpackedTree tree;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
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
    if (++entries > limits.entries) {
      return std::unexpected(
          fmt::format("the update package holds more than {} entries", limits.entries));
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
    // Each folder on the way is one the package made (or implies): never a link, which the
    // entry would be written through, nor a file.
    std::vector<std::string> way;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      way.push_back((*parts)[i]);
      const auto* node = tree.find(way);
      if (node == nullptr) {
        // Made here rather than by the archive library, whose folders take this process's
        // umask.
        std::unique_ptr<archive_entry, EntryDeleter> folder(::archive_entry_new());
        ::archive_entry_set_pathname(folder.get(), (destination / joined(way)).c_str());
        ::archive_entry_set_filetype(folder.get(), AE_IFDIR);
        ::archive_entry_set_perm(folder.get(), kWidestMode);
        if (auto made = write_entry(folder.get(), joined(way), false); !made) {
          return made;
        }
        tree.add(way, UnpackedTree::Kind::Folder);
      } else if (node->kind != UnpackedTree::Kind::Folder) {
        return refuse(name, "a name inside a link or a file");
      }
    }
    const auto kind = hard != nullptr    ? UnpackedTree::Kind::File
                      : type == AE_IFDIR ? UnpackedTree::Kind::Folder
                      : type == AE_IFLNK ? UnpackedTree::Kind::Link
                                         : UnpackedTree::Kind::File;
    // Replacing an entry could change where a link already checked resolves.
    if (const auto* there = tree.find(*parts);
        there != nullptr &&
        !(there->kind == UnpackedTree::Kind::Folder && kind == UnpackedTree::Kind::Folder)) {
      return refuse(name, "a name given twice");
    }
    std::string link_target;
    if (type == AE_IFLNK && hard == nullptr) {
      const char* target = ::archive_entry_symlink(entry);
      link_target = target != nullptr ? target : "";
      if (link_target.empty() || link_target.starts_with('/')) {
        return refuse(name, "a link that leaves its folder");
      }
      if (auto resolved = tree.resolve_link(*parts, link_target); !resolved) {
        return refuse(name, fault_text(resolved.error()));
      }
    }
    if (hard != nullptr) {
      const auto target = safe_components(hard);
      if (!target || target->empty()) {
        return refuse(name, "a link that leaves its folder");
      }
      // A hard link to a link would be a link read from another folder, unchecked.
      const auto* node = tree.find(*target);
      if (node == nullptr || node->kind != UnpackedTree::Kind::File) {
        return refuse(name, "a hard link to something other than a file");
      }
      ::archive_entry_set_hardlink(entry, (destination / joined(*target)).c_str());
    }
    const bool with_data = type == AE_IFREG && ::archive_entry_size(entry) > 0;
    if (with_data) {
      const auto size = static_cast<std::uint64_t>(::archive_entry_size(entry));
      if (size > limits.bytes - bytes) {
        return std::unexpected(
            fmt::format("the update package unpacks to more than {} bytes", limits.bytes));
      }
      bytes += size;
    }
    ::archive_entry_set_pathname(entry, (destination / joined(*parts)).c_str());
    // Nobody but the owner may change the program.
    ::archive_entry_set_perm(entry, ::archive_entry_perm(entry) & kWidestMode);
    if (auto written = write_entry(entry, name, with_data); !written) {
      return written;
    }
    tree.add(*parts, kind, std::move(link_target));
  }
  if (first) {
    return std::unexpected(std::string("the update package is empty"));
  }
  // A link may resolve through names that entries after it made links.
  if (const auto bad = tree.first_bad_link()) {
    return refuse(bad->first, fault_text(bad->second));
  }
  if (::archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected("cannot unpack the update package: " + archive_error(writer.get()));
  }
  return {};
}

std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program,
                                                 const UnpackLimits& limits) {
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
  // The installed folder's own mode, rather than the private one of a new temporary folder,
  // but writable by the owner alone as everything in it.
  struct stat installed {};
  if (::stat(folder.c_str(), &installed) == 0) {
    ::chmod(fresh.c_str(), installed.st_mode & kWidestMode);
  }
  if (auto unpacked = unpack_package(package, fresh, limits); !unpacked) {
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
