/*
 * Parses and serializes the host part of a URL. append_host chooses by form: a bracketed host goes
 * through parse_ipv6 and append_ipv6, a host of a non-special scheme is checked for forbidden
 * characters and percent-encoded as an opaque host, and any other host is percent-decoded,
 * converted by append_domain_to_ascii, checked for forbidden domain characters and, when its last
 * label is numeric, reparsed by parse_ipv4 and rewritten by append_ipv4. Every case appends
 * straight to the caller's output string instead of building a separate host string.
 */
#include "host.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "idna.hpp"
#include "percent_encoding.hpp"

namespace nrv::url_detail {
namespace {

bool is_forbidden_host_code_point(char c) noexcept {
  using namespace std::string_view_literals;
  // The sv literal keeps the leading NUL as part of the set; built from a plain C string, the set
  // would end before its first character.
  constexpr std::string_view kForbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  // Domains add every C0 control, DEL and '%' to the host set; the check runs on the ASCII form,
  // so a '%' produced by percent-decoding "%25" fails here.
  return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Larger than any IPv4 address, so overlong numbers still fail the range checks.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// A "0x" or "0X" prefix selects hex and any other leading '0' selects octal, so "0x1A" is 26 and
// "010" is 8; a bare "0x" has no digits left and yields 0. A digit outside the radix fails, and
// clamping at kNumberCap keeps long inputs from overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = radix == 16 ? hex_digit(c) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes the host an
// IPv4 address (or an invalid one) rather than a domain.
bool ends_in_number(std::string_view domain) noexcept {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  // A label such as "0x1f" is not all digits but still parses as a number, so it counts too; an
  // empty last label fails to parse and gives false.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails; an empty part, as in "1..2" or an empty text, fails in
    // parse_ipv4_number, so count is at least one below.
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The limit for the last number runs from 1 << 32 with one part down to 1 << 8 with four.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Writes each octet in decimal without leading zeros; the tens digit takes % 10 so that 105 writes
// 1, 0 and 5.
void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xFF;
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
    if (shift != 0) out.push_back('.');
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces, each at most four hex digits.
// compress holds the piece index just after a "::", which itself uses one slot of the count, and
// the pieces parsed after it are moved to the end once the loop ends.
std::optional<Ipv6> parse_ipv6(std::string_view input) noexcept {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  if (n > 0 && input[0] == ':') {
    if (n < 2 || input[1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    // A ninth piece fails.
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_digit(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read belong to the first octet, so the position is rewound to read them
      // again as decimal; the dotted part needs two free pieces.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(input[p])) return std::nullopt;
        std::optional<unsigned> octet;
        while (p < n && is_digit(input[p])) {
          const auto digit = static_cast<unsigned>(input[p] - '0');
          if (!octet) {
            octet = digit;
          } else if (*octet == 0) {
            return std::nullopt;
          } else {
            octet = *octet * 10 + digit;
          }
          if (*octet > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' must be followed by more input, and any other character after the digits fails.
    if (p < n && input[p] == ':') {
      ++p;
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // For "1::2", parsing leaves 1, 0 and 2 with compress at 2 and piece at 3; one swap moves the 2
  // to index 7, giving 1:0:0:0:0:0:0:2. Without "::", exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict > means a lone zero piece prints as "0" and, of two equal runs,
  // the first wins.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  out.push_back('[');
  constexpr char kHexLower[] = "0123456789abcdef";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its ':', so one more is enough unless the run starts
      // the address; zero pieces after it are then skipped, so a run reaching the end gives
      // "[1::]".
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Leading zero digits are dropped, but shift 0 always writes a digit, so a zero piece prints
      // "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHexLower[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

}  // namespace

std::expected<void, UrlError> append_host(std::string& out, std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a host without a closing ']' fails as IPv6.
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::invalid_ipv6);
    append_ipv6(out, *address);
    return {};
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::invalid_host);
    }
    // An opaque host is kept as written apart from percent-encoding; no case folding or IDNA
    // applies.
    append_percent_encoded(out, input, kC0ControlSet);
    return {};
  }

  // Decoding only allocates for the rare host that holds a percent sign.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    append_percent_decoded(decoded, input);
    domain = decoded;
  }
  const std::size_t start = out.size();
  // The ASCII form is appended in place and checked where it landed, from start onward.
  if (!append_domain_to_ascii(out, domain)) return std::unexpected(UrlError::invalid_host);
  const std::string_view ascii = std::string_view(out).substr(start);
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError::invalid_host);
  }
  if (ends_in_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return std::unexpected(UrlError::invalid_ipv4);
    out.resize(start);
    append_ipv4(out, *address);
  }
  return {};
}

}  // namespace nrv::url_detail
