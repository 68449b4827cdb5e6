#pragma once

// The commands the server sends this computer, as they look once vetted: one ToolCall (a tool
// with its checked arguments) inside a ComputerCommand.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nrv/base/json.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

// The 19 tools, in the order of the ToolCall variants (the index of a ToolCall is its Tool).
enum class Tool : std::uint8_t {
  get_desktop_state,
  get_screen_size,
  list_apps,
  list_windows,
  get_window_state,
  clipboard_read,
  clipboard_write,
  click,
  type_text,
  press_key,
  hotkey,
  scroll,
  open_app,
  open_url,
  run_command,
  vault_fill,
  download_file,
  voice_attest_for_phone,
  browser_page,
};

inline constexpr std::size_t kToolCount = 19;

inline constexpr std::array<std::string_view, kToolCount> kToolNames{
    "get_desktop_state",
    "get_screen_size",
    "list_apps",
    "list_windows",
    "get_window_state",
    "clipboard_read",
    "clipboard_write",
    "click",
    "type_text",
    "press_key",
    "hotkey",
    "scroll",
    "open_app",
    "open_url",
    "run_command",
    "vault_fill",
    "download_file",
    "voice_attest_for_phone",
    "browser_page",
};

std::string_view tool_name(Tool tool) noexcept;
// The tool of that exact name (case included), or nothing.
std::optional<Tool> tool_from_name(std::string_view name) noexcept;

// A tool whose argument object travels unchanged; the executor and the engines check it.
template <Tool T>
struct RawToolArgs {
  static constexpr Tool kTool = T;
  Json args = Json::object();
};

using GetDesktopStateArgs = RawToolArgs<Tool::get_desktop_state>;
using GetScreenSizeArgs = RawToolArgs<Tool::get_screen_size>;
using ListAppsArgs = RawToolArgs<Tool::list_apps>;
using ListWindowsArgs = RawToolArgs<Tool::list_windows>;
using GetWindowStateArgs = RawToolArgs<Tool::get_window_state>;
using ClipboardReadArgs = RawToolArgs<Tool::clipboard_read>;
using ClipboardWriteArgs = RawToolArgs<Tool::clipboard_write>;
using ClickArgs = RawToolArgs<Tool::click>;
using TypeTextArgs = RawToolArgs<Tool::type_text>;
using PressKeyArgs = RawToolArgs<Tool::press_key>;
using HotkeyArgs = RawToolArgs<Tool::hotkey>;
using ScrollArgs = RawToolArgs<Tool::scroll>;

// open_app: at least one of the two is present; each is non-blank and kept as sent.
struct OpenAppArgs {
  static constexpr Tool kTool = Tool::open_app;
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
};

// open_url: an absolute http or https link.
struct OpenUrlArgs {
  static constexpr Tool kTool = Tool::open_url;
  Url url;
};

// run_command: the command text as sent (non-blank, at most 20,000 UTF-16 units).
struct RunCommandArgs {
  static constexpr Tool kTool = Tool::run_command;
  std::string command;
  std::optional<std::string> cwd;                // at most 1,000 UTF-16 units; may be empty
  std::optional<std::uint16_t> timeout_seconds;  // 1..300
};

enum class DeliveryMode : std::uint8_t { default_mode, background, foreground };

// vault_fill: a vault ticket and the field to fill it into.
struct VaultFillArgs {
  static constexpr Tool kTool = Tool::vault_fill;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> window_id;
  std::string ticket;
  std::string element_token;
  DeliveryMode delivery_mode = DeliveryMode::default_mode;
};

// download_file: a ticketed file link (kept whole) and a plain file name (kept as sent).
struct DownloadFileArgs {
  static constexpr Tool kTool = Tool::download_file;
  Url url;
  std::string file_name;
};

// voice_attest_for_phone: the request id.
struct VoiceAttestArgs {
  static constexpr Tool kTool = Tool::voice_attest_for_phone;
  std::string request_id;
};

// browser_page: the argument object itself, checked but unchanged.
struct BrowserPageArgs {
  static constexpr Tool kTool = Tool::browser_page;
  Json args = Json::object();
};

// A tool with its arguments. The variant's index is the Tool (same order as kToolNames).
using ToolCall =
    std::variant<GetDesktopStateArgs, GetScreenSizeArgs, ListAppsArgs, ListWindowsArgs,
                 GetWindowStateArgs, ClipboardReadArgs, ClipboardWriteArgs, ClickArgs, TypeTextArgs,
                 PressKeyArgs, HotkeyArgs, ScrollArgs, OpenAppArgs, OpenUrlArgs, RunCommandArgs,
                 VaultFillArgs, DownloadFileArgs, VoiceAttestArgs, BrowserPageArgs>;

static_assert(std::variant_size_v<ToolCall> == kToolCount);

inline Tool tool_of(const ToolCall& call) noexcept { return static_cast<Tool>(call.index()); }
inline std::string_view tool_name(const ToolCall& call) noexcept {
  return tool_name(tool_of(call));
}

// The argument object of the twelve plain tools and of browser_page; nullptr for the tools
// whose arguments were decoded into a record.
const Json* raw_args(const ToolCall& call) noexcept;

// An accepted command.
struct ComputerCommand {
  std::string id;                                 // 8..64 of A-Z a-z 0-9 - _
  std::optional<std::uint64_t> claim_generation;  // 1..2^53-1
  std::optional<std::string> approved_target;     // 64 lower-case hex digits
  ToolCall tool;
  std::int64_t deadline_at = 0;  // Unix milliseconds
  bool from_phone = false;
};

// A command refused before it was accepted. With an id it is answered to the server as a failed
// result (with the claim generation when the command carried a valid one); without, it can only
// be logged.
struct CommandRefusal {
  std::string text;
  std::optional<std::string> id;
  std::optional<std::uint64_t> claim_generation;

  friend bool operator==(const CommandRefusal&, const CommandRefusal&) = default;
};

}  // namespace nrv
