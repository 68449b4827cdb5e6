#pragma once

// Regular expressions for the safety checks: PCRE2 with UTF and UCP (Unicode-aware \b, \s and
// \w, Unicode case folding under (?i)), "$" only at the very end of the text, compiled once and
// JIT-compiled when the machine allows it. A search that the engine gives up on is reported as
// such, never as "no match", so a caller that guards something can fail closed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nrv {

// Work bounds of one search. The match limit stops runaway backtracking (about a tenth of a
// second at most). The JIT stack (reserved, filled only as used) holds the deepest search of
// the floor's patterns on the longest command: 20,000 units of repeated flags need 512 KiB,
// where the engine's default of 32 KiB gives up after a few thousand.
inline constexpr std::uint32_t kRegexMatchLimit = 10'000'000;
inline constexpr std::uint32_t kRegexDepthLimit = 1'000'000;
inline constexpr std::size_t kRegexJitStackBytes = 4U * 1024U * 1024U;

struct RegexLimits {
  std::uint32_t match_limit = kRegexMatchLimit;
  std::uint32_t depth_limit = kRegexDepthLimit;
};

enum class SearchResult : std::uint8_t {
  no_match,
  match,
  failed,  // a limit was reached, or the text is not well-formed UTF-8
};

struct MatchSpan {
  std::size_t begin = 0;  // byte offsets into the searched text
  std::size_t end = 0;
};

// Whether a text is well-formed UTF-8 (a caller that checked may skip the engine's own check).
bool is_well_formed_utf8(std::string_view text) noexcept;

class Regex {
 public:
  // The compile error text (with its offset) on failure.
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   RegexLimits limits = {});

  // Whether the pattern occurs anywhere in the text. `utf8_checked`: the caller has already made
  // sure the text is well-formed UTF-8 (is_well_formed_utf8), sparing the engine's check.
  SearchResult search(std::string_view text, bool utf8_checked = false) const;

  // Whether the pattern matches the whole text.
  SearchResult match_whole(std::string_view text) const;

  // The first match starting at or after byte `from` (a character boundary); nothing when there
  // is none; SearchResult::failed when the engine gave up.
  std::expected<std::optional<MatchSpan>, SearchResult> find(std::string_view text,
                                                             std::size_t from,
                                                             bool utf8_checked = false) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// For patterns built into the program: the compiled regex, or a fatal stop naming `what` (a
// built-in pattern that fails to compile is a broken build, not a runtime condition).
Regex compile_builtin_regex(std::string_view pattern, std::string_view what);

}  // namespace nrv
