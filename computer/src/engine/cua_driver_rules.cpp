/*
 * Rules the driver engine applies around its calls, with no state of their own. A version is
 * picked out of "--version" text, and a socket is named from a process id and a time. Arguments
 * are adjusted before a call, and a call's output is turned into an outcome with its picture taken
 * out. The readiness loop's decisions and the screenshot shrinking also live here. The scale for
 * pointing arguments comes from the caller; the screenshot limit is kCuaDriverScreenshotSide.
 */
#include "engine/cua_driver_rules.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nrv/base/text.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::cua_driver_detail {
namespace {

// Only digits and dots make up a version run; a letter such as "v" ends it.
bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Splits on every dot and keeps empty pieces: "1..2" gives {"1", "", "2"}.
std::vector<std::string_view> split_dots(std::string_view piece) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = piece.find('.');
    parts.push_back(piece.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    piece.remove_prefix(dot + 1);
  }
}

// A JSON integer (not a whole float) in [0, limit], or nothing.
std::optional<std::uint64_t> whole_at_most(const Json& value, std::uint64_t limit) {
  // Signed and unsigned JSON integers are accepted; a float such as 3.0 is refused even when
  // whole, and a negative gives nothing.
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) {
      return std::nullopt;
    }
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return std::nullopt;
  }
  if (number > limit) {
    return std::nullopt;
  }
  return number;
}

std::optional<std::uint32_t> picture_side(const Json& answer, const std::string& key) {
  const auto it = answer.find(key);
  if (it == answer.end()) {
    return std::nullopt;
  }
  // A side must fit in 32 bits; anything larger or negative leaves it unknown.
  auto side = whole_at_most(*it, 0xFFFF'FFFFULL);
  if (!side) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*side);
}

// Takes the first picture (in key order) out of the answer.
std::optional<EnginePicture> take_picture(Json& answer) {
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    const std::string& key = it.key();
    if (!key.ends_with("_b64") || !it->is_string()) {
      continue;
    }
    EnginePicture picture;
    picture.base64 = it->get<std::string>();
    // The prefix runs up to the first underscore: "screenshot_b64" looks up
    // "screenshot_mime_type", "screenshot_width" and "screenshot_height". It is copied before the
    // erase, which ends `it` and the key it refers to.
    const std::string prefix = key.substr(0, key.find('_'));
    answer.erase(it);
    const auto mime = answer.find(prefix + "_mime_type");
    picture.mime_type =
        mime != answer.end() && mime->is_string() ? mime->get<std::string>() : "image/png";
    picture.width = picture_side(answer, prefix + "_width");
    picture.height = picture_side(answer, prefix + "_height");
    return picture;
  }
  return std::nullopt;
}

bool is_true(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// "isError" is read before "is_error" and hides it even when not a boolean; an "effect" of
// "failed" or "refused" still marks an error.
bool answer_is_error(const Json& answer) {
  if (!answer.is_object()) {
    return false;
  }
  bool flagged = false;
  if (answer.contains("isError")) {
    flagged = is_true(answer, "isError");
  } else if (answer.contains("is_error")) {
    flagged = is_true(answer, "is_error");
  }
  if (flagged) {
    return true;
  }
  const auto effect = answer.find("effect");
  return effect != answer.end() && effect->is_string() &&
         (*effect == "failed" || *effect == "refused");
}

Json scaled(const Json& value, double scale) {
  // x 100 at scale 1.5 gives 150; a result that is not finite is sent as null.
  const double screen = std::round(value.get<double>() * scale);
  if (!std::isfinite(screen)) {
    return nullptr;
  }
  return screen;
}

}  // namespace

std::optional<std::string> parse_driver_version(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && is_version_char(text[end])) {
      ++end;
    }
    const auto parts = split_dots(text.substr(at, end - at));
    if (parts.size() >= 3 && !parts[0].empty() && !parts[1].empty() && !parts[2].empty()) {
      return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string socket_name(std::int64_t pid, std::int64_t nanoseconds) {
  // Process 4242 at 17 ns gives "norvessa-cua-4242-17".
  return "norvessa-cua-" + std::to_string(pid) + "-" + std::to_string(nanoseconds);
}

Json prepare_arguments(std::string_view tool, Json arguments, double scale) {
  if (!arguments.is_object()) {
    return arguments;
  }
  // Coordinates are scaled only for these tools and only when no window or element names the
  // target. The scale is the delivered width over the shrunk width, so x 640 in a shot halved in
  // size goes out as 1280.
  const bool pointing = tool == "click" || tool == "scroll" || tool == "type_text";
  if (pointing && !arguments.contains("window_id") && !arguments.contains("element_token") &&
      scale != 1.0) {
    for (const char* axis : {"x", "y"}) {
      const auto it = arguments.find(axis);
      if (it != arguments.end() && it->is_number()) {
        *it = scaled(*it, scale);
      }
    }
  }
  // max_dimension is always set for this tool: a missing or invalid value becomes
  // kCuaDriverScreenshotSide, and a given one is clamped into 1 to that limit, so 0 becomes 1.
  if (tool == "get_window_state") {
    std::uint64_t side = kCuaDriverScreenshotSide;
    const auto it = arguments.find("max_dimension");
    if (it != arguments.end()) {
      if (auto given = whole_at_most(*it, ~0ULL)) {
        side = std::clamp<std::uint64_t>(*given, 1, kCuaDriverScreenshotSide);
      }
    }
    arguments["max_dimension"] = side;
  }
  return arguments;
}

EngineOutcome outcome_from_output(const DriverCallOutput& output) {
  EngineOutcome outcome;
  // A failed run tells its standard error, else its standard output, else a fixed text, cut to
  // kCuaDriverErrorChars characters.
  if (!output.success) {
    std::string_view text = trim_unicode(output.stderr_text);
    if (text.empty()) {
      text = trim_unicode(output.stdout_text);
    }
    if (text.empty()) {
      text = kCuaDriverNoAnswer;
    }
    outcome.text = take_chars(text, kCuaDriverErrorChars);
    outcome.is_error = true;
    return outcome;
  }
  auto answer = read_json(output.stdout_text);
  // Output that is not JSON is passed on as trimmed text and is not marked an error.
  if (!answer) {
    outcome.text = std::string(trim_unicode(output.stdout_text));
    return outcome;
  }
  if (answer->is_object()) {
    outcome.image = take_picture(*answer);
  }
  // The picture is taken out first, so its base64 is not in the text; invalid UTF-8 is replaced
  // rather than failing the dump.
  outcome.text = answer->dump(2, ' ', false, Json::error_handler_t::replace);
  outcome.is_error = answer_is_error(*answer);
  outcome.structured = std::move(*answer);
  return outcome;
}

bool needs_shrinking(const EnginePicture& picture) {
  // A picture of unknown width is never shrunk; an unknown height leaves the width alone to
  // decide.
  return picture.width && (*picture.width > kCuaDriverScreenshotSide ||
                           (picture.height && *picture.height > kCuaDriverScreenshotSide));
}

Readiness before_probe(bool stopped, bool server_ended) {
  // A stop outweighs an ended server.
  if (stopped) {
    return Readiness::GiveUp;
  }
  return server_ended ? Readiness::ServerEnded : Readiness::Probe;
}

Readiness after_probe(bool answered, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point deadline) {
  if (answered) {
    return Readiness::Ready;
  }
  // A failed probe gives up only once the deadline has passed; an answer counts as ready even
  // after it.
  return now > deadline ? Readiness::GiveUp : Readiness::Retry;
}

std::optional<EnginePicture> shrink_desktop_screenshot(std::string_view base64) {
  auto picture = decode_picture_base64(base64);
  // Nothing when decoding or fitting fails; the caller then keeps the picture as delivered.
  if (!picture) {
    return std::nullopt;
  }
  auto fitted = fit_picture_png(*picture, kCuaDriverScreenshotSide);
  if (!fitted) {
    return std::nullopt;
  }
  return std::move(*fitted);
}

}  // namespace nrv::cua_driver_detail
