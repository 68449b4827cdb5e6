#pragma once

// Tests that run programs as another, unprivileged user (Chromium keeps its sandbox only when it
// is not root's) need that user to reach what it runs. A checkout may lie inside a folder that
// user cannot enter (a clone in root's home, mode 0700), and so may the temporary folder: this
// folder lies where the user can pass, and takes copies of the build tree's programs and files
// that the user can read and run. It goes with everything in it.

#include <filesystem>
#include <string>

namespace nrv::test {

// Whether a user who is neither the owner nor in the group of each folder on the way may pass
// through every one of them to `path`.
bool others_can_reach(const std::filesystem::path& path);

class OtherUserFolder {
 public:
  // Under the temporary folder when others can reach it, else under /tmp. Mode 0711: others may
  // pass through it to what they are given, not list it.
  OtherUserFolder();
  ~OtherUserFolder();
  OtherUserFolder(const OtherUserFolder&) = delete;
  OtherUserFolder& operator=(const OtherUserFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // A copy of this file, or of this folder with everything in it, as `name` in this folder:
  // readable by every user, and runnable by every user where the original was runnable. Links
  // are followed. Its path.
  std::filesystem::path place(const std::filesystem::path& source, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace nrv::test
