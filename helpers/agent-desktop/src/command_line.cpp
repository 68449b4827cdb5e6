/*
 * Checks the helper's arguments against a fixed table of commands and builds a CommandLine from
 * them. Each command in the table lists its options, whether each takes a value and may repeat,
 * and the exact number of positional values it needs. The option map keeps every value given;
 * option answers the first and all answers every one. Small parsers for window ids, bounded whole
 * numbers and find's state conditions report every failure as a HelperError.
 */
#include "command_line.hpp"

#include <charconv>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

// When takes_value is false the option is a flag. Only find's --state is marked repeatable in the
// table.
struct OptionSpec {
  std::string_view name;
  bool takes_value;
  bool repeatable;
};

struct CommandSpec {
  std::string_view name;
  std::vector<OptionSpec> options;
  // The exact number of positional values the command needs, not an upper limit.
  std::size_t positionals;
};

// The function-local static builds the table once, on the first call.
const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = {
      {"permissions", {}, 0},
      {"list-apps", {}, 0},
      {"list-windows", {{"--app", true, false}, {"--timeout-ms", true, false}}, 0},
      {"list-displays", {}, 0},
      {"screenshot", {{"--screen", true, false}, {"--window-id", true, false}}, 1},
      {"snapshot",
       {{"--window-id", true, false},
        {"--session", true, false},
        {"--timeout-ms", true, false},
        {"--max-nodes", true, false}},
       0},
      {"find",
       {{"--window-id", true, false},
        {"--state", true, true},
        {"--limit", true, false},
        {"--timeout-ms", true, false},
        {"--session", true, false}},
       0},
      // Acting: on an element by ref, at a point, with keys, or by launching an app.
      {"element-at", {{"--xy", true, false}, {"--timeout-ms", true, false}}, 0},
      {"click", {{"--session", true, false}}, 1},
      {"right-click", {{"--session", true, false}}, 1},
      {"double-click", {{"--session", true, false}}, 1},
      {"mouse-click",
       {{"--xy", true, false},
        {"--button", true, false},
        {"--count", true, false},
        {"--window-id", true, false},
        {"--pid", true, false}},
       0},
      {"scroll",
       {{"--direction", true, false}, {"--amount", true, false}, {"--session", true, false}},
       1},
      {"mouse-wheel",
       {{"--x", true, false}, {"--y", true, false}, {"--dx", true, false}, {"--dy", true, false}},
       0},
      {"press",
       {{"--force", false, false}, {"--app", true, false}, {"--window-id", true, false}},
       1},
      {"launch", {{"--activate", false, false}}, 1},
      // The commands that change text: the clipboard, set-value and type.
      {"clipboard-get", {{"--format", true, false}, {"--out", true, false}}, 0},
      {"clipboard-set", {{"--stdin", false, false}}, 0},
      {"clipboard-clear", {}, 0},
      {"set-value", {{"--stdin", false, false}, {"--session", true, false}}, 1},
      // --saved-secret: the text is a secret the person saved, which never goes on the clipboard.
      {"type",
       {{"--stdin", false, false}, {"--session", true, false}, {"--saved-secret", false, false}},
       1},
      {"type-keys",
       {{"--stdin", false, false}, {"--app", true, false}, {"--window-id", true, false}},
       0},
  };
  return specs;
}

// Every argument error shares the INVALID_ARGS code and the same hint.
HelperError bad(std::string message) {
  return helper_error("INVALID_ARGS", std::move(message),
                      "Run the command with the arguments it takes.");
}

}  // namespace

std::optional<std::string> CommandLine::option(std::string_view name) const {
  const auto found = options.find(name);
  // A flag holds one empty string, so asking for it answers an empty string. Only an option with
  // no values at all counts as absent.
  if (found == options.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second.front();
}

std::vector<std::string> CommandLine::all(std::string_view name) const {
  const auto found = options.find(name);
  return found == options.end() ? std::vector<std::string>{} : found->second;
}

std::expected<CommandLine, HelperError> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  std::size_t at = 0;
  // --headed counts only as the very first argument. After the command it is checked as one of the
  // command's own options.
  if (at < args.size() && args[at] == "--headed") {
    line.headed = true;
    ++at;
  }
  if (at >= args.size()) {
    return std::unexpected(bad("No command was given."));
  }
  line.command = args[at++];
  const CommandSpec* spec = nullptr;
  for (const auto& candidate : command_specs()) {
    if (candidate.name == line.command) {
      spec = &candidate;
    }
  }
  if (spec == nullptr) {
    return std::unexpected(helper_error(
        "UNKNOWN_COMMAND", fmt::format("This helper has no command \"{}\".", line.command),
        "Run the helper with one of its commands."));
  }
  while (at < args.size()) {
    // The argument is copied because the "--name=value" split below shortens it.
    std::string arg = args[at++];
    if (arg.starts_with("--")) {
      // "--name=value" is the option and its value in one argument.
      std::optional<std::string> joined_value;
      // The split is at the first '=': "--xy=10,20" gives "--xy" and "10,20", and "--app=" gives
      // an empty value.
      if (const auto equals = arg.find('='); equals != std::string::npos) {
        joined_value = arg.substr(equals + 1);
        arg.resize(equals);
      }
      const OptionSpec* option = nullptr;
      for (const auto& candidate : spec->options) {
        if (candidate.name == arg) {
          option = &candidate;
        }
      }
      if (option == nullptr) {
        return std::unexpected(
            bad(fmt::format("The command {} takes no option {}.", line.command, arg)));
      }
      auto& values = line.options[arg];
      // A second use of an option is refused unless it is repeatable, even when one use is joined
      // and the other separate, as in "--session a --session=b".
      if (!values.empty() && !option->repeatable) {
        return std::unexpected(bad(fmt::format("The option {} was given twice.", arg)));
      }
      if (!option->takes_value) {
        if (joined_value) {
          return std::unexpected(bad(fmt::format("The option {} takes no value.", arg)));
        }
        values.emplace_back();
        continue;
      }
      // A joined value is taken as written, even when it starts with '-'.
      if (joined_value) {
        values.push_back(*joined_value);
        continue;
      }
      if (at >= args.size()) {
        return std::unexpected(bad(fmt::format("The option {} needs a value.", arg)));
      }
      // The next argument is taken as the value whatever it looks like, so "--app --force" gives
      // --app the value "--force".
      values.push_back(args[at++]);
      continue;
    }
    // Any other argument that starts with '-' is refused. A negative number such as "-5" therefore
    // cannot be given as a positional value.
    if (arg.starts_with("-")) {
      return std::unexpected(bad(fmt::format("The value {} looks like an option.", arg)));
    }
    line.positionals.push_back(arg);
  }
  if (line.positionals.size() != spec->positionals) {
    return std::unexpected(bad(fmt::format("The command {} takes {} value(s) after its options.",
                                           line.command, spec->positionals)));
  }
  return line;
}

// The "w-" prefix may be left out: "w-42" and "42" both give 42.
std::expected<std::uint64_t, HelperError> parse_window_id(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("w-")) {
    digits.remove_prefix(2);
  }
  std::uint64_t id = 0;
  // For an unsigned type from_chars takes no sign, and "0x1a" stops at 'x'. The check that the
  // whole text was read then refuses it.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Zero and anything wider than 32 bits are refused, and so is a number too large for 64 bits,
  // which from_chars reports as out of range.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || id == 0 ||
      id > 0xffffffffULL) {
    return std::unexpected(helper_error(
        "INVALID_ARGS", fmt::format("\"{}\" is not the window_id of a window.", digits),
        "Give the window_id of a window that list_windows shows."));
  }
  return id;
}

std::string window_id_text(std::uint64_t id) { return fmt::format("w-{}", id); }

std::expected<std::int64_t, HelperError> parse_bounded(std::string_view option,
                                                       std::string_view text, std::int64_t low,
                                                       std::int64_t high) {
  std::int64_t value = 0;
  // A leading '-' is read, but a '+' or surrounding spaces leave the text unread or not fully
  // read, and it is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::unexpected(
        bad(fmt::format("The option {} needs a whole number from {} to {}.", option, low, high)));
  }
  return value;
}

std::expected<StateCondition, HelperError> parse_state_condition(std::string_view text) {
  // The text is split at its first '=': "focused=true" gives the state "focused" with wanted true.
  // "=true" is refused for its empty state, and "a=b=true" for its word "b=true".
  const auto equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::unexpected(bad(
        fmt::format("The state condition \"{}\" must read <state>=true or <state>=false.", text)));
  }
  const std::string_view word = text.substr(equals + 1);
  if (word != "true" && word != "false") {
    return std::unexpected(
        bad(fmt::format("The state condition \"{}\" must end in =true or =false.", text)));
  }
  return StateCondition{std::string(text.substr(0, equals)), word == "true"};
}

}  // namespace nrv::desktop
