#pragma once

// The helper's state folder (its element refs, the keyboard's lock and record of lent keys): a
// folder of the user's own that no one else can reach. Under the temporary folder, where the
// runtime folder is missing, any user may have made a folder of that name first; what such a
// folder holds is never read, nor its lock waited for.

#include <expected>
#include <filesystem>
#include <string>

namespace nrv::desktop {

// Makes `folder` (mode 0700) when it is missing, and checks that it is a folder of this user's
// own, not a link; one of the user's own that others can reach is made private. The error says
// what is wrong in a sentence.
std::expected<void, std::string> make_private_state_folder(const std::filesystem::path& folder);

}  // namespace nrv::desktop
