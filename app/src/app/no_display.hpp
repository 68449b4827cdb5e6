#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nrv::app {

// The exit code of a start without a display.
inline constexpr int kNoDisplayExitCode = 1;

// What the program says when it finds no display, `reason` saying why: that it needs one, and the
// command line that runs `program` on a virtual display instead.
std::string no_display_message(std::string_view reason, const std::filesystem::path& program);

}  // namespace nrv::app
