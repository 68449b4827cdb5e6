#include "nrv/base/json.hpp"

#include <cmath>
#include <set>
#include <vector>

namespace nrv {

std::expected<Json, std::string> read_json(std::string_view text) {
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
        if (repeated.empty() && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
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
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kMaxSafe) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nrv
