#define PCRE2_CODE_UNIT_WIDTH 8
#include "nrv/computer/regex.hpp"

#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nrv {
namespace {

constexpr std::size_t kJitStackStartBytes = 32U * 1024U;

// Per-thread match resources: a JIT stack and a match context cannot be shared by threads that
// match at the same time, and building them per search would cost more than the search.
struct ThreadMatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;

  ThreadMatchResources() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(kJitStackStartBytes, kRegexJitStackBytes, nullptr);
    if (context != nullptr && jit_stack != nullptr) {
      pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    data = pcre2_match_data_create(1, nullptr);
  }
  ~ThreadMatchResources() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadMatchResources(const ThreadMatchResources&) = delete;
  ThreadMatchResources& operator=(const ThreadMatchResources&) = delete;

  bool usable() const { return context != nullptr && data != nullptr; }
};

ThreadMatchResources& thread_resources() {
  thread_local ThreadMatchResources resources;
  return resources;
}

}  // namespace

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  RegexLimits limits;
  ~Compiled() { pcre2_code_free(code); }
};

bool is_well_formed_utf8(std::string_view text) noexcept {
  // PCRE2's own validator is the one whose judgement a later search relies on.
  static const pcre2_code* const probe = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, PCRE2_UTF, &error, &offset, nullptr);
  }();
  if (probe == nullptr) {
    return false;
  }
  ThreadMatchResources& r = thread_resources();
  if (!r.usable()) {
    return false;
  }
  const int rc = pcre2_match(probe, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             r.data, r.context);
  return rc >= 0;
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexLimits limits) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return std::unexpected(std::string(reinterpret_cast<const char*>(message.data())) +
                           " at offset " + std::to_string(offset));
  }
  // Without JIT (a machine that forbids executable memory) the interpreter runs under the
  // same limits; the answers are the same.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  compiled->limits = limits;
  return Regex(std::move(compiled));
}

std::expected<std::optional<MatchSpan>, SearchResult> Regex::find(std::string_view text,
                                                                  std::size_t from,
                                                                  bool utf8_checked) const {
  ThreadMatchResources& r = thread_resources();
  if (!r.usable() || from > text.size()) {
    return std::unexpected(SearchResult::failed);
  }
  pcre2_set_match_limit(r.context, compiled_->limits.match_limit);
  pcre2_set_depth_limit(r.context, compiled_->limits.depth_limit);
  const std::uint32_t options = utf8_checked ? PCRE2_NO_UTF_CHECK : 0U;
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), from, options, r.data, r.context);
  if (rc == PCRE2_ERROR_NOMATCH) {
    return std::optional<MatchSpan>();
  }
  if (rc < 0) {
    return std::unexpected(SearchResult::failed);
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(r.data);
  return std::optional<MatchSpan>(MatchSpan{ovector[0], ovector[1]});
}

SearchResult Regex::search(std::string_view text, bool utf8_checked) const {
  auto found = find(text, 0, utf8_checked);
  if (!found) {
    return SearchResult::failed;
  }
  return found->has_value() ? SearchResult::match : SearchResult::no_match;
}

SearchResult Regex::match_whole(std::string_view text) const {
  ThreadMatchResources& r = thread_resources();
  if (!r.usable()) {
    return SearchResult::failed;
  }
  pcre2_set_match_limit(r.context, compiled_->limits.match_limit);
  pcre2_set_depth_limit(r.context, compiled_->limits.depth_limit);
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, r.data, r.context);
  if (rc == PCRE2_ERROR_NOMATCH) {
    return SearchResult::no_match;
  }
  return rc < 0 ? SearchResult::failed : SearchResult::match;
}

Regex compile_builtin_regex(std::string_view pattern, std::string_view what) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

}  // namespace nrv
