#include "nrv/base/js.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrv {
namespace {

// Writes the shortest round-trip digits of a finite, non-zero value in positional notation.
std::string positional(double value) {
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) {
    return "NaN";
  }
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  // sci looks like "-d.ddde+XX" or "de-XX".
  std::string_view mantissa = sci.substr(0, sci.find('e'));
  const int exponent = std::atoi(sci.data() + sci.find('e') + 1);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  const int count = static_cast<int>(digits.size());
  // The decimal point sits after (exponent + 1) digits.
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string js_number_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  if (value == 0) {
    return "0";  // -0 as well
  }
  if (std::trunc(value) == value && std::fabs(value) < 1e21) {
    // Every double of this size is whole and has an exact decimal form: write all its digits.
    std::array<char, 32> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 0);
    if (ec == std::errc{}) {
      return std::string(buf.data(), end);
    }
  }
  return positional(value);
}

namespace {

// A value other than an array, as String() writes it.
std::string scalar_text(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "true" : "false";
    case Type::number_integer:
      return js_number_text(static_cast<double>(value.get<std::int64_t>()));
    case Type::number_unsigned:
      return js_number_text(static_cast<double>(value.get<std::uint64_t>()));
    case Type::number_float:
      return js_number_text(value.get<double>());
    case Type::string:
      return value.get_ref<const std::string&>();
    case Type::array:
      return {};  // js_text writes arrays itself
    case Type::object:
    case Type::binary:
      return "[object Object]";
  }
  return "undefined";
}

}  // namespace

std::string js_text(const nlohmann::json& value) {
  if (!value.is_array()) {
    return scalar_text(value);
  }
  // An array is its items joined with commas, null items empty and inner arrays joined in
  // place. The arrays still open are kept here rather than on the call stack: the value may come
  // from outside, nested as deep as its sender liked.
  struct OpenArray {
    const nlohmann::json* array;
    std::size_t next;
  };
  std::vector<OpenArray> open{{&value, 0}};
  std::string out;
  while (!open.empty()) {
    OpenArray& top = open.back();
    if (top.next == top.array->size()) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& item = (*top.array)[top.next];
    if (top.next > 0) {
      out.push_back(',');
    }
    ++top.next;
    if (item.is_array()) {
      open.push_back({&item, 0});
    } else if (!item.is_null()) {
      out += scalar_text(item);
    }
  }
  return out;
}

std::string js_text(const nlohmann::json* value) {
  return value == nullptr ? std::string("undefined") : js_text(*value);
}

}  // namespace nrv
