#include "nrv/computer/vetting.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "nrv/base/js.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/floor.hpp"
#include "nrv/computer/tool_args.hpp"

namespace nrv {
namespace {

constexpr std::string_view kLogTarget = "nrv_computer::relay";
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;  // 2^53 - 1

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_command_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) {
    return false;
  }
  for (char c : text) {
    if (!is_id_char(c)) {
      return false;
    }
  }
  return true;
}

bool is_target_hash(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A whole number written without sign, fraction or exponent, 1 to 2^53 - 1.
std::optional<std::uint64_t> claim_generation_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= kMaxSafeInteger) {
      return n;
    }
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger) {
      return static_cast<std::uint64_t>(n);
    }
  }
  return std::nullopt;
}

// The deadline as whole milliseconds: the fraction dropped, values beyond the range clamped.
std::int64_t deadline_millis(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= -kTwoTo63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

// The tool's decoder, or a copy of the argument object for the tools without one.
std::expected<ToolCall, std::string> decode_tool(Tool tool, const Json& args) {
  auto wrap = [](auto decoded) -> std::expected<ToolCall, std::string> {
    if (!decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    return ToolCall(std::move(*decoded));
  };
  switch (tool) {
    case Tool::get_desktop_state:
      return GetDesktopStateArgs{clone_args(&args)};
    case Tool::get_screen_size:
      return GetScreenSizeArgs{clone_args(&args)};
    case Tool::list_apps:
      return ListAppsArgs{clone_args(&args)};
    case Tool::list_windows:
      return ListWindowsArgs{clone_args(&args)};
    case Tool::get_window_state:
      return GetWindowStateArgs{clone_args(&args)};
    case Tool::clipboard_read:
      return ClipboardReadArgs{clone_args(&args)};
    case Tool::clipboard_write:
      return ClipboardWriteArgs{clone_args(&args)};
    case Tool::click:
      return ClickArgs{clone_args(&args)};
    case Tool::type_text:
      return TypeTextArgs{clone_args(&args)};
    case Tool::press_key:
      return PressKeyArgs{clone_args(&args)};
    case Tool::hotkey:
      return HotkeyArgs{clone_args(&args)};
    case Tool::scroll:
      return ScrollArgs{clone_args(&args)};
    case Tool::open_app:
      if (auto decoded = decode_open_app(args)) {
        return ToolCall(std::move(*decoded));
      }
      return std::unexpected(std::string(kOpenAppRefusal));
    case Tool::open_url:
      if (auto decoded = decode_open_url(args)) {
        return ToolCall(std::move(*decoded));
      }
      return std::unexpected(std::string(kOpenUrlRefusal));
    case Tool::run_command:
      return wrap(decode_run_command(args));
    case Tool::vault_fill:
      return wrap(decode_vault_fill(args));
    case Tool::download_file:
      return wrap(decode_download_file(args));
    case Tool::voice_attest_for_phone:
      return wrap(decode_voice_attest(args));
    case Tool::browser_page:
      return wrap(decode_browser_page(args));
  }
  return std::unexpected("Malformed arguments.");
}

// Steps 1 to 11: the command's shape and arguments.
std::expected<ComputerCommand, CommandRefusal> read_command(const VettingContext& context,
                                                            const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(CommandRefusal{.text = "Malformed command."});
  }

  const Json* claim = json_map_get(value, "claimGeneration");
  const std::optional<std::uint64_t> claim_generation =
      claim != nullptr ? claim_generation_of(*claim) : std::nullopt;
  auto refuse = [&](std::string text, std::optional<std::string> id) {
    return std::unexpected(CommandRefusal{
        .text = std::move(text), .id = std::move(id), .claim_generation = claim_generation});
  };

  const Json* id_value = json_map_get(value, "id");
  if (id_value == nullptr || !id_value->is_string()) {
    return refuse("Malformed command id.", std::nullopt);
  }
  const std::string& id = id_value->get_ref<const std::string&>();
  if (!is_command_id(id)) {
    return refuse("Malformed command id.", id);  // answered under the text it came with
  }

  const Json* tool_value = json_map_get(value, "tool");
  std::optional<Tool> tool;
  if (tool_value != nullptr && tool_value->is_string()) {
    tool = tool_from_name(tool_value->get_ref<const std::string&>());
  }
  if (tool == Tool::browser_page && !context.browser_available) {
    tool.reset();
  }
  if (!tool) {
    return refuse("This version of the desktop app can't do " + js_text(tool_value) + ".", id);
  }

  const Json* args = json_map_get(value, "args");
  if (args == nullptr || !args->is_object()) {
    return refuse("Malformed arguments.", id);
  }

  const Json* deadline = json_map_get(value, "deadlineAt");
  if (deadline == nullptr || !deadline->is_number() || !std::isfinite(deadline->get<double>())) {
    return refuse("Malformed deadline.", id);
  }

  if (claim != nullptr && !claim_generation) {
    return refuse("Malformed claim generation.", id);
  }

  std::optional<std::string> approved_target;
  if (const Json* target = json_map_get(value, "approvedTarget");
      target != nullptr && !target->is_null()) {
    if (!target->is_string() || !is_target_hash(target->get_ref<const std::string&>())) {
      return refuse("Malformed approval.", id);
    }
    approved_target = target->get<std::string>();
  }

  bool from_phone = false;
  if (const Json* origin = json_map_get(value, "callOrigin");
      origin != nullptr && !origin->is_null()) {
    if (*origin != "phone") {
      return refuse("Malformed call origin.", id);
    }
    from_phone = true;
  }

  if (auto key = forbidden_arg_key(*args)) {
    return refuse("This computer doesn't allow " + *key + ".", id);
  }

  auto call = decode_tool(*tool, *args);
  if (!call) {
    return refuse(std::move(call.error()), id);
  }

  return ComputerCommand{.id = id,
                         .claim_generation = claim_generation,
                         .approved_target = std::move(approved_target),
                         .tool = std::move(*call),
                         .deadline_at = deadline_millis(deadline->get<double>()),
                         .from_phone = from_phone};
}

VetOutcome vet(const VettingContext& context, const Json& value) {
  auto accepted = read_command(context, value);
  if (!accepted) {
    log_warn(kLogTarget, "computer-command-refused error={}", accepted.error().text);
    return std::move(accepted.error());
  }
  ComputerCommand command = std::move(*accepted);
  const std::string_view tool = tool_name(command.tool);

  if (context.now_ms >= command.deadline_at) {
    log_warn(kLogTarget, "computer-command-expired tool={}", tool);
    return CommandExpired{std::move(command)};
  }

  std::optional<std::string> blocked;
  if (context.control_held) {
    blocked = "A person has taken control of this computer, so nothing was done.";
  } else if (context.paused) {
    blocked = "Computer control is paused on the person's computer.";
  } else if (command.from_phone && !context.allow_phone_calls) {
    blocked = "Calls from the phone are turned off on this computer.";
  } else {
    blocked = floor_check(context.elements, command.tool);
  }
  if (blocked) {
    log_warn(kLogTarget, "computer-command-floor tool={}", tool);
    return CommandBlocked{.command = std::move(command), .text = std::move(*blocked)};
  }
  return command;
}

}  // namespace

VetOutcome vet_command(const VettingContext& context, const Json& command) {
  try {
    return vet(context, command);
  } catch (const std::exception&) {
    // Nothing of a command the checks could not finish may run.
    log_warn(kLogTarget, "computer-command-refused error={}", "Malformed command.");
    return CommandRefusal{.text = "Malformed command."};
  }
}

}  // namespace nrv
