/*
 * Makes a temporary folder that other users can reach and copies files into it so that everyone
 * can read them, keeping execute bits for what was runnable; the destructor removes the whole
 * tree.
 */
#include "nrv/test/other_user_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace nrv::test {

namespace fs = std::filesystem;

// Every prefix of the absolute path, from the root down, must be a directory that others may
// search: for /tmp/a it checks /, /tmp and /tmp/a. stat follows symbolic links.
bool others_can_reach(const fs::path& path) {
  fs::path on_the_way;
  for (const auto& part : fs::absolute(path)) {
    on_the_way /= part;
    struct stat info {};
    if (::stat(on_the_way.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

OtherUserFolder::OtherUserFolder() {
  fs::path parent = fs::temp_directory_path();
  // Falls back to /tmp when the usual temporary folder sits under a folder that others cannot
  // enter.
  if (!others_can_reach(parent)) {
    parent = "/tmp";
  }
  if (!others_can_reach(parent)) {
    throw std::runtime_error("no temporary folder that other users can reach");
  }
  std::string pattern = (parent / "nrv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder in " + parent.string());
  }
  path_ = pattern;
  // Others may pass through the folder and open entries by name, but not list it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

OtherUserFolder::~OtherUserFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

void copy_for_everyone(const fs::path& source, const fs::path& target) {
  constexpr auto kReadable = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;
  constexpr auto kRunnable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if (fs::is_directory(source)) {
    fs::create_directory(target);
    fs::permissions(target, kReadable | kRunnable);
    for (const auto& item : fs::directory_iterator(source)) {
      copy_for_everyone(item.path(), target / item.path().filename());
    }
    return;
  }
  // copy_file fails if the target already exists. A copied file is runnable for everyone only if
  // its owner could run the source.
  fs::copy_file(source, target);
  const bool runnable =
      (fs::status(source).permissions() & fs::perms::owner_exec) != fs::perms::none;
  fs::permissions(target, runnable ? kReadable | kRunnable : kReadable);
}

}  // namespace

fs::path OtherUserFolder::place(const fs::path& source, const std::string& name) const {
  const fs::path target = path_ / name;
  copy_for_everyone(source, target);
  return target;
}

}  // namespace nrv::test
