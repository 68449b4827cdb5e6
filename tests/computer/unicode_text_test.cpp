#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

TEST(CollapseWhiteSpace, MakesEachRunOneBlankAndTrimsTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view collapsed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"plain", "plain"},
      {"  two   words  ", "two words"},
      {"line\none\r\nline two", "line one line two"},
      // No-break, ideographic and line-separator spaces are white space too.
      {"a\u00a0\u00a0b\u3000c\u2028d", "a b c d"},
      // Characters that only look empty are kept.
      {"a\u200bb", "a\u200bb"},
      {"caf\u00e9 \u00e0  la carte", "caf\u00e9 \u00e0 la carte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed) << c.text;
  }
}

}  // namespace
}  // namespace nrv
