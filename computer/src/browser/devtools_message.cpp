/*
 * Reads a DevTools message's top level without building its values. top_level_members scans the
 * text once and records each key with the begin and end offsets of its value. find_member and
 * member_text then locate and slice a value, string_member and id_member parse just that one
 * value, and replace_span rebuilds the text with one value swapped. The offsets index the exact
 * text given to top_level_members, so every later call must be given that same text.
 */
#include "browser/devtools_message.hpp"

#include <charconv>

#include "nrv/base/json.hpp"

namespace nrv {

namespace {

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The end of the string that starts at `at` (just after its closing quote), or npos.
std::size_t skip_string(std::string_view text, std::size_t at) {
  // Begins after the opening quote at `at`. A backslash skips the character after it, so an
  // escaped quote does not end the string: for `"a\"b"` at 0 the result is 6.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`, or npos. Nesting is counted, never recursed into.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return std::string_view::npos;
  }
  if (text[at] == '"') {
    return skip_string(text, at);
  }
  // Nesting is tracked with one depth counter for both kinds of bracket. Strings are skipped
  // whole, so a brace or bracket inside a string is never counted.
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        if (i == std::string_view::npos) {
          return i;
        }
        // skip_string returns the index past the closing quote. Stepping back one lets the loop's
        // ++i land exactly there instead of skipping a character.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return i + 1;
        }
      }
    }
    return std::string_view::npos;
  }
  // A number, true, false or null runs until a separator or white space, and its spelling is not
  // checked here. An empty run, such as a stray comma, gives npos.
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i == at ? std::string_view::npos : i;
}

}  // namespace

std::optional<std::vector<TopLevelMember>> top_level_members(std::string_view text) {
  std::vector<TopLevelMember> members;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') {
    return std::nullopt;
  }
  at = skip_space(text, at + 1);
  // `{}` and `{ }` give an empty list rather than nothing.
  if (at < text.size() && text[at] == '}') {
    return members;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') {
      return std::nullopt;
    }
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) {
      return std::nullopt;
    }
    // The key is the raw text between its quotes, with escapes left as written. For `"id"` at 0,
    // key_end is 4, so substr(1, 2) gives `id`.
    std::string key(text.substr(at + 1, key_end - at - 2));
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') {
      return std::nullopt;
    }
    at = skip_space(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    if (value_end == std::string_view::npos) {
      return std::nullopt;
    }
    members.push_back({std::move(key), at, value_end});
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    // The closing brace must end the text, allowing only trailing white space. Anything after it
    // makes the whole message unreadable.
    if (at < text.size() && text[at] == '}' && skip_space(text, at + 1) == text.size()) {
      return members;
    }
    return std::nullopt;
  }
}

const TopLevelMember* find_member(const std::vector<TopLevelMember>& members,
                                  std::string_view key) {
  // The first member with the key wins, so a duplicate later key is never seen.
  for (const auto& item : members) {
    if (item.key == key) {
      return &item;
    }
  }
  return nullptr;
}

std::string_view member_text(std::string_view text, const TopLevelMember& item) {
  return text.substr(item.begin, item.end - item.begin);
}

std::optional<std::string> string_member(std::string_view text,
                                         const std::vector<TopLevelMember>& members,
                                         std::string_view key) {
  const TopLevelMember* item = find_member(members, key);
  if (item == nullptr) {
    return std::nullopt;
  }
  auto value = read_json(member_text(text, *item));
  if (!value || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::uint64_t> id_member(std::string_view text,
                                       const std::vector<TopLevelMember>& members) {
  const TopLevelMember* item = find_member(members, "id");
  if (item == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits = member_text(text, *item);
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole value must be unsigned digits, so a sign, fraction or exponent fails. The value is
  // capped at 2^53, the range in which every integer is exactly representable as a double.
  if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() ||
      value > (std::uint64_t{1} << 53)) {
    return std::nullopt;
  }
  return value;
}

std::string replace_span(std::string_view text, const TopLevelMember& item,
                         std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  // `item` must come from top_level_members on this same text, or the offsets slice the wrong
  // bytes.
  out.append(text.substr(0, item.begin));
  out.append(value);
  out.append(text.substr(item.end));
  return out;
}

}  // namespace nrv
