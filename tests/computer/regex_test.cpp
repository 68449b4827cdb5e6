/*
 * Checks the Regex wrapper from outside. It covers unanchored searches with Unicode-aware word,
 * space and end-of-subject rules, and compile errors that name an offset. It also covers span
 * finding, whole-subject matching, the failed result when a match limit or malformed UTF-8 stops
 * the engine, and one deeply repeating pattern searched by four threads at once.
 */
#include "nrv/computer/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nrv {
namespace {

TEST(Regex, SearchesUnanchoredWithUnicodeClasses) {
  const Regex word = compile_builtin_regex(R"((?i)\bstop\b)", "test pattern");
  EXPECT_EQ(word.search("please STOP now"), SearchResult::match);
  EXPECT_EQ(word.search("nonstop"), SearchResult::no_match);
  EXPECT_EQ(word.search("éstop"), SearchResult::no_match);  // é is a word character
  // « and » are not word characters, so both boundaries around "stop" hold.
  EXPECT_EQ(word.search("«stop»"), SearchResult::match);

  const Regex space = compile_builtin_regex(R"(a\sb)", "test pattern");
  EXPECT_EQ(space.search("a\u2003b"), SearchResult::match);
  EXPECT_EQ(space.search("a_b"), SearchResult::no_match);

  const Regex end = compile_builtin_regex("x$", "test pattern");
  EXPECT_EQ(end.search("x\n"), SearchResult::no_match);  // "$" is the very end only
  // The search is unanchored, so the final "x" of "yx" matches.
  EXPECT_EQ(end.search("yx"), SearchResult::match);
}

TEST(Regex, ReportsCompileErrors) {
  const auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
}

TEST(Regex, FindsSpansAndWholeMatches) {
  const Regex split = compile_builtin_regex(R"([\s;]+)", "test pattern");
  const std::string text = "a ;b";
  const auto first = split.find(text, 0);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // In "a ;b" the run " ;" covers bytes 1 and 2, so the span is [1, 3) with an exclusive end.
  EXPECT_EQ((*first)->begin, 1U);
  EXPECT_EQ((*first)->end, 3U);
  // From offset 3 only "b" is left: the outer value is present and the inner one is empty.
  const auto none = split.find(text, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const Regex key = compile_builtin_regex("^[a-z]$|^(enter|tab)$", "test pattern");
  EXPECT_EQ(key.match_whole("tab"), SearchResult::match);
  // match_whole needs the whole subject, so "tab" as a prefix of "tabs" is not enough.
  EXPECT_EQ(key.match_whole("tabs"), SearchResult::no_match);
  EXPECT_EQ(key.match_whole("q"), SearchResult::match);
}

TEST(Regex, ReportsAnEngineThatGivesUp) {
  const auto limited = Regex::compile("(a+)+$", RegexLimits{.match_limit = 1'000});
  ASSERT_TRUE(limited.has_value());
  // "(a+)+$" backtracks heavily when the a's are followed by "b"; the 1,000 limit stops it, and
  // that is reported as failed, not no_match.
  EXPECT_EQ(limited->search(std::string(40, 'a') + "b"), SearchResult::failed);
  EXPECT_EQ(limited->search("aaa"), SearchResult::match);

  const Regex any = compile_builtin_regex("a", "test pattern");
  // The literal is split so that the "a" is not read as part of the \xFF hex escape.
  EXPECT_EQ(any.search("\xFF"
                       "a"),
            SearchResult::failed);  // not UTF-8
  EXPECT_FALSE(is_well_formed_utf8("\xC3\x28"));
  EXPECT_FALSE(is_well_formed_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(is_well_formed_utf8("h\xC3\xA9llo"));
}

TEST(Regex, HoldsTheLongestRepetitionOnEveryThread) {
  // 20,000 units of repeated flags: far beyond the engine's default stack, within ours.
  const Regex pattern = compile_builtin_regex(
      R"((?i)\brm\s+(-[a-z]*\s+)*-[a-z]*[rf][a-z]*\s+(-[a-z]*\s+)*(/|~)(\s|$))", "test pattern");
  std::string flags = "rm ";
  // Each "-f " adds 3 bytes, so the loop stops at 3 + 3 × 6,665 = 19,998 bytes.
  while (flags.size() < 19'997) {
    flags += "-f ";
  }
  flags += "/";
  std::vector<std::thread> threads;
  std::vector<SearchResult> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot, so results needs no lock while the one pattern is
    // searched concurrently.
    threads.emplace_back([&, i] { results[i] = pattern.search(flags); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (SearchResult result : results) {
    EXPECT_EQ(result, SearchResult::match);
  }
}

}  // namespace
}  // namespace nrv
