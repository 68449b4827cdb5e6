#pragma once

// The voice call's rules, apart from the windows and threads that carry them out: the words the
// pages and the overlay use, the transition of the call record under one action, and the state's
// JSON. Everything here is a plain function of its inputs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nrv/base/json.hpp"
#include "shell/voice_call.hpp"

namespace nrv::app {

// What the web app asks of the call, and the same three words sent to the overlay page.
enum class VoiceRequest { Start, End, ToggleMute };

// The phase the overlay page reports; each maps to the call phase of the same name.
enum class OverlayPhase { Idle, Connecting, Live, Error };

// What an action asks of the overlay window.
enum class OverlayEffect { Show, Hide, Nothing };

// What the overlay page publishes about the call.
struct OverlaySnapshot {
  OverlayPhase phase = OverlayPhase::Idle;
  bool muted = false;
  bool agent_speaking = false;
  std::optional<std::string> error;
  std::optional<VoiceCaption> caption;
  friend bool operator==(const OverlaySnapshot&, const OverlaySnapshot&) = default;
};

namespace voice_action {
struct Start {
  VoiceSource source = VoiceSource::App;
};
struct End {};
struct ToggleMute {};
struct OverlayReady {};
struct Publish {
  OverlaySnapshot snapshot;
};
struct OverlayClosed {};
}  // namespace voice_action

// One change of the call, from the person, the web app, the overlay page or its window.
using VoiceAction =
    std::variant<voice_action::Start, voice_action::End, voice_action::ToggleMute,
                 voice_action::OverlayReady, voice_action::Publish, voice_action::OverlayClosed>;

// The record after an action, what the overlay window should do, and the command for the
// overlay page, if any.
struct VoiceTransition {
  VoiceCall call;
  OverlayEffect effect = OverlayEffect::Nothing;
  std::optional<VoiceRequest> command;
};

VoiceTransition next_voice_call(const VoiceCall& call, const VoiceAction& action);

std::string_view voice_request_word(VoiceRequest request);
std::string_view voice_phase_word(VoicePhase phase);
std::string_view voice_source_word(VoiceSource source);

// The word readers: the word as a JSON string, or a one-key object {word: null}. Any other word
// is refused naming it and the accepted ones.
std::expected<VoiceRequest, std::string> parse_voice_request(const nrv::Json& value);
std::expected<OverlayPhase, std::string> parse_overlay_phase(const nrv::Json& value);
// The caption speaker: "agent" or "you".
std::expected<std::string, std::string> parse_caption_speaker(const nrv::Json& value);

// The state as the pages get it: compact, keys in their declared order (phase, muted,
// agentSpeaking, error, caption {speaker, text}, source), absent fields left out.
std::string voice_state_json(const VoiceState& state);

}  // namespace nrv::app
