/*
 * Reads what the overlay page publishes and judges what its window may load and be granted.
 * read_overlay_snapshot insists only on a valid phase and fills every other field leniently
 * through cleaned_text, is_true and read_caption, whose texts pass through clean_overlay_text and
 * are cut to their character limits. overlay_layout_for rounds and clamps a requested panel size,
 * and the navigation and permission judgements compare addresses with the app URL's origin.
 * Nothing is shared between calls; each result depends only on the arguments.
 */
#include "voice/overlay_rules.hpp"

#include <algorithm>
#include <cmath>

#include "navigation/origin.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::app {

namespace {

// The overlay page's own path must match exactly, while any path under the folder matches by
// prefix: "/overlay/voice" and "/overlay/x" are both overlay pages, but "/overlay" alone is not.
constexpr std::string_view kOverlayPath = "/overlay/voice";
constexpr std::string_view kOverlayFolder = "/overlay/";

// The cleaned text under the key, when it is a text and not empty after cleaning.
std::optional<std::string> cleaned_text(const nrv::Json& object, std::string_view key) {
  const nrv::Json* value = nrv::json_map_get(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  std::string text = clean_overlay_text(value->get_ref<const std::string&>());
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// Only a JSON boolean true counts; a missing key, the string "true" or the number 1 all read as
// false.
bool is_true(const nrv::Json& object, std::string_view key) {
  const nrv::Json* value = nrv::json_map_get(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The last n characters of the text.
std::string last_chars(const std::string& text, std::size_t n) {
  const std::size_t total = nrv::count_chars(text);
  if (total <= n) {
    return text;
  }
  // The cut is found by walking whole decoded characters, so it always falls on a character
  // boundary: a 300-character text with n = 280 skips its first 20 characters, however many bytes
  // they take.
  std::size_t skip = total - n;
  std::size_t at = 0;
  while (skip > 0 && at < text.size()) {
    at += nrv::decode_utf8(text, at).length;
    --skip;
  }
  return text.substr(at);
}

std::optional<VoiceCaption> read_caption(const nrv::Json& snapshot) {
  const nrv::Json* caption = nrv::json_map_get(snapshot, "caption");
  if (caption == nullptr || !caption->is_object()) {
    return std::nullopt;
  }
  const nrv::Json* speaker_value = nrv::json_map_get(*caption, "speaker");
  if (speaker_value == nullptr) {
    return std::nullopt;
  }
  // An unknown speaker or a text that is empty after cleaning drops only the caption; the rest of
  // the snapshot is kept.
  auto speaker = parse_caption_speaker(*speaker_value);
  if (!speaker) {
    return std::nullopt;
  }
  auto text = cleaned_text(*caption, "text");
  if (!text) {
    return std::nullopt;
  }
  // A running caption keeps its newest words.
  return VoiceCaption{std::move(*speaker), last_chars(*text, kOverlayCaptionChars)};
}

}  // namespace

std::string clean_overlay_text(std::string_view text) {
  std::string out;
  // The gap flag records white space seen since the last kept character. The space is written only
  // before the next kept character and only once something is kept, so "  a \n b  " becomes "a b".
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const nrv::Utf8Char ch = nrv::decode_utf8(text, at);
    if (nrv::is_unicode_white_space(ch.code)) {
      gap = true;
    } else {
      if (gap && !out.empty()) {
        out += ' ';
      }
      gap = false;
      out.append(text.substr(at, ch.length));
    }
    at += ch.length;
  }
  return out;
}

std::optional<OverlaySnapshot> read_overlay_snapshot(const nrv::Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const nrv::Json* phase_value = nrv::json_map_get(value, "phase");
  if (phase_value == nullptr) {
    return std::nullopt;
  }
  auto phase = parse_overlay_phase(*phase_value);
  if (!phase) {
    return std::nullopt;
  }
  OverlaySnapshot snapshot;
  snapshot.phase = *phase;
  snapshot.caption = read_caption(value);
  snapshot.muted = is_true(value, "muted");
  snapshot.agent_speaking = is_true(value, "agentSpeaking");
  // The error is cleaned before it is cut to 300 characters; an error made only of white space
  // leaves the field empty.
  if (auto error = cleaned_text(value, "error")) {
    snapshot.error = nrv::truncate_chars(*error, kOverlayErrorChars);
  }
  return snapshot;
}

std::expected<OverlayLayout, std::string> overlay_layout_for(double width, double height) {
  // NaN or an infinity is refused outright. Otherwise, for example, 400.5 × 10 becomes 360 × 72,
  // and 71.5 rounds up to 72.
  if (!std::isfinite(width) || !std::isfinite(height)) {
    return std::unexpected(std::string(kNotASize));
  }
  // std::round takes halves away from zero.
  return OverlayLayout{std::clamp(std::round(width), kPanelMinWidth, kPanelMaxWidth),
                       std::clamp(std::round(height), kPanelMinHeight, kPanelMaxHeight)};
}

OverlayNavigation judge_overlay_navigation(std::string_view target, const Url& app_url) {
  auto parsed = Url::parse(target);
  if (!parsed) {
    return OverlayNavigation::Refuse;
  }
  if (same_origin(*parsed, app_url)) {
    // Only the path decides; a blob: address of the app's origin has the whole wrapped address
    // as its path, so it is never an overlay page.
    const std::string_view path = parsed->pathname();
    if (path == kOverlayPath || path.starts_with(kOverlayFolder)) {
      return OverlayNavigation::Allow;
    }
    return OverlayNavigation::OpenInMain;
  }
  const std::string_view scheme = parsed->scheme();
  // A page of another origin may load in the overlay only under one of these three schemes; any
  // other address, such as an https site, is refused.
  if (scheme == "blob" || scheme == "data" || scheme == "about") {
    return OverlayNavigation::Allow;
  }
  return OverlayNavigation::Refuse;
}

bool overlay_permission_allowed(framework::PermissionKind kind,
                                const std::optional<std::string>& page_url, const Url& app_url) {
  // Every kind other than the microphone is refused, as is a page whose address could not be read
  // or parsed.
  if (kind != framework::PermissionKind::Microphone || !page_url) {
    return false;
  }
  auto parsed = Url::parse(*page_url);
  return parsed && same_origin(*parsed, app_url);
}

}  // namespace nrv::app
