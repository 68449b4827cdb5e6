/*
 * A pure state machine of the voice call. next_voice_call takes the current call record and one
 * action and returns the next record, an overlay effect and an optional command for the overlay
 * page. The start_pending, end_pending and start_attempts fields track whether a "start" or "end"
 * has been sent to the page and how its idle reports are to be read. The word tables translate
 * between the enums and the page's JSON words, and voice_state_json renders the public state for
 * the app's pages.
 */
#include "voice/voice_machine.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nrv::app {

namespace {

using namespace voice_action;

// The accepted words as the refusal names them: `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 1) {
    return fmt::format("`{}`", words[0]);
  }
  if (words.size() == 2) {
    return fmt::format("`{}` or `{}`", words[0], words[1]);
  }
  // With three or more words, ", " separates them: one of `idle`, `connecting`, `live`, `error`.
  std::string text = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
  }
  return text;
}

// The index of the word in `words`, read from a string or a one-key object {word: null}.
std::expected<std::size_t, std::string> read_word(const nrv::Json& value,
                                                  std::span<const std::string_view> words) {
  std::string word;
  // "start" and {"start": null} are both accepted. {"start": 1} is refused as not a unit variant,
  // while numbers, arrays and objects with more than one key are refused with the list of expected
  // words.
  if (value.is_string()) {
    word = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    if (!value.begin().value().is_null()) {
      return std::unexpected(std::string("invalid type: not a unit variant"));
    }
    word = value.begin().key();
  } else {
    return std::unexpected(fmt::format("invalid type, expected {}", expected_words(words)));
  }
  // The comparison is exact and case-sensitive; the result is the word's position in the table.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word == words[i]) {
      return i;
    }
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", word, expected_words(words)));
}

// The index from read_word is cast straight to the enum, and voice_request_word indexes back by
// the enum's value. Each table's order therefore has to follow its enum's order.
constexpr std::array<std::string_view, 3> kRequestWords{"start", "end", "toggle-mute"};
constexpr std::array<std::string_view, 4> kOverlayPhaseWords{"idle", "connecting", "live", "error"};
constexpr std::array<std::string_view, 2> kSpeakerWords{"agent", "you"};

// The page has no opening phase, so Opening is never produced here; the return after the switch
// covers values outside the enum.
VoicePhase phase_of(OverlayPhase phase) {
  switch (phase) {
    case OverlayPhase::Idle:
      return VoicePhase::Idle;
    case OverlayPhase::Connecting:
      return VoicePhase::Connecting;
    case OverlayPhase::Live:
      return VoicePhase::Live;
    case OverlayPhase::Error:
      return VoicePhase::Error;
  }
  return VoicePhase::Idle;
}

// One more "start" for the same opening. Kept at its ceiling: a count that wrapped to 0 would
// make the overlay's idle reports look like nothing was sent yet, and the call would never leave
// "opening".
std::uint8_t one_more(std::uint8_t attempts) {
  // For example, 255 stays 255 instead of wrapping to 0.
  return attempts == std::numeric_limits<std::uint8_t>::max()
             ? attempts
             : static_cast<std::uint8_t>(attempts + 1);
}

VoiceTransition on_start(VoiceCall call, VoiceSource source) {
  const VoicePhase phase = call.state.phase;
  // A start from idle or error begins a fresh state in Opening. With the page ready, "start" is
  // sent at once and counted as attempt 1. Otherwise the start is marked pending with 0 attempts,
  // and OverlayReady sends it later.
  if (phase == VoicePhase::Idle || phase == VoicePhase::Error) {
    call.state = VoiceState{};
    call.state.phase = VoicePhase::Opening;
    call.state.source = source;
    call.end_pending = false;
    if (call.overlay_ready) {
      call.start_pending = false;
      call.start_attempts = 1;
      return {call, OverlayEffect::Show, VoiceRequest::Start};
    }
    call.start_pending = true;
    call.start_attempts = 0;
    return {call, OverlayEffect::Show, std::nullopt};
  }
  // A repeated start while opening sends "start" again only when an earlier one has already gone
  // to the page. In Connecting or Live, it just shows the overlay again.
  if (phase == VoicePhase::Opening && call.overlay_ready && !call.start_pending) {
    call.start_attempts = one_more(call.start_attempts);
    return {call, OverlayEffect::Show, VoiceRequest::Start};
  }
  return {call, OverlayEffect::Show, std::nullopt};
}

// Ending an idle call only hides the overlay, without changing the record.
VoiceTransition on_end(VoiceCall call) {
  if (call.state.phase == VoicePhase::Idle) {
    return {call, OverlayEffect::Hide, std::nullopt};
  }
  call.state = VoiceState{};
  call.start_attempts = 0;
  // The page never received "start", so no "end" is sent; the call is simply cleared.
  if (call.start_pending) {
    call.start_pending = false;
    call.end_pending = false;
    return {call, OverlayEffect::Hide, std::nullopt};
  }
  // end_pending stays set until the page reports idle or says it is ready again.
  call.end_pending = true;
  return {call, OverlayEffect::Hide, VoiceRequest::End};
}

VoiceTransition on_publish(VoiceCall call, const OverlaySnapshot& snapshot) {
  const bool idle_report = snapshot.phase == OverlayPhase::Idle;
  // While an end is awaited, every report is ignored except an idle one, which clears the state.
  if (call.end_pending) {
    if (idle_report) {
      call.state = VoiceState{};
      call.end_pending = false;
    }
    return {call, OverlayEffect::Nothing, std::nullopt};
  }
  const VoicePhase before = call.state.phase;
  // An idle report while opening depends on the attempts. With 0, nothing was sent yet, so it is
  // ignored. With 1, the page dropped the first "start", so one more is sent and the count becomes
  // 2. With 2 or more, the call gives up, resets and hides the overlay.
  if (before == VoicePhase::Opening && idle_report) {
    if (call.start_attempts == 0) {
      return {call, OverlayEffect::Nothing, std::nullopt};
    }
    if (call.start_attempts == 1) {
      call.start_attempts = 2;
      return {call, OverlayEffect::Nothing, VoiceRequest::Start};
    }
    call.state = VoiceState{};
    call.start_attempts = 0;
    return {call, OverlayEffect::Hide, std::nullopt};
  }
  // Adopt the page's report; the source stays with the call until it goes idle.
  call.state.phase = phase_of(snapshot.phase);
  call.state.muted = snapshot.muted;
  call.state.agent_speaking = snapshot.agent_speaking;
  call.state.error = snapshot.error;
  call.state.caption = snapshot.caption;
  if (idle_report) {
    call.state.source.reset();
  }
  call.start_attempts = 0;
  // The overlay hides only when the page falls to idle from a call phase. An idle report while
  // Idle leaves it as it is.
  const bool was_in_call =
      before == VoicePhase::Connecting || before == VoicePhase::Live || before == VoicePhase::Error;
  return {call, idle_report && was_in_call ? OverlayEffect::Hide : OverlayEffect::Nothing,
          std::nullopt};
}

}  // namespace

VoiceTransition next_voice_call(const VoiceCall& call, const VoiceAction& action) {
  return std::visit(
      [&](const auto& act) -> VoiceTransition {
        using Act = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<Act, Start>) {
          return on_start(call, act.source);
        } else if constexpr (std::is_same_v<Act, End>) {
          return on_end(call);
        } else if constexpr (std::is_same_v<Act, ToggleMute>) {
          // The muted flag changes only when the overlay page reports it.
          std::optional<VoiceRequest> command;
          // Outside Live the request is dropped without a command, and nothing changes.
          if (call.state.phase == VoicePhase::Live) {
            command = VoiceRequest::ToggleMute;
          }
          return {call, OverlayEffect::Nothing, command};
        } else if constexpr (std::is_same_v<Act, OverlayReady>) {
          // A ready page cancels any awaited end. A start that was waiting is sent now as attempt
          // 1.
          VoiceCall next = call;
          next.overlay_ready = true;
          next.end_pending = false;
          std::optional<VoiceRequest> command;
          if (next.start_pending) {
            next.start_pending = false;
            next.start_attempts = 1;
            command = VoiceRequest::Start;
          }
          return {next, OverlayEffect::Nothing, command};
        } else if constexpr (std::is_same_v<Act, Publish>) {
          return on_publish(call, act.snapshot);
        } else {
          static_assert(std::is_same_v<Act, OverlayClosed>);
          // The whole record returns to its defaults, including overlay_ready and the pending
          // flags, so the next start waits for a new ready report.
          const bool was_idle = call.state.phase == VoicePhase::Idle;
          return {VoiceCall{}, was_idle ? OverlayEffect::Nothing : OverlayEffect::Hide,
                  std::nullopt};
        }
      },
      action);
}

std::string_view voice_request_word(VoiceRequest request) {
  // The enum's value is used as the table index.
  return kRequestWords[static_cast<std::size_t>(request)];
}

std::string_view voice_phase_word(VoicePhase phase) {
  switch (phase) {
    case VoicePhase::Idle:
      return "idle";
    case VoicePhase::Opening:
      return "opening";
    case VoicePhase::Connecting:
      return "connecting";
    case VoicePhase::Live:
      return "live";
    case VoicePhase::Error:
      return "error";
  }
  // Reached only for a value outside the enum.
  return "idle";
}

std::string_view voice_source_word(VoiceSource source) {
  switch (source) {
    case VoiceSource::App:
      return "app";
    case VoiceSource::Tray:
      return "tray";
    case VoiceSource::WakeWord:
      return "wake-word";
  }
  return "app";
}

std::expected<VoiceRequest, std::string> parse_voice_request(const nrv::Json& value) {
  auto index = read_word(value, kRequestWords);
  if (!index) {
    return std::unexpected(index.error());
  }
  return static_cast<VoiceRequest>(*index);
}

std::expected<OverlayPhase, std::string> parse_overlay_phase(const nrv::Json& value) {
  auto index = read_word(value, kOverlayPhaseWords);
  if (!index) {
    return std::unexpected(index.error());
  }
  return static_cast<OverlayPhase>(*index);
}

std::expected<std::string, std::string> parse_caption_speaker(const nrv::Json& value) {
  auto index = read_word(value, kSpeakerWords);
  if (!index) {
    return std::unexpected(index.error());
  }
  // The table's word is returned rather than the input's text.
  return std::string(kSpeakerWords[*index]);
}

std::string voice_state_json(const VoiceState& state) {
  // ordered_json keeps the keys in insertion order: phase, muted and agentSpeaking always, then
  // error, caption and source only when set. Fields that are not set are left out rather than
  // written as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = std::string(voice_phase_word(state.phase));
  out["muted"] = state.muted;
  out["agentSpeaking"] = state.agent_speaking;
  if (state.error) {
    out["error"] = *state.error;
  }
  if (state.caption) {
    nlohmann::ordered_json caption = nlohmann::ordered_json::object();
    caption["speaker"] = state.caption->speaker;
    caption["text"] = state.caption->text;
    out["caption"] = std::move(caption);
  }
  if (state.source) {
    out["source"] = std::string(voice_source_word(*state.source));
  }
  // Texts from the page may hold anything: invalid UTF-8 becomes U+FFFD rather than a throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nrv::app
