/*
 * Turns shortcut text such as "Ctrl+Shift+K" into an Accelerator, and turns one back into text.
 * parse_accelerator splits the text at each '+': every part before the last must be a modifier
 * name in any case, and the last must be a key. modifier maps those names to bits, and key_of maps
 * the key to its canonical name. accelerator_text writes the bits in a fixed order, followed by
 * that key.
 */
#include "nrv/framework/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace nrv::framework {
namespace {

// Casts each byte to unsigned char before tolower, so bytes above 127 are not passed as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a word already lowercased. Both "commandorcontrol" and "cmdorctrl" give the Control bit,
// while "command" and "cmd" give Super.
std::optional<std::uint8_t> modifier(const std::string& word) {
  if (word == "shift") {
    return Accelerator::Shift;
  }
  if (word == "control" || word == "ctrl" || word == "commandorcontrol" || word == "cmdorctrl") {
    return Accelerator::Control;
  }
  if (word == "alt" || word == "option") {
    return Accelerator::Alt;
  }
  if (word == "super" || word == "meta" || word == "command" || word == "cmd") {
    return Accelerator::Super;
  }
  return std::nullopt;
}

std::optional<std::string> key_of(std::string_view word) {
  // A single character is either a letter, which is uppercased ("k" gives "K"), a digit, or one of
  // the listed punctuation marks. Any other single character is refused.
  if (word.size() == 1) {
    const char c = word.front();
    if (std::isalpha(static_cast<unsigned char>(c))) {
      return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        std::string_view("`-=[]\\;',./").find(c) != std::string_view::npos) {
      return std::string(1, c);
    }
    return std::nullopt;
  }
  const std::string w = lower(word);
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"space", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pagedown", "PageDown"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
  };
  for (const auto& [name, key] : names) {
    if (w == name) {
      return std::string(key);
    }
  }
  // Handles function keys F1 to F24. For "f12", n becomes 1 and then 12, giving "F12". "f0", "f25"
  // and "fx" are refused.
  if (w.size() >= 2 && w.size() <= 3 && w.front() == 'f') {
    int n = 0;
    for (char c : w.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) {
      return fmt::format("F{}", n);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    // With npos the substr takes the rest of the text. Every pass pushes one part, so "A" gives a
    // single part.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) {
      break;
    }
    start = plus + 1;
  }
  // Catches empty text and a trailing '+': "Ctrl+" and "Ctrl++" both end with an empty part and
  // fail with "no key".
  if (parts.empty() || parts.back().empty()) {
    return std::unexpected(fmt::format("Couldn't parse shortcut {}: no key", text));
  }
  // Repeated modifiers OR into the same bit, so "Ctrl+Control+A" equals "Ctrl+A". An empty middle
  // part, as in "Ctrl++A", is refused as an unknown modifier.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto which = modifier(lower(parts[i]));
    if (!which) {
      return std::unexpected(
          fmt::format("Couldn't parse shortcut {}: unknown modifier {}", text, parts[i]));
    }
    accelerator.modifiers |= *which;
  }
  const auto key = key_of(parts.back());
  if (!key) {
    return std::unexpected(
        fmt::format("Couldn't parse shortcut {}: unknown key {}", text, parts.back()));
  }
  accelerator.key = *key;
  return accelerator;
}

std::string accelerator_text(const Accelerator& accelerator) {
  std::string text;
  // The order is fixed whatever the input was: "shift+ctrl+a" is written back as
  // "Control+Shift+A".
  const std::pair<std::uint8_t, std::string_view> order[] = {
      {Accelerator::Control, "Control"},
      {Accelerator::Alt, "Alt"},
      {Accelerator::Shift, "Shift"},
      {Accelerator::Super, "Super"},
  };
  for (const auto& [bit, name] : order) {
    if ((accelerator.modifiers & bit) != 0) {
      text.append(name).append("+");
    }
  }
  return text + accelerator.key;
}

}  // namespace nrv::framework
