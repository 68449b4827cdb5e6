#pragma once

// State files: the small records and pid files that the program, its helpers and the programs
// they run keep beside their work (which browser helper gave out the page names, which keys a
// typing lent, which element refs were given out). Any process of the user can put something
// else at their place (a link to /dev/zero or to a person's file, a pipe that never answers, a
// folder, a huge file), so they are only read and written here:
// - read: opened without following a link and without waiting (a pipe or a device is refused at
//   once, never read), only a regular file of this user's own, and no more than a limit;
// - written: to a fresh name made exclusively beside the file (never through a link, never onto
//   a file that is there), then renamed into place, so a reader sees the old record or the new.
// Whatever is refused counts as no record at all; its reason is for a log line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv {

enum class StateFileState : std::uint8_t { absent, refused, read };

struct StateFileRead {
  StateFileState state = StateFileState::absent;
  std::string text;    // the whole content, when read
  std::string reason;  // why it was refused, when refused
};

// Reads a state file of at most `limit` bytes (see above).
StateFileRead read_state_file(const std::filesystem::path& path, std::size_t limit);

// The content of a state file that reads whole; nothing when it is absent or refused.
std::optional<std::string> read_state_text(const std::filesystem::path& path, std::size_t limit);

// Puts `text` in place of the state file (see above). The file gets mode 0600. A folder at the
// file's place stays and is an error; so is a folder that is missing.
std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                  std::string_view text);

// Takes the state file away: whatever stands at its place but a folder (a link goes, its target
// stays). True when nothing is left there.
bool remove_state_file(const std::filesystem::path& path);

}  // namespace nrv
