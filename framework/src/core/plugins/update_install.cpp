#include "core/plugins/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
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
// The views point into `name`.
std::optional<std::vector<std::string_view>> safe_components(std::string_view name) {
  if (name.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return parts;
}

std::string joined(std::span<const std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) {
      out += '/';
    }
    out += part;
  }
  return out;
}

// A name as an error shows it: a package's names are the publisher's and may be as long as the
// archive allows, which a log line is not.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 160;
  std::string out;
  for (const char c : name.substr(0, kShown)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  if (name.size() > kShown) {
    // Not in the middle of a character.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) {
      out.pop_back();
    }
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) {
      out.pop_back();
    }
    out += "…";
  }
  return out;
}

// What the package has unpacked so far, as a tree of names. Each step through it costs the
// length of one name, so checking an entry costs the length of the entry's own name. Links are
// resolved against it as the kernel resolves them on disk, through the package's other links.
class UnpackedTree {
 public:
  enum class Kind { File, Folder, Link };
  enum class Fault { Climbs, Loops };

  struct Node {
    Kind kind = Kind::Folder;
    std::string target;  // a link's
    Node* parent = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
  };

  UnpackedTree() = default;
  UnpackedTree(const UnpackedTree&) = delete;
  UnpackedTree& operator=(const UnpackedTree&) = delete;

  Node* top() { return &top_; }

  static Node* child(Node* folder, std::string_view name) {
    const auto found = folder->children.find(std::string(name));
    return found == folder->children.end() ? nullptr : found->second.get();
  }

  // The node at `parts`, or nothing.
  Node* find(std::span<const std::string_view> parts) {
    Node* at = &top_;
    for (const auto part : parts) {
      at = at->kind == Kind::Folder ? child(at, part) : nullptr;
      if (at == nullptr) {
        return nullptr;
      }
    }
    return at;
  }

  // Adds (or replaces) `name` in `folder`.
  Node* add(Node* folder, std::string_view name, Kind kind, std::string target = {}) {
    auto& slot = folder->children[std::string(name)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->parent = folder;
    } else if (slot->kind == Kind::Link) {
      std::erase(links_, slot.get());
    }
    slot->kind = kind;
    slot->target = std::move(target);
    if (kind == Kind::Link) {
      links_.push_back(slot.get());
    }
    return slot.get();
  }

  // Whether a link in `folder` to `target` stays inside the tree, as the kernel would follow it
  // through the links known now. A name not (yet) in the tree is taken for a folder.
  std::expected<void, Fault> check_link(Node* folder, std::string_view target) const {
    int budget = kLinkBudget;
    auto end = resolve(Place{folder, {}}, target, budget);
    if (!end) {
      return std::unexpected(end.error());
    }
    return {};
  }

  // The first link that, with every link now known, climbs out or loops: its name and fault.
  std::optional<std::pair<std::string, Fault>> first_bad_link() const {
    for (Node* link : links_) {
      if (auto checked = check_link(link->parent, link->target); !checked) {
        return std::pair{name_of(link), checked.error()};
      }
    }
    return std::nullopt;
  }

 private:
  // The kernel's own limit on links followed in one lookup.
  static constexpr int kLinkBudget = 40;

  // A place a lookup reached: a node of the tree, then names below it that the tree does not
  // hold.
  struct Place {
    Node* node = nullptr;
    std::vector<std::string_view> beyond;
  };

  std::string name_of(const Node* node) const {
    std::vector<std::string_view> names;
    for (; node->parent != nullptr; node = node->parent) {
      for (const auto& [name, child] : node->parent->children) {
        if (child.get() == node) {
          names.push_back(name);
          break;
        }
      }
    }
    std::reverse(names.begin(), names.end());
    return joined(names);
  }

  std::expected<Place, Fault> resolve(Place at, std::string_view target, int& budget) const {
    std::size_t start = 0;
    while (start <= target.size()) {
      const auto slash = target.find('/', start);
      const auto part = target.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (part == "..") {
        if (!at.beyond.empty()) {
          at.beyond.pop_back();
        } else if (at.node->parent == nullptr) {
          return std::unexpected(Fault::Climbs);
        } else {
          at.node = at.node->parent;
        }
      } else if (!part.empty() && part != ".") {
        Node* next =
            at.beyond.empty() && at.node->kind == Kind::Folder ? child(at.node, part) : nullptr;
        if (next == nullptr) {
          at.beyond.push_back(part);
        } else if (next->kind == Kind::Link) {
          // A place never rests on a link: each one met is replaced by where it leads.
          if (--budget < 0) {
            return std::unexpected(Fault::Loops);
          }
          auto led = resolve(Place{at.node, {}}, next->target, budget);
          if (!led) {
            return led;
          }
          at = std::move(*led);
        } else {
          at.node = next;
        }
      }
      if (slash == std::string_view::npos) {
        break;
      }
      start = slash + 1;
    }
    return at;
  }

  Node top_;
  std::vector<Node*> links_;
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
  const auto count_entry = [&]() -> std::expected<void, std::string> {
    if (++entries > limits.entries) {
      return std::unexpected(
          fmt::format("the update package holds more than {} entries", limits.entries));
    }
    return {};
  };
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
    if (auto counted = count_entry(); !counted) {
      return counted;
    }
    const char* raw_name = ::archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name.size() > limits.name_bytes) {
      return refuse(shown(name), fmt::format("a name longer than {} bytes", limits.name_bytes));
    }
    const auto parts = safe_components(name);
    if (!parts) {
      return refuse(shown(name), "a name outside its folder");
    }
    if (parts->empty()) {
      continue;  // the folder itself
    }
    if (parts->size() > limits.depth) {
      return refuse(shown(name), fmt::format("a name more than {} deep", limits.depth));
    }
    const char* hard = ::archive_entry_hardlink(entry);
    const auto type = ::archive_entry_filetype(entry);
    // A hard link's entry may carry no file type of its own: its target's is checked instead.
    if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse(shown(name), "a special file");
    }
    // Each folder on the way is one the package made (or implies): never a link, which the
    // entry would be written through, nor a file.
    UnpackedTree::Node* folder = tree.top();
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      UnpackedTree::Node* node = UnpackedTree::child(folder, (*parts)[i]);
      if (node == nullptr) {
        // An implied folder is an entry like any other.
        if (auto counted = count_entry(); !counted) {
          return counted;
        }
        // Made here rather than by the archive library, whose folders take this process's
        // umask.
        const auto way = joined(std::span(*parts).first(i + 1));
        std::unique_ptr<archive_entry, EntryDeleter> implied(::archive_entry_new());
        ::archive_entry_set_pathname(implied.get(), (destination / way).c_str());
        ::archive_entry_set_filetype(implied.get(), AE_IFDIR);
        ::archive_entry_set_perm(implied.get(), kWidestMode);
        if (auto made = write_entry(implied.get(), shown(way), false); !made) {
          return made;
        }
        node = tree.add(folder, (*parts)[i], UnpackedTree::Kind::Folder);
      } else if (node->kind != UnpackedTree::Kind::Folder) {
        return refuse(shown(name), "a name inside a link or a file");
      }
      folder = node;
    }
    const auto kind = hard != nullptr    ? UnpackedTree::Kind::File
                      : type == AE_IFDIR ? UnpackedTree::Kind::Folder
                      : type == AE_IFLNK ? UnpackedTree::Kind::Link
                                         : UnpackedTree::Kind::File;
    // Replacing an entry could change where a link already checked resolves.
    if (const auto* there = UnpackedTree::child(folder, parts->back());
        there != nullptr &&
        !(there->kind == UnpackedTree::Kind::Folder && kind == UnpackedTree::Kind::Folder)) {
      return refuse(shown(name), "a name given twice");
    }
    std::string link_target;
    if (type == AE_IFLNK && hard == nullptr) {
      const char* target = ::archive_entry_symlink(entry);
      link_target = target != nullptr ? target : "";
      if (link_target.empty() || link_target.starts_with('/')) {
        return refuse(shown(name), "a link that leaves its folder");
      }
      if (link_target.size() > limits.name_bytes) {
        return refuse(shown(name), fmt::format("a link longer than {} bytes", limits.name_bytes));
      }
      if (auto checked = tree.check_link(folder, link_target); !checked) {
        return refuse(shown(name), fault_text(checked.error()));
      }
    }
    if (hard != nullptr) {
      const std::string_view hard_name = hard;
      const auto target =
          hard_name.size() <= limits.name_bytes ? safe_components(hard_name) : std::nullopt;
      if (!target || target->empty()) {
        return refuse(shown(name), "a link that leaves its folder");
      }
      // A hard link to a link would be a link read from another folder, unchecked.
      const auto* node = tree.find(*target);
      if (node == nullptr || node->kind != UnpackedTree::Kind::File) {
        return refuse(shown(name), "a hard link to something other than a file");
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
    const auto last = parts->back();
    ::archive_entry_set_pathname(entry, (destination / joined(*parts)).c_str());
    // Nobody but the owner may change the program.
    ::archive_entry_set_perm(entry, ::archive_entry_perm(entry) & kWidestMode);
    if (auto written = write_entry(entry, shown(name), with_data); !written) {
      return written;
    }
    tree.add(folder, last, kind, std::move(link_target));
  }
  if (first) {
    return std::unexpected(std::string("the update package is empty"));
  }
  // A link may resolve through names that entries after it made links.
  if (const auto bad = tree.first_bad_link()) {
    return refuse(shown(bad->first), fault_text(bad->second));
  }
  if (::archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected("cannot unpack the update package: " + archive_error(writer.get()));
  }
  return {};
}

namespace {

// Staging folders are made and held, or found stale and removed, one process thread at a time:
// a folder is never taken for stale between its making and its flock.
std::mutex& staging_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Up to `most` names in the folder open at `fd`, "." and ".." left out; `accept` chooses.
template <typename Accept>
std::vector<std::string> names_in(int fd, std::size_t most, const Accept& accept) {
  std::vector<std::string> names;
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) {
    return names;
  }
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(own));
  if (!dir) {
    ::close(own);
    return names;
  }
  while (names.size() < most) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && accept(name)) {
      names.emplace_back(name);
    }
  }
  return names;
}

// A folder of this user's own, opened without following a link; -1 otherwise.
int open_own_folder(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder the package made unreadable: its owner may open it up again.
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && ::fchmodat(parent, name, 0700, 0) == 0) {
      fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if ((info.st_mode & 0700) != 0700) {
    ::fchmod(fd, 0700);
  }
  return fd;
}

// Empties the folder open at `top`. Each folder in it has the folders it holds moved up into
// `top` and everything else in it removed, and is then removed itself: every folder is moved at
// most once, and no more than two are open at once, however deep the tree. Links are removed,
// never followed. False when something could not be removed.
bool empty_folder(int top) {
  constexpr std::size_t kBatch = 256;
  std::uint64_t moved = 0;
  const auto move_up = [&](int from, const char* name) {
    while (true) {
      const std::string fresh = fmt::format(".nrv-removing-{}", moved++);
      if (::renameat2(from, name, top, fresh.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
      }
      if (errno != EEXIST) {
        return false;
      }
    }
  };
  const auto all = [](std::string_view) { return true; };
  while (true) {
    const auto names = names_in(top, kBatch, all);
    if (names.empty()) {
      return true;
    }
    bool progress = false;
    for (const auto& name : names) {
      struct stat info {};
      if (::fstatat(top, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        progress = progress || errno == ENOENT;
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        progress = ::unlinkat(top, name.c_str(), 0) == 0 || errno == ENOENT || progress;
        continue;
      }
      const int sub = open_own_folder(top, name.c_str());
      if (sub < 0) {
        continue;
      }
      bool emptied = true;
      while (emptied) {
        const auto inner = names_in(sub, kBatch, all);
        if (inner.empty()) {
          break;
        }
        for (const auto& entry : inner) {
          struct stat entry_info {};
          if (::fstatat(sub, entry.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
          }
          const bool gone = S_ISDIR(entry_info.st_mode) ? move_up(sub, entry.c_str())
                                                        : ::unlinkat(sub, entry.c_str(), 0) == 0;
          emptied = emptied && (gone || errno == ENOENT);
        }
      }
      ::close(sub);
      progress = ::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT || progress;
    }
    if (!progress) {
      return false;
    }
  }
}

// Removes the folder `name` in the folder open at `parent`, with everything in it.
bool remove_tree_at(int parent, const char* name) {
  const int fd = open_own_folder(parent, name);
  if (fd < 0) {
    return errno == ENOENT;
  }
  const bool emptied = empty_folder(fd);
  ::close(fd);
  return emptied && (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", parent.string(), errno_text()));
  }
  const bool removed = remove_tree_at(parent_fd, path.filename().c_str());
  const int error = errno;
  ::close(parent_fd);
  if (!removed) {
    return std::unexpected(
        fmt::format("cannot remove {}: {}", path.string(), std::strerror(error)));
  }
  return {};
}

}  // namespace

std::expected<StagingFolder, std::string> StagingFolder::make(const std::filesystem::path& parent,
                                                              std::string_view prefix) {
  std::lock_guard lock(staging_mutex());
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        fmt::format("cannot make a folder in {}: {}", parent.string(), errno_text()));
  }
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const auto why = errno_text();
    if (fd >= 0) {
      ::close(fd);
    }
    ::rmdir(pattern.c_str());
    return std::unexpected(fmt::format("cannot hold the folder {}: {}", pattern, why));
  }
  return StagingFolder(pattern, fd);
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) {
    (void)remove();
  }
}

std::expected<void, std::string> StagingFolder::remove() {
  auto removed = remove_tree(path_);
  release();
  return removed;
}

void StagingFolder::release() noexcept {
  path_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void remove_stale_folders(const std::filesystem::path& parent, std::string_view prefix) {
  std::lock_guard lock(staging_mutex());
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    return;
  }
  const auto names = names_in(parent_fd, std::numeric_limits<std::size_t>::max(),
                              [&](std::string_view name) { return name.starts_with(prefix); });
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat opened {};
    // Held by an install that runs now, or no longer what was looked at.
    if (::fstat(fd, &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev ||
        opened.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const bool emptied = empty_folder(fd);
    ::close(fd);
    if (emptied && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) {
      nrv::log_info(kLog, "removed {} that an earlier update left", (parent / name).string());
    } else {
      nrv::log_warn(kLog, "cannot remove {} that an earlier update left", (parent / name).string());
    }
  }
  ::close(parent_fd);
}

std::string beside_prefix(const std::filesystem::path& program) {
  return "." + program.parent_path().filename().string() + "-update-";
}

std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& program,
                                                 const UnpackLimits& limits) {
  const auto folder = program.parent_path();
  auto staging = StagingFolder::make(folder.parent_path(), beside_prefix(program));
  if (!staging) {
    return std::unexpected(
        fmt::format("cannot make a folder beside {}: {}", folder.string(), staging.error()));
  }
  const std::filesystem::path fresh = staging->path();
  // The installed folder's own mode, rather than the private one of a new temporary folder,
  // but writable by the owner alone as everything in it.
  struct stat installed {};
  if (::stat(folder.c_str(), &installed) == 0) {
    ::chmod(fresh.c_str(), installed.st_mode & kWidestMode);
  }
  if (auto unpacked = unpack_package(package, fresh, limits); !unpacked) {
    return unpacked;
  }
  // The new program is only looked at: started now, it would hand its arguments to this very
  // process as a second launch.
  struct stat program_stat {};
  const auto new_program = fresh / program.filename();
  if (::lstat(new_program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode) ||
      (program_stat.st_mode & S_IXUSR) == 0) {
    return std::unexpected(
        fmt::format("the update package holds no program {}", program.filename().string()));
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(
        fmt::format("cannot put the update in place of {}: {}", folder.string(), errno_text()));
  }
  // The staging folder's name now names the old folder.
  if (auto removed = staging->remove(); !removed) {
    nrv::log_warn(kLog, "cannot remove the replaced folder: {}", removed.error());
  }
  return {};
}

}  // namespace nrv::framework::detail
