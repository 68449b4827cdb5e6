// The desktop helper's reading of texts given on standard input: only well-formed UTF-8 passes.

#include <gtest/gtest.h>

#include <string>

#include "standard_input.hpp"

namespace nrv::desktop {
namespace {

TEST(HelperTextTest, OnlyWellFormedUtf8Passes) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"héllo wörld €", true},
      {"\xf0\x9f\x98\x80", true},   // outside the basic plane
      {"bad \xff byte", false},     // never a UTF-8 byte
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},          // cut short at the end
  };
  for (const auto& each : cases) {
    EXPECT_EQ(valid_utf8(each.bytes), each.valid) << each.bytes;
  }
}

TEST(HelperTextTest, DecodesToTheCharacters) {
  EXPECT_EQ(decode_utf8("aé€\xf0\x9f\x98\x80"), (std::u32string{U'a', U'é', U'€', U'\U0001F600'}));
}

}  // namespace
}  // namespace nrv::desktop
