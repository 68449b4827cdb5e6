#pragma once

// The refs of a helper session: what is needed to find a referenced element again and to check
// that it is still the same one. Kept in a per-user state file because every command is a process
// of its own, and several run at once: each read-modify-write holds an exclusive lock.
//
// A ref is never handed to another element: refs carry the number of the state file's epoch (a
// random word chosen when the file is made) and a counter that only grows, so even a state file
// that was lost and made again never repeats an old ref.
//
// The file holds one line per ref under a header line, so that acting by ref reads the one line
// it needs: a session keeps thousands of refs, and a click should not wait for all of them.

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

// A cell of a sheet by its row and column: a sheet's app (Calc) makes a new object for a cell
// whenever it is asked, so the cell is found again through its sheet.
struct CellPlace {
  std::int32_t row = 0;
  std::int32_t column = 0;

  auto operator<=>(const CellPlace&) const = default;
};

// An element as a ref names it. The app's bus name and the object's path are the element's own
// identity, kept by the toolkit for the object's life: a ref follows its element when siblings
// come or go. Role and name are the check that the object is still what was read. The child
// indexes by which the read reached it find it again where its app reports other parents than it
// lists it under (LibreOffice's formula bar), the object there checked to be the same.
struct RefTarget {
  std::string window;    // "w-<id>"
  std::int64_t pid = 0;  // the window's process
  std::string bus_name;  // the app's name on the accessibility bus
  // The element's object there; a cell's sheet for a cell; the parent of an element made anew.
  std::string object_path;
  std::string role;        // the role as reported
  std::string name;        // in its compared form (see compared_name)
  std::vector<int> place;  // child indexes from the window's frame down, as read
  std::optional<CellPlace> cell;
  // The element's app makes a new object for it whenever it is asked (it says so with the
  // "transient" state: Java's list items): found again as its parent's child at the same index,
  // else at its place, by its role and name.
  bool anew = false;

  auto operator<=>(const RefTarget&) const = default;
};

// The form in which names are stored and compared: without surrounding blanks, and at most
// kMaxComparedName bytes (cut at a character's start), so that a huge name cannot blow up the
// store.
inline constexpr std::size_t kMaxComparedName = 1024;
std::string compared_name(std::string_view name);

// The folder of the state files: $XDG_RUNTIME_DIR/norvessa-agent-desktop when the runtime folder
// is a private folder of the user's own, else norvessa-agent-desktop-<uid> under the temporary
// folder (/tmp when the temporary folder named is unusable).
std::filesystem::path default_state_folder();

// How many refs a session keeps, newest first; far more than the engine honours.
inline constexpr std::size_t kMaxStoredRefs = 20'000;
// The most of a store file that is ever read: a full store of long names fits well within it.
// A bigger file (or one that is not a regular file of its own) is damaged and starts over.
inline constexpr std::size_t kMaxStoreBytes = 64U << 20U;

class RefStore {
 public:
  // Opens the session's store under `folder` (made 0700 when missing) and takes its lock until
  // the store is dropped. A session name is letters, digits, "-" and "_". A damaged store, or
  // one written in an earlier form, starts over under a new epoch.
  static std::expected<RefStore, HelperError> open(const std::filesystem::path& folder,
                                                   std::string_view session);

  // The element of one ref, read from the session's store without taking its lock or reading
  // the other refs (the store is always replaced whole by a rename). Nothing when the store or
  // the ref is not there, or is damaged.
  static std::expected<std::optional<RefTarget>, HelperError> look_up(
      const std::filesystem::path& folder, std::string_view session, std::string_view ref);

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
