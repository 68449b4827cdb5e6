#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv {

using Json = nlohmann::json;

// Reads one JSON value. Unlike a plain parse it refuses an object that names one of its own
// keys twice (such answers are malformed, and the last-one-wins rule would hide a forgery).
// Whole numbers, fractions and exponents stay apart: 3 is an integer, 3.0 and 3e0 are floats.
std::expected<Json, std::string> read_json(std::string_view text);

// The value under exactly that key (byte-wise), or nullptr; never fails.
const Json* json_map_get(const Json& object, std::string_view key);

// A whole, finite number no larger than 2^53 - 1 in magnitude, or nothing.
std::optional<std::int64_t> json_integer(const Json& value);

// Compact JSON text; objects are written with their keys sorted.
std::string write_json(const Json& value);

}  // namespace nrv
