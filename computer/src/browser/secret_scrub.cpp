#include "browser/secret_scrub.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "nrv/base/json.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace {

// A card number has this many digits, however they are grouped.
constexpr std::size_t kFewestCardDigits = 12;
constexpr std::size_t kMostCardDigits = 19;

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool word_char(char32_t c) { return c == U'_' || is_unicode_alphanumeric(c); }

// The character that ends just before `at`, and where it starts.
std::optional<std::pair<char32_t, std::size_t>> char_before(std::string_view text, std::size_t at) {
  if (at == 0) {
    return std::nullopt;
  }
  std::size_t start = at - 1;
  // Back over continuation bytes to the byte that starts the character.
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Utf8Char read = decode_utf8(text, start);
  if (start + read.length != at) {
    return std::pair{U'\uFFFD', at - 1};
  }
  return std::pair{read.code, start};
}

std::optional<Utf8Char> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return std::nullopt;
  }
  return decode_utf8(text, at);
}

// Marks that join digits into one longer number: a price's, a date's, a time's, an order's.
bool joins_digits(char32_t c) {
  return c == U'.' || c == U',' || c == U'-' || c == U'/' || c == U':';
}

// Whether a short value found at [begin, end) stands as a word of its own, and, where it starts
// or ends with a digit, is not a piece of a longer number ("1,2345", "2345.50", "2345-05-01").
bool stands_alone(std::string_view text, std::size_t begin, std::size_t end) {
  const auto before = char_before(text, begin);
  const auto after = char_at(text, end);
  if ((before && word_char(before->first)) || (after && word_char(after->code))) {
    return false;
  }
  const Utf8Char first = decode_utf8(text, begin);
  if (before && ascii_digit(first.code) && joins_digits(before->first)) {
    const auto further = char_before(text, before->second);
    if (further && ascii_digit(further->first)) {
      return false;
    }
  }
  const auto last = char_before(text, end);
  if (after && last && ascii_digit(last->first) && joins_digits(after->code)) {
    const auto further = char_at(text, end + after->length);
    if (further && ascii_digit(further->code)) {
      return false;
    }
  }
  return true;
}

bool url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' ||
         c == ')';
}

// The value as an address writes it: percent encoded in upper- or lower-case hex, or, in a
// form's query, with "+" for each blank.
std::vector<std::string> address_forms(std::string_view value) {
  std::string upper;
  std::string lower;
  std::string form;
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  constexpr std::string_view kLowerHex = "0123456789abcdef";
  for (const char byte : value) {
    const auto c = static_cast<unsigned char>(byte);
    if (url_unreserved(c)) {
      upper.push_back(byte);
      lower.push_back(byte);
      form.push_back(byte);
      continue;
    }
    upper += {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    lower += {'%', kLowerHex[c >> 4], kLowerHex[c & 15]};
    if (c == ' ') {
      form.push_back('+');
    } else {
      form += {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    }
  }
  return {upper, lower, form};
}

// The digits of a card number written with blanks or hyphens; nothing for any other value.
std::optional<std::string> card_digits(std::string_view value) {
  std::string digits;
  for (const char c : value) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  if (digits.size() < kFewestCardDigits || digits.size() > kMostCardDigits) {
    return std::nullopt;
  }
  return digits;
}

// The length of a separator a card number may be grouped with, at `at`: a blank, a no-break
// blank, a narrow one or a hyphen; 0 for anything else.
std::size_t card_separator(std::string_view text, std::size_t at) {
  for (const std::string_view separator : {" ", "-", "\u00a0", "\u202f", "\u2009", "\u2007"}) {
    if (text.substr(at).starts_with(separator)) {
      return separator.size();
    }
  }
  return 0;
}

// Where the card numbers' digits show in the text, grouped in any way: each run of digits with
// single separators between them is read as one number.
void find_cards(std::string_view text, const std::vector<std::string>& cards,
                std::vector<Span>& found) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!ascii_digit(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    std::string digits;
    std::vector<std::size_t> places;
    while (at < text.size()) {
      if (ascii_digit(static_cast<unsigned char>(text[at]))) {
        digits.push_back(text[at]);
        places.push_back(at);
        ++at;
        continue;
      }
      const std::size_t separator = card_separator(text, at);
      if (separator == 0 || at + separator >= text.size() ||
          !ascii_digit(static_cast<unsigned char>(text[at + separator]))) {
        break;
      }
      at += separator;
    }
    if (digits.size() < kFewestCardDigits) {
      continue;
    }
    for (const std::string& card : cards) {
      for (std::size_t hit = digits.find(card); hit != std::string::npos;
           hit = digits.find(card, hit + 1)) {
        found.push_back({places[hit], places[hit + card.size() - 1] + 1});
      }
    }
  }
}

// Where the values show in the text, in order, overlapping finds joined into one.
std::vector<Span> secret_spans(std::string_view text, const std::vector<std::string>& values) {
  // Each line of a value on its own: a read gives an editable region's lines one by one.
  std::set<std::string> short_forms;
  std::set<std::string> long_forms;
  std::vector<std::string> cards;
  for (const std::string& value : values) {
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t end = value.find('\n', at);
      if (end == std::string::npos) {
        end = value.size();
      }
      const std::string line(trim_unicode(std::string_view(value).substr(at, end - at)));
      at = end + 1;
      const std::size_t chars = count_chars(line);
      if (chars < kShortestScrubbedSecret) {
        continue;
      }
      std::set<std::string>& forms = chars < kShortestSecretAnywhere ? short_forms : long_forms;
      forms.insert(line);
      forms.insert(collapse_white_space(line));
      const std::string quoted = Json(line).dump();
      forms.insert(quoted.substr(1, quoted.size() - 2));
      for (std::string& form : address_forms(line)) {
        forms.insert(std::move(form));
      }
      if (std::optional<std::string> digits = card_digits(line)) {
        cards.push_back(std::move(*digits));
      }
    }
  }
  std::vector<Span> found;
  for (const std::string& form : long_forms) {
    for (std::size_t hit = text.find(form); hit != std::string_view::npos;
         hit = text.find(form, hit + 1)) {
      found.push_back({hit, hit + form.size()});
    }
  }
  for (const std::string& form : short_forms) {
    for (std::size_t hit = text.find(form); hit != std::string_view::npos;
         hit = text.find(form, hit + 1)) {
      if (stands_alone(text, hit, hit + form.size())) {
        found.push_back({hit, hit + form.size()});
      }
    }
  }
  find_cards(text, cards, found);
  std::sort(found.begin(), found.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> joined;
  for (std::size_t i = 0; i < found.size();) {
    Span span = found[i];
    // Overlapping finds are hidden as one.
    for (++i; i < found.size() && found[i].begin < span.end; ++i) {
      span.end = std::max(span.end, found[i].end);
    }
    joined.push_back(span);
  }
  return joined;
}

}  // namespace

std::string scrub_secrets(std::string_view text, const std::vector<std::string>& values) {
  const std::vector<Span> found = secret_spans(text, values);
  if (found.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : found) {
    out.append(text.substr(copied, span.begin - copied));
    out += kSecretTextHidden;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t secret_copies(std::string_view text, const std::vector<std::string>& values) {
  return secret_spans(text, values).size();
}

bool shows_secret(std::string_view text, const std::vector<std::string>& values) {
  return scrub_secrets(text, values) != text;
}

}  // namespace nrv
