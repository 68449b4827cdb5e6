#pragma once

// The computer-control status: what the application shows the person about computer control
// (switched on, link to the web app, engine, last action). The relay owns the live record and
// hands a copy to the host after every change. Plain types only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/computer/platform.hpp"

namespace nrv {

// The relay's link to the web app.
enum class LinkState : std::uint8_t { Starting, Connected, SignedOut, Offline };

// The desktop engine as the relay last saw it.
enum class EngineState : std::uint8_t { Off, Starting, Ready, Error };

struct EngineStatus {
  EngineState status = EngineState::Off;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> error;  // at most 300 characters

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// The last command that ran (or was refused after acceptance).
struct LastAction {
  std::string tool;
  std::string at;  // ISO-8601 UTC with milliseconds and a trailing "Z"
  bool ok = false;

  friend bool operator==(const LastAction&, const LastAction&) = default;
};

// The status record. Copies are independent: every text is its own.
struct ComputerStatus {
  bool enabled = false;
  LinkState link = LinkState::Starting;
  bool paused = false;
  bool control_held = false;
  // "permissions": "accessibility" and "screenRecording".
  bool accessibility = true;
  bool screen_recording = true;
  EngineStatus engine;
  Platform platform = Platform::Linux;
  std::optional<LastAction> last_action;
  bool allow_phone_calls = false;
  bool phone_call = false;

  friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

// The words the web app and the pages know these values by.
std::string_view link_state_text(LinkState link) noexcept;       // "starting", "signed-out"...
std::string_view engine_state_text(EngineState state) noexcept;  // "off", "starting"...
std::string_view platform_text(Platform platform) noexcept;      // "darwin", "win32", "linux"

}  // namespace nrv
