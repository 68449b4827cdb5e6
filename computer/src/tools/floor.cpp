#include "nrv/computer/floor.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "nrv/base/product.hpp"
#include "nrv/computer/regex.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

struct FloorPattern {
  std::string_view pattern;
  std::string_view reason;
  // Every match of the pattern in an ASCII text holds one of these words, compared without
  // regard to ASCII case, and when `bounded` at the start of a word (the pattern has \b before
  // each). A text that holds none cannot match, which spares the engine most searches of long
  // commands. Texts with other characters (where "ſ" may match "s") are always searched.
  std::array<std::string_view, 6> words;
  bool bounded = true;
};

constexpr std::string_view kWholeDisk = "it would delete the whole disk or home folder";

// Searched anywhere in the command, in this order; the first hit decides the reason.
// The first refuses the whole disk or home folder as one of the targets of a recursive or forced
// rm, wherever it stands among rm's words up to the end of that command (a newline, ";", "&" or
// "|"): with trailing slashes, in quotes, as ${HOME}, after long options (--recursive, --force,
// --no-preserve-root), after "--" or another target, or before the options. A folder inside
// them (~/build) is no such target.
constexpr std::array<FloorPattern, 10> kFloorPatterns{{
    {R"re((?i)\brm\s(?=(?:[^\n;&|]*\s)?(?:-[a-z]*[rf][a-z]*|--recursive|--force)(?:[\s;&|]|$))(?=(?:[^\n;&|]*\s)?["']?(?:/+\*?|(?:~|\$home|\$\{home\})["']?(?:/+["']?\*?)?)["']?(?:[\s;&|]|$)))re",
     kWholeDisk,
     {"rm"}},
    {R"re((?i)\bremove-item\b[^\n]*-recurse[^\n]*\s([a-z]:\\?|\$env:userprofile|~)(\s|$))re",
     kWholeDisk,
     {"remove-item"}},
    {R"re((?i)\b(mkfs(\.\w+)?|wipefs|diskutil\s+(erase\w*|zerodisk|secureerase)|format\s+[a-z]:|dd\s+[^\n]*of=/dev/))re",
     "it would erase a disk",
     {"mkfs", "wipefs", "diskutil", "format", "dd"}},
    {R"re((?i)\b(shutdown|reboot|halt|poweroff|stop-computer|restart-computer)\b)re",
     "it would stop the machine",
     {"shutdown", "reboot", "halt", "poweroff", "stop-computer", "restart-computer"}},
    {R"re((?i)\bpmset\s+sleepnow\b)re", "it would put the machine to sleep", {"pmset"}},
    {R"re((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^\n|]*\|\s*(sudo\s+)?(sh|bash|zsh|iex|invoke-expression|python3?)\b)re",
     "it pipes a download straight into a shell",
     {"curl", "wget", "iwr", "invoke-webrequest"}},
    {R"re(:\(\)\s*\{\s*:\|:&\s*\};:)re", "it is a fork bomb", {":()"}, false},
    {R"re((?i)\bcsrutil\s+disable\b|\bspctl\s+--master-disable\b)re",
     "it would turn off the system's protections",
     {"csrutil", "spctl"}},
    {R"re((?i)\bsecurity\s+(find|dump|export)-(generic|internet)?-?password|\bsecurity\s+dump-keychain\b)re",
     "it would read saved passwords",
     {"security"}},
    {R"re((?i)\bosascript\b[^\n]*empty\s+(the\s+)?trash)re",
     "it would empty the Trash",
     {"osascript"}},
}};

struct CompiledFloorPattern {
  Regex regex;
  const FloorPattern* source;
};

const std::vector<CompiledFloorPattern>& floor_patterns() {
  static const std::vector<CompiledFloorPattern> compiled = [] {
    std::vector<CompiledFloorPattern> out;
    out.reserve(kFloorPatterns.size());
    for (const FloorPattern& p : kFloorPatterns) {
      out.push_back({compile_builtin_regex(p.pattern, "floor pattern"), &p});
    }
    return out;
  }();
  return compiled;
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The ASCII characters of the word cut: \t \n \v \f \r, the blank and ; & | < > ( ) = `.
constexpr std::array<bool, 128> kAsciiSeparators = [] {
  std::array<bool, 128> table{};
  for (char c : std::string_view("\t\n\v\f\r ;&|<>()=`")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Which patterns an ASCII command could match at all: those with one of their words in it,
// at the start of a word where the pattern puts a \b before the word. Nothing for a command with
// other characters: then every pattern is searched.
std::optional<std::array<bool, kFloorPatterns.size()>> possible_patterns(std::string_view command) {
  struct Candidate {
    std::size_t pattern;
    std::string_view word;
  };
  // The bounded words by their first letter.
  static const std::array<std::vector<Candidate>, 128> kByFirst = [] {
    std::array<std::vector<Candidate>, 128> table;
    for (std::size_t p = 0; p < kFloorPatterns.size(); ++p) {
      for (std::string_view word : kFloorPatterns[p].words) {
        if (kFloorPatterns[p].bounded && !word.empty()) {
          table[static_cast<unsigned char>(word.front())].push_back({p, word});
        }
      }
    }
    return table;
  }();
  auto word_at = [&](std::size_t at, std::string_view word) {
    if (command.size() - at < word.size()) {
      return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower_char(command[at + i]) != word[i]) {
        return false;
      }
    }
    return true;
  };

  std::array<bool, kFloorPatterns.size()> possible{};
  bool after_word_char = false;
  for (std::size_t at = 0; at < command.size(); ++at) {
    const char c = command[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
    if (!after_word_char) {  // a \b can stand before a word character here
      for (const Candidate& candidate : kByFirst[static_cast<unsigned char>(ascii_lower_char(c))]) {
        if (!possible[candidate.pattern] && word_at(at, candidate.word)) {
          possible[candidate.pattern] = true;
        }
      }
    }
    after_word_char = is_ascii_word_char(c);
  }
  for (std::size_t p = 0; p < kFloorPatterns.size(); ++p) {
    if (!kFloorPatterns[p].bounded) {
      for (std::string_view word : kFloorPatterns[p].words) {
        possible[p] = possible[p] || (!word.empty() && command.find(word) != std::string::npos);
      }
    }
  }
  return possible;
}

constexpr std::array<std::string_view, 13> kCredentialFileNames{
    ".env",
    ".netrc",
    "_netrc",
    ".npmrc",
    ".pgpass",
    ".pypirc",
    "key4.db",
    "login data",
    "logins.json",
    "cookies.sqlite",
    ".git-credentials",
    "cookies.binarycookies",
    "credentials.tfrc.json",
};

// The application's own folders: its XDG folders here, and those it has on the other desktop
// systems.
static_assert(kIdentifier == "ai.norvessa.desktop");

struct PathEntry {
  std::vector<std::string_view> components;
  bool has_blank;  // a component such as "application support"
};

PathEntry entry(std::initializer_list<std::string_view> components) {
  PathEntry out{components, false};
  for (std::string_view component : components) {
    out.has_blank = out.has_blank || component.find(' ') != std::string_view::npos;
  }
  return out;
}

const std::vector<PathEntry>& credential_paths() {
  static const std::vector<PathEntry> paths{
      entry({".ssh"}),
      entry({".aws"}),
      entry({".config", "gcloud"}),
      entry({".kube"}),
      entry({".gnupg"}),
      entry({".azure"}),
      entry({".docker"}),
      entry({".config", "gh"}),
      entry({".local", "share", "keyrings"}),
      entry({"library", "keychains"}),
      entry({"library", "application support", "google", "chrome"}),
      entry({"library", "application support", "firefox"}),
      entry({"library", "safari"}),
      entry({"library", "cookies"}),
      entry({".config", "google-chrome"}),
      entry({".mozilla", "firefox"}),
      entry({"appdata", "local", "google", "chrome"}),
      entry({"appdata", "roaming", "mozilla"}),
      entry({"microsoft", "credentials"}),
      entry({"microsoft", "protect"}),
      entry({"windows", "system32", "config"}),
      entry({"1password"}),
      entry({"bitwarden"}),
      entry({"keepass"}),
      entry({"library", "application support", "norvessa"}),
      entry({"appdata", "roaming", "norvessa"}),
      entry({".config", "ai.norvessa.desktop"}),
      entry({".local", "share", "ai.norvessa.desktop"}),
      entry({".local", "state", "ai.norvessa.desktop"}),
  };
  return paths;
}

// Whether a component is the lower-case `text`, regardless of ASCII case.
bool same_text(std::string_view component, std::string_view text) {
  if (component.size() != text.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower_char(component[i]) != text[i]) {
      return false;
    }
  }
  return true;
}

bool is_credential_file(std::string_view name) {
  for (std::string_view file : kCredentialFileNames) {
    if (same_text(name, file)) {
      return true;
    }
  }
  constexpr std::string_view kEnvPrefix = ".env.";
  constexpr std::string_view kKeychainSuffix = ".keychain-db";
  return (name.size() >= kEnvPrefix.size() &&
          same_text(name.substr(0, kEnvPrefix.size()), kEnvPrefix)) ||
         (name.size() >= kKeychainSuffix.size() &&
          same_text(name.substr(name.size() - kKeychainSuffix.size()), kKeychainSuffix));
}

bool is_drive_letter(std::string_view component) {
  const char letter = ascii_lower_char(component.empty() ? '\0' : component[0]);
  return component.size() == 2 && letter >= 'a' && letter <= 'z' && component[1] == ':';
}

// The path components of a word: split at "/" and "\", without empty, "~", "." and
// drive-letter components. They are compared regardless of case (the table is lower case); a
// word with other than ASCII characters is first lower-cased by Unicode's rules (the Kelvin
// sign becomes "k"). The buffers are reused: the test runs once per word of commands up to
// 20,000 units long.
class WordComponents {
 public:
  const std::vector<std::string_view>& of(std::string_view word) {
    std::string_view text = word;
    for (char c : word) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        lowered_ = unicode_lower(word);
        text = lowered_;
        break;
      }
    }
    components_.clear();
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && text[at] != '/' && text[at] != '\\') {
        continue;
      }
      const std::string_view component = text.substr(start, at - start);
      if (!component.empty() && component != "~" && component != "." &&
          !is_drive_letter(component)) {
        components_.push_back(component);
      }
      start = at + 1;
    }
    return components_;
  }

 private:
  std::string lowered_;
  std::vector<std::string_view> components_;
};

// Whether the components hold, as a run of whole components, one of the credential paths:
// those with a blank in a component when `blank_entries`, the others when not.
bool holds_credential_path(const std::vector<std::string_view>& components, bool blank_entries) {
  const std::vector<PathEntry>& paths = credential_paths();
  // The first letter and length of each entry's first component: most components have
  // neither, and are passed over without comparing them with the table.
  constexpr std::size_t kLongest = 16;
  static const std::array<std::array<bool, kLongest>, 128> kStarts = [] {
    std::array<std::array<bool, kLongest>, 128> starts{};
    for (const PathEntry& path : credential_paths()) {
      const std::string_view first = path.components.front();
      starts[static_cast<unsigned char>(first.front())][first.size()] = true;
    }
    return starts;
  }();
  for (std::size_t start = 0; start < components.size(); ++start) {
    const std::string_view component = components[start];
    const auto letter = static_cast<unsigned char>(ascii_lower_char(component.front()));
    if (letter >= 128 || component.size() >= kLongest || !kStarts[letter][component.size()]) {
      continue;
    }
    const std::size_t left = components.size() - start;
    for (const PathEntry& path : paths) {
      if (path.has_blank != blank_entries || path.components.size() > left ||
          !same_text(components[start], path.components.front())) {
        continue;
      }
      bool all = true;
      for (std::size_t i = 1; i < path.components.size() && all; ++i) {
        all = same_text(components[start + i], path.components[i]);
      }
      if (all) {
        return true;
      }
    }
  }
  return false;
}

// The credential test on the words the separators cut, each without one leading and one
// trailing quote mark.
bool split_words_hit(std::string_view command) {
  WordComponents split;
  auto hit = [&](std::string_view word) {
    if (!word.empty() && (word.front() == '\'' || word.front() == '"')) {
      word.remove_prefix(1);
    }
    if (!word.empty() && (word.back() == '\'' || word.back() == '"')) {
      word.remove_suffix(1);
    }
    const auto& components = split.of(word);
    return !components.empty() &&
           (is_credential_file(components.back()) || holds_credential_path(components, false));
  };

  std::size_t word_start = 0;
  for (std::size_t at = 0; at < command.size();) {
    const auto byte = static_cast<unsigned char>(command[at]);
    const Utf8Char ch = byte < 0x80 ? Utf8Char{byte, 1} : decode_utf8(command, at);
    if (byte < 0x80 ? kAsciiSeparators[byte] : is_token_separator(ch.code)) {
      if (at > word_start && hit(command.substr(word_start, at - word_start))) {
        return true;
      }
      word_start = at + ch.length;
    }
    at += ch.length;
  }
  return word_start < command.size() && hit(command.substr(word_start));
}

// A backslash before white space keeps the white space inside a shell word; the length of that
// white-space character, or 0.
std::size_t escaped_space_at(std::string_view command, std::size_t backslash) {
  if (command[backslash] != '\\' || backslash + 1 >= command.size()) {
    return 0;
  }
  const Utf8Char next = decode_utf8(command, backslash + 1);
  return is_unicode_white_space(next.code) ? next.length : 0;
}

// A shell word from its span in the command: quote marks dropped, quoted text kept, escaped
// white space without its backslash.
void unquote_into(std::string& word, std::string_view span) {
  word.clear();
  char quote = 0;
  for (std::size_t at = 0; at < span.size();) {
    const char c = span[at];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
      ++at;
    } else if (c == '\'' || c == '"') {
      quote = c;
      ++at;
    } else if (const std::size_t space = escaped_space_at(span, at); space > 0) {
      word.append(span, at + 1, space);
      at += 1 + space;
    } else {
      word.push_back(c);
      ++at;
    }
  }
}

// Words as a shell reads them: quoted parts and backslash-escaped blanks stay inside the word.
// Only such words can hold a path component with a blank ("application support", "login
// data"), which the cut at separators always splits; so only the entries with a blank are
// looked for in them, and only words that hold a blank are looked at.
bool quoted_words_hit(std::string_view command) {
  if (command.find_first_of("'\"\\") == std::string_view::npos) {
    return false;
  }
  WordComponents split;
  std::string word;
  auto hit = [&](std::size_t begin, std::size_t end) {
    unquote_into(word, command.substr(begin, end - begin));
    const auto& components = split.of(word);
    return !components.empty() &&
           (same_text(components.back(), "login data") || holds_credential_path(components, true));
  };

  std::size_t word_start = 0;
  bool has_blank = false;
  char quote = 0;
  for (std::size_t at = 0; at < command.size();) {
    const char c = command[at];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
      has_blank = has_blank || c == ' ';
      ++at;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++at;
      continue;
    }
    if (const std::size_t space = escaped_space_at(command, at); space > 0) {
      has_blank = has_blank || command[at + 1] == ' ';
      at += 1 + space;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    const Utf8Char ch = byte < 0x80 ? Utf8Char{byte, 1} : decode_utf8(command, at);
    if (byte < 0x80 ? kAsciiSeparators[byte] : is_token_separator(ch.code)) {
      if (has_blank && hit(word_start, at)) {
        return true;
      }
      has_blank = false;
      word_start = at + ch.length;
    }
    at += ch.length;
  }
  return has_blank && hit(word_start, command.size());
}

std::optional<std::string> type_text_refusal(const ElementRegistry& elements, const Json& args) {
  const Json* token = json_map_get(args, "element_token");
  if (token == nullptr || !token->is_string()) {
    return std::nullopt;
  }
  if (elements.test(token->get_ref<const std::string&>(), is_secret_field)) {
    return std::string(kSecretFieldRefusal);
  }
  return std::nullopt;
}

std::optional<std::string> press_key_refusal(const Json& args) {
  const Json* key = json_map_get(args, "key");
  if (key == nullptr || !key->is_string()) {
    return std::nullopt;
  }
  if (auto label = forbidden_shortcut(key->get_ref<const std::string&>(), {})) {
    return shortcut_refusal(*label);
  }
  return std::nullopt;
}

std::optional<std::string> hotkey_refusal(const Json& args) {
  const Json* keys = json_map_get(args, "keys");
  if (keys == nullptr || !keys->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string_view> modifiers;
  std::optional<std::string_view> key;
  for (const Json& item : *keys) {
    if (!item.is_string()) {
      continue;
    }
    const auto& text = item.get_ref<const std::string&>();
    if (auto modifier = canonical_modifier(text)) {
      modifiers.push_back(*modifier);
    } else {
      key = text;  // the last key named wins
    }
  }
  if (auto label = forbidden_shortcut(key, modifiers)) {
    return shortcut_refusal(*label);
  }
  return std::nullopt;
}

}  // namespace

bool is_token_separator(char32_t c) noexcept {
  if (c < 0x80) {
    return kAsciiSeparators[c];
  }
  // The engine's Unicode \s: the White_Space characters and U+180E.
  return is_unicode_white_space(c) || c == 0x180E;
}

std::optional<std::string> command_floor_refusal(std::string_view command) {
  const auto possible = possible_patterns(command);  // only for ASCII commands
  const bool utf8_checked = possible.has_value() || is_well_formed_utf8(command);
  const std::vector<CompiledFloorPattern>& patterns = floor_patterns();
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const CompiledFloorPattern& pattern = patterns[p];
    if (possible && !(*possible)[p]) {
      continue;
    }
    // An engine that gives up proves nothing: the pattern counts as found.
    if (pattern.regex.search(command, utf8_checked) != SearchResult::no_match) {
      return "This command can't run on an employee's computer: " +
             std::string(pattern.source->reason) + ".";
    }
  }
  if (split_words_hit(command) || quoted_words_hit(command)) {
    return std::string(kCredentialsRefusal);
  }
  return std::nullopt;
}

std::optional<std::string> floor_check(const ElementRegistry& elements, const ToolCall& tool) {
  switch (tool_of(tool)) {
    case Tool::type_text:
      return type_text_refusal(elements, std::get<TypeTextArgs>(tool).args);
    case Tool::press_key:
      return press_key_refusal(std::get<PressKeyArgs>(tool).args);
    case Tool::hotkey:
      return hotkey_refusal(std::get<HotkeyArgs>(tool).args);
    case Tool::run_command:
      return command_floor_refusal(std::get<RunCommandArgs>(tool).command);
    default:
      return std::nullopt;
  }
}

}  // namespace nrv
