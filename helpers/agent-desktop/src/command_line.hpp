#pragma once

// The helper's command language: an optional "--headed", the command, then its options and
// positional values. Each command names the options it takes; anything else is refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"

namespace nrv::desktop {

struct CommandLine {
  bool headed = false;
  std::string command;
  // Each option's values in the order given; flags hold one empty value.
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> positionals;

  std::optional<std::string> option(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

std::expected<CommandLine, HelperError> parse_command_line(const std::vector<std::string>& args);

// An X window id as the helper writes it ("w-" and the decimal id) or as the bare number.
std::expected<std::uint64_t, HelperError> parse_window_id(std::string_view text);
std::string window_id_text(std::uint64_t id);

// A whole number within [low, high] given to `option`.
std::expected<std::int64_t, HelperError> parse_bounded(std::string_view option,
                                                       std::string_view text, std::int64_t low,
                                                       std::int64_t high);

// A state condition of find: "<state>=true" or "<state>=false".
struct StateCondition {
  std::string state;
  bool wanted = true;
};
std::expected<StateCondition, HelperError> parse_state_condition(std::string_view text);

}  // namespace nrv::desktop
