/*
 * Builds fixtures for updater tests: a fake install prefix inside a temporary folder, a folder
 * that cannot be written to, the entry list of an update package, and a test server that offers
 * one package for one current version. The fake program and the packaged programs are the same
 * shell script, differing only in their label. When a test runs that script, it records which copy
 * ran and with what arguments, and snapshot() turns the whole prefix into text that a test can
 * compare before and after an update.
 */
#include "nrv/test/update_feed.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "nrv/base/unique_fd.hpp"

namespace nrv::test {

namespace fs = std::filesystem;

std::string stand_in_program(const std::string& label) {
  // The script treats its first argument as a file name and appends the label plus the remaining
  // arguments to it; for example, with label "old", running it as `norvessa /tmp/m a b` appends
  // the line "old a b" to /tmp/m.
  return "#!/bin/sh\nmark=\"$1\"\nshift\necho \"" + label + " $*\" >> \"$mark\"\n";
}

InstallPrefix::InstallPrefix()
    : folder(dir / "lib/norvessa"), program(folder / "norvessa"), link(dir / "bin/norvessa") {
  fs::create_directories(folder / "resources");
  fs::create_directories(dir / "bin");
  write_file(program, stand_in_program("old"));
  fs::permissions(program, fs::perms(0755));
  write_file(folder / "resources/version.txt", "old");
  // The link target is relative to bin/, so it still resolves if the whole prefix is moved.
  fs::create_symlink("../lib/norvessa/norvessa", link);
}

std::string InstallPrefix::snapshot() const {
  std::vector<std::string> rows;
  // Each row is a path relative to the prefix: links get " -> target", regular files get " =
  // content", and folders get nothing more.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    std::string row = fs::relative(entry.path(), dir.path()).string();
    if (entry.is_symlink()) {
      row += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      row += " = " + read_file(entry.path());
    }
    rows.push_back(row);
  }
  // Directory iteration order is unspecified, so the rows are sorted to make equal trees give
  // equal text.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& row : rows) {
    out += row + "\n";
  }
  return out;
}

namespace {

bool set_immutable(const fs::path& folder, bool on) {
  // Returns false when the folder cannot be opened or its flags cannot be read or set, leaving the
  // folder as it was.
  nrv::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return false;
  }
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

UnwritableFolder::UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
  // Permission bits do not stop root, so as root the folder is made immutable instead, which
  // blocks writes even for root.
  if (::geteuid() == 0) {
    immutable_ = set_immutable(folder_, true);
    // applied_ records whether either method took effect, so the destructor only undoes a change
    // that was actually made.
    applied_ = immutable_;
  } else {
    std::error_code error;
    fs::permissions(folder_, fs::perms(0555), error);
    applied_ = !error;
  }
}

UnwritableFolder::~UnwritableFolder() {
  if (immutable_) {
    // Clears only the immutable flag; other inode flags read back by set_immutable are kept.
    set_immutable(folder_, false);
  } else if (applied_) {
    std::error_code ignored;
    // Restores 0755, not whatever mode the folder had before the change.
    fs::permissions(folder_, fs::perms(0755), ignored);
  }
}

std::vector<PackageEntry> program_package(const std::string& label) {
  // The package mirrors the prefix's lib/norvessa layout, adding a relative resources/current.txt
  // link to version.txt.
  return {PackageEntry::folder("resources"),
          PackageEntry::file("norvessa", stand_in_program(label), 0755),
          PackageEntry::file("resources/version.txt", label),
          PackageEntry::symlink("resources/current.txt", "version.txt")};
}

std::string UpdateFeed::endpoint() const {
  // The placeholders stay literal in this string, while feed_path builds the concrete path that
  // offer() registers.
  return server.base_url() + "/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
}

std::string UpdateFeed::feed_path(const std::string& current_version) {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = "unknown";
#endif
  return "/desktop/updates/linux/" + arch + "/" + current_version;
}

std::string UpdateFeed::trusted_comment(const std::string& version) {
  // Fields are separated by tabs, and only the version changes between calls.
  return "timestamp:1700000000\tfile:norvessa.tar.zst\tversion:" + version;
}

void UpdateFeed::offer(const std::string& current_version, const std::string& version,
                       const std::string& package, const std::string& signature) {
  // The package is registered first, so the feed's url points at a path that already answers.
  server.set_fallback(kPackagePath, Answer::text(200, package, "application/zstd"));
  // The signature is expected as full signature text and is sent base64-encoded in the JSON's
  // "signature" field.
  server.set_fallback(feed_path(current_version),
                      Answer::json(200, {{"version", version},
                                         {"url", server.url(kPackagePath)},
                                         {"signature", base64(signature)}}));
}

}  // namespace nrv::test
