/*
 * Converts tool arguments the way a script's Number() does, picks the platform's wording when a
 * helper failure has no message, and builds the shared error outcomes. Strings go to read_decimal,
 * which checks the shape of the literal by hand and then lets from_chars compute the value. When
 * that value does not fit in a double, overflows decides between infinity and zero.
 */
#include "engine/desktop_helper.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a valid decimal literal that no double holds is too large (rather than too small):
// whether its first significant digit stands left of the units place once the exponent is
// applied.
bool overflows(std::string_view literal) {
  // Example: for "1.5e400" the exponent is 400, point is 1, first is 0 and places is 1; 401 > 0,
  // so the literal is too large. "0.05e-400" gives places -1 and counts as small.
  const std::size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Capping at one billion at each digit keeps a long run of exponent digits from overflowing
      // long long, and the cap is still far beyond any double's range.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    exponent = negative ? -exponent : exponent;
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) {
    point = mantissa.size();
  }
  const std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa of only zeros is zero, so it is never too large.
  if (first == std::string_view::npos) {
    return false;
  }
  // places gives the position of the first nonzero digit: 1 for the units place, 2 for the tens, 0
  // for the first digit after the point and -1 for the one after that.
  const long long places = first < point ? static_cast<long long>(point - first)
                                         : -static_cast<long long>(first - point - 1);
  return exponent + places > 0;
}

// A decimal literal as a script reads one: optional sign, then "Infinity" or digits with an
// optional fraction and exponent. Hexadecimal, "inf" and "nan" are not numbers here.
double read_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Only this exact spelling after the sign counts; "infinity" or "inf" find no digits below and
  // give NaN.
  if (body == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      ++i;
      ++digits;
    }
  }
  // One digit on either side of the point is enough, so "5." and ".5" are numbers; "." and a lone
  // "-" give NaN.
  if (digits == 0) {
    return kNaN;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t exponent = i + 1;
    if (exponent < body.size() && (body[exponent] == '+' || body[exponent] == '-')) {
      ++exponent;
    }
    std::size_t exponent_digits = exponent;
    while (exponent_digits < body.size() && is_digit(body[exponent_digits])) {
      ++exponent_digits;
    }
    // An exponent needs digits, so "1e" and "1e+" give NaN.
    if (exponent_digits == exponent) {
      return kNaN;
    }
    i = exponent_digits;
  }
  // Anything left over, such as "12px" or white space inside the text, gives NaN.
  if (i != body.size()) {
    return kNaN;
  }
  // from_chars takes no leading "+" and no leading "." the same way a script does: give it the
  // plain digits and apply the sign after.
  std::string plain(body);
  // body is not empty here, because at least one digit was counted above.
  if (plain.front() == '.') {
    plain.insert(plain.begin(), '0');
  }
  double value = 0;
  auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error == std::errc::result_out_of_range) {
    // When the value is out of range, overflows turns "1e400" into infinity and "1e-400" into 0.
    value = overflows(plain) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != plain.data() + plain.size()) {
    return kNaN;
  }
  // The sign is applied last, so "-0" gives negative zero, as a script does.
  return negative ? -value : value;
}

}  // namespace

std::string_view no_reason_text(Platform platform) {
  return platform == Platform::Darwin ? kHelperNoReason : "this computer didn't answer";
}

std::string failure_reason(const std::optional<EnvelopeError>& error, Platform platform) {
  // With no error, or an error without a message, the platform's fixed wording is used.
  if (!error || !error->message) {
    return std::string(no_reason_text(platform));
  }
  return helper_failure_reason(error);
}

double script_number(const Json* value) {
  if (value == nullptr) {
    return kNaN;
  }
  switch (value->type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return static_cast<double>(value->get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value->get<std::uint64_t>());
    case Json::value_t::number_float:
      return value->get<double>();
    case Json::value_t::string: {
      std::string_view text = trim_unicode(value->get_ref<const std::string&>());
      // Example: " 42 " trims to "42" and gives 42, "   " trims to empty and gives 0, and "4 2"
      // gives NaN.
      return text.empty() ? 0 : read_decimal(text);
    }
    default:
      return kNaN;
  }
}

double number_argument(const Json& arguments, std::string_view key, double fallback) {
  const Json* value = json_map_get(arguments, key);
  // Only an absent key takes the fallback; a key present as null gives 0, and a key holding text
  // gives that text's reading.
  return value == nullptr ? fallback : script_number(value);
}

EngineOutcome unavailable_tool_outcome(std::string_view tool) {
  EngineOutcome outcome;
  outcome.text = fmt::format("{} isn't available on this computer.", tool);
  outcome.is_error = true;
  return outcome;
}

EngineOutcome stale_token_outcome() {
  EngineOutcome outcome;
  outcome.text = std::string(kStaleTokenText);
  outcome.is_error = true;
  return outcome;
}

}  // namespace nrv::desktop_detail
