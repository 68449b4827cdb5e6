#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nrv::app {

inline constexpr std::string_view kFallbackMachineName = "This computer";
inline constexpr std::size_t kMachineNameChars = 80;

// The label of this computer from the output of `hostname` (nothing when it could not be run):
// trimmed, every ".local" ending removed, "This computer" when nothing usable is left, at most
// 80 characters.
std::string machine_name_from(std::optional<std::string_view> output);

// Runs the program (a bare name is looked up on PATH) without arguments and returns its whole
// standard output once it has ended; nothing when it cannot be started.
std::optional<std::string> run_for_output(const std::string& program);

// This computer's label for the relay: `hostname`'s output as machine_name_from takes it.
std::string machine_name();

}  // namespace nrv::app
