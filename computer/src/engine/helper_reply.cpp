#include "nrv/computer/helper_reply.hpp"

#include <array>
#include <utility>

namespace nrv {
namespace {

// The reply's own keys and those of its "error"; each may appear once. Other keys, and every
// key inside "data", are not judged (a repeated one keeps its last value).
constexpr std::array<std::string_view, 3> kEnvelopeKeys{"ok", "data", "error"};
constexpr std::array<std::string_view, 3> kErrorKeys{"code", "message", "suggestion"};

template <std::size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A text field of "error": absent when missing or null; any other type spoils the reply.
bool read_text_field(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr || value->is_null()) {
    return true;
  }
  if (!value->is_string()) {
    return false;
  }
  out = value->get<std::string>();
  return true;
}

}  // namespace

Envelope no_answer_error(std::string message) {
  Envelope reply;
  reply.ok = Json(false);
  reply.data = nullptr;
  reply.error = EnvelopeError{std::string(kNoAnswerCode), std::move(message), std::nullopt};
  return reply;
}

std::optional<Envelope> read_envelope(std::string_view output) {
  // A byte-order mark is no JSON white space, though the parser would skip it; nesting past
  // the limit spoils a reply as any malformed text does.
  if (output.starts_with("\xEF\xBB\xBF") || !json_depth_within(output)) {
    return std::nullopt;
  }
  std::array<bool, 3> envelope_seen{};
  std::array<bool, 3> error_seen{};
  bool in_error = false;
  bool repeated = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || repeated) {
      return true;
    }
    if (depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      in_error = key == "error";
      int index = key_index(kEnvelopeKeys, key);
      if (index >= 0) {
        repeated = std::exchange(envelope_seen[static_cast<std::size_t>(index)], true);
      }
    } else if (depth == 2 && in_error) {
      // Keys at depth 2 under "error" belong to the error object itself when it is one.
      int index = key_index(kErrorKeys, parsed.get_ref<const std::string&>());
      if (index >= 0) {
        repeated = std::exchange(error_seen[static_cast<std::size_t>(index)], true);
      }
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(output.begin(), output.end(), watch);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (repeated || !document.is_object()) {
    return std::nullopt;
  }
  Envelope reply;
  if (const Json* ok = json_map_get(document, "ok"); ok != nullptr && !ok->is_null()) {
    reply.ok = *ok;
  }
  if (const Json* data = json_map_get(document, "data"); data != nullptr) {
    reply.data = *data;
  }
  if (const Json* error = json_map_get(document, "error"); error != nullptr && !error->is_null()) {
    if (!error->is_object()) {
      return std::nullopt;
    }
    EnvelopeError parsed;
    if (!read_text_field(*error, "code", parsed.code) ||
        !read_text_field(*error, "message", parsed.message) ||
        !read_text_field(*error, "suggestion", parsed.suggestion)) {
      return std::nullopt;
    }
    reply.error = std::move(parsed);
  }
  return reply;
}

}  // namespace nrv
