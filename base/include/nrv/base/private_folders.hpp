#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv {

// Creates the folder and any missing parents with mode 0700 (the per-user rule for folders that
// hold private files: settings, logs); folders that exist keep their mode.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

// Whether `folder` is a folder (not a link) of this user's own that nobody else may enter or
// list.
bool is_private_folder(const std::filesystem::path& folder);

// $XDG_RUNTIME_DIR when it is set, a full path and a private folder of this user's own; else
// nothing. A runtime folder that others may write in (the shared temporary folder, say) lets
// them make the names we use there first.
std::optional<std::filesystem::path> private_runtime_folder();

// The system's temporary folder: $TMPDIR when it is a full path, else /tmp.
std::filesystem::path temporary_folder();

// "<temporary folder>/<name>-<uid>": made with mode 0700 when missing, and refused when it is not
// a private folder of this user's own (anyone may make a name in a shared folder first).
std::expected<std::filesystem::path, std::string> private_temporary_folder(std::string_view name);

// The folders where a program of ours keeps the run files (sockets, locks, records) named for
// `name`, in the order every process of this user tries them: the runtime folder alone when it is
// private; else those of "<temporary folder>/<name>-<uid>" and "$XDG_STATE_HOME/<name>" (under
// the home, where no other user can make it first) that are private folders of this user's own,
// made with mode 0700 when missing. Empty when none is.
std::vector<std::filesystem::path> private_run_folders(std::string_view name);

}  // namespace nrv
