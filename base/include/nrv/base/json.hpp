#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nrv {

using Json = nlohmann::json;

// How deep the arrays and objects of JSON from outside the process may nest. A value is copied,
// compared and written by recursion (the JSON library does it so), and a server, a page or a
// helper could otherwise send one deep enough to run a thread's stack out and end the process.
// Every reader of outside JSON refuses deeper text as malformed before a value is built, so
// that everything after it recurses at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether no array or object in the text opens more than kMaxJsonDepth levels deep (a value
// that is an array holding a number is one level). Reads the bytes alone: it builds nothing and
// never recurses. A text that is no JSON at all may pass, for the parser to refuse it.
bool json_depth_within(std::string_view text);

// Reads one JSON value. Unlike a plain parse it refuses an object that names one of its own
// keys twice (such answers are malformed, and the last-one-wins rule would hide a forgery), and
// nesting deeper than kMaxJsonDepth.
// Whole numbers, fractions and exponents stay apart: 3 is an integer, 3.0 and 3e0 are floats.
std::expected<Json, std::string> read_json(std::string_view text);

// The value under exactly that key (byte-wise), or nullptr; never fails.
const Json* json_map_get(const Json& object, std::string_view key);

// A whole, finite number no larger than 2^53 - 1 in magnitude, or nothing.
std::optional<std::int64_t> json_integer(const Json& value);

// Compact JSON text; objects are written with their keys sorted.
std::string write_json(const Json& value);

}  // namespace nrv
