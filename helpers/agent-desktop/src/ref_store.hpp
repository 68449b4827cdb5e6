#pragma once

// The refs of a helper session: what is needed to find a referenced element again and to check
// that it is still the same one. Kept in a per-user state file because every command is a process
// of its own, and several run at once: each read-modify-write holds an exclusive lock.
//
// A ref is never handed to another element: refs carry the number of the state file's epoch (a
// random word chosen when the file is made) and a counter that only grows, so even a state file
// that was lost and made again never repeats an old ref.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "nrv/base/unique_fd.hpp"

namespace nrv::desktop {

struct RefTarget {
  std::string window;     // "w-<id>"
  std::int64_t pid = 0;   // the window's process
  std::vector<int> path;  // child indexes from the window's frame
  std::string role;       // the role as reported
  std::string name;

  auto operator<=>(const RefTarget&) const = default;
};

// The folder of the state files: $XDG_RUNTIME_DIR/norvessa-agent-desktop, else a folder of the
// user's own under the temporary folder.
std::filesystem::path default_state_folder();

// How many refs a session keeps, newest first; far more than the engine honours.
inline constexpr std::size_t kMaxStoredRefs = 20'000;

class RefStore {
 public:
  // Opens the session's store under `folder` (made 0700 when missing) and takes its lock until
  // the store is dropped. A session name is letters, digits, "-" and "_".
  static std::expected<RefStore, HelperError> open(const std::filesystem::path& folder,
                                                   std::string_view session);

  // The ref of an element: the one it already has when the very same element was stored before,
  // else a new one.
  std::string assign(const RefTarget& target);
  std::optional<RefTarget> find(std::string_view ref) const;
  std::size_t size() const { return refs_.size(); }

  // Writes the store atomically (a new file renamed over the old one, mode 0600).
  std::expected<void, HelperError> save();

 private:
  RefStore() = default;

  std::filesystem::path file_;
  UniqueFd lock_;
  std::string epoch_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, RefTarget> refs_;
  // The number of each stored element (the lowest, were one stored twice): a read gives refs to
  // hundreds of elements against a store of thousands.
  std::map<RefTarget, std::uint64_t> numbers_;
};

}  // namespace nrv::desktop
