#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nrv::app {

// The records of the voice call that the Shell keeps. The voice subsystem owns what happens to
// them (its state machine and the overlay window); the shell only holds them under their locks.

enum class VoicePhase { Idle, Opening, Connecting, Live, Error };

// Who started a call; written "app", "tray", "wake-word".
enum class VoiceSource { App, Tray, WakeWord };

struct VoiceCaption {
  std::string speaker;
  std::string text;
  friend bool operator==(const VoiceCaption&, const VoiceCaption&) = default;
};

// The public state of the call, as the pages see it.
struct VoiceState {
  VoicePhase phase = VoicePhase::Idle;
  bool muted = false;
  bool agent_speaking = false;
  std::optional<std::string> error;
  std::optional<VoiceCaption> caption;
  std::optional<VoiceSource> source;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

// The call record: the public state plus the overlay's bookkeeping.
struct VoiceCall {
  VoiceState state;
  bool overlay_ready = false;
  bool start_pending = false;
  bool end_pending = false;
  std::uint8_t start_attempts = 0;
  friend bool operator==(const VoiceCall&, const VoiceCall&) = default;
};

// The size of the overlay's visible panel, logical pixels.
struct OverlayLayout {
  double width = 208.0;
  double height = 268.0;
  friend bool operator==(const OverlayLayout&, const OverlayLayout&) = default;
};

}  // namespace nrv::app
