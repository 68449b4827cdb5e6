/*
 * Reads and writes JSON that comes from outside the process. read_json first runs
 * json_depth_within, a flat byte scan, so that text nested too deep is refused before the
 * recursive parser sees it. It then parses with a callback that keeps a set of keys for each
 * object still open and records the first repeated key. json_map_get and json_integer check a
 * value's type themselves and return nothing on a mismatch rather than throwing.
 */
#include "nrv/base/json.hpp"

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace nrv {

bool json_depth_within(std::string_view text) {
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_text) {
      if (c == '\\') {
        // Skipping the escaped byte keeps \" from closing the string. Brackets inside strings are
        // never counted.
        ++at;  // the escaped byte neither ends the text nor starts an escape
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::expected<Json, std::string> read_json(std::string_view text) {
  if (!json_depth_within(text)) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // Each object is checked against its own keys only, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // does not.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first repeat is kept. Parsing runs on to the end, and a parse error still wins
        // because the library throws it.
        if (repeated.empty() && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value; false would make the library drop it.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    if (!repeated.empty()) {
      return std::unexpected("duplicate key \"" + repeated + "\" in a JSON object");
    }
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const Json* json_map_get(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> json_integer(const Json& value) {
  double number = 0;
  // is_number_integer is also true for unsigned values, so those are left to the next branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else {
    return std::nullopt;
  }
  constexpr double kMaxSafe = 9007199254740991.0;
  // For example, 3.0 gives 3, while 3.5, 2^53 and Infinity give nothing.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kMaxSafe) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

std::string write_json(const Json& value) {
  // The replace handler writes bytes in strings that are not UTF-8 as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nrv
