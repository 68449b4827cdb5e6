/*
 * Checks the text helpers with tables of inputs and expected results: token shape tests per kind,
 * cutting and counting that work in UTF-8 code points rather than bytes, lowering of ASCII letters
 * only, and the search for the word enabled followed closely by one of three caller-given values.
 */
#include "nrv/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nrv {
namespace {

const std::string kTail43(43, 'A');

TEST(TokenForm, AcceptsOnlyTheExactShapeOfItsKind) {
  struct Case {
    std::string text;
    TokenKind kind;
    bool ok;
  };
  // Letters, digits, '-' and '_' only; with a six-character prefix such as nrvd1_ a whole token is
  // 49 characters, so the 48- and 50-character rows fall just either side.
  const std::string good_tail = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  ASSERT_EQ(good_tail.size(), 43U);
  std::string dotted = "nrvd1_" + good_tail;
  // Index 30 lies in the tail (the prefix takes 0 to 5), so this row tests the tail's alphabet and
  // not the prefix.
  dotted[30] = '.';
  const Case cases[] = {
      {"nrvd1_" + good_tail, TokenKind::Device, true},
      {"nrve1_" + good_tail, TokenKind::Cloud, true},
      {"nrvt1_" + good_tail, TokenKind::Ticket, true},
      {"nrvv1_" + good_tail, TokenKind::VoiceAttestation, true},
      {dotted, TokenKind::Device, false},                          // a "." among the 43
      {"nrvd1_" + good_tail.substr(1), TokenKind::Device, false},  // 48 characters
      {"nrvd1_" + good_tail + "A", TokenKind::Device, false},      // 50 characters
      {"nrvd1_" + good_tail, TokenKind::Ticket, false},            // device token is no ticket
      {"nrvd2_" + good_tail, TokenKind::Device, false},
      {"NRVd1_" + good_tail, TokenKind::Device, false},
      {"xyzd1_" + good_tail, TokenKind::Device, false},
      {"nrvd1-" + good_tail, TokenKind::Device, false},
      {"nrvd1_" + std::string(42, 'A') + "\xc3", TokenKind::Device, false},
      {"", TokenKind::Device, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_token(c.text, c.kind), c.ok) << c.text;
  }
  EXPECT_TRUE(is_device_token("nrvd1_" + kTail43));
  EXPECT_TRUE(is_voice_attestation("nrvv1_" + kTail43));
  EXPECT_FALSE(is_ticket("nrvd1_" + kTail43));
}

// truncate_chars and take_chars keep the first n code points and last_chars the last n; n of zero
// gives empty text and n past the end gives the whole text. A four-byte emoji counts as one
// character.
TEST(Cutting, CountsCharactersNeverBytes) {
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("0123456789", 2000), "0123456789");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("日本語テキスト", 3), "日本語");
  EXPECT_EQ(truncate_chars("a😀b", 2), "a😀");
  EXPECT_EQ(last_chars("héllo", 4), "éllo");
  EXPECT_EQ(last_chars("a😀b", 2), "😀b");
  EXPECT_EQ(last_chars("abc", 0), "");
  EXPECT_EQ(last_chars("abc", 10), "abc");

  std::string long_text;
  for (int i = 0; i < 2500; ++i) {
    long_text += "é";
  }
  const std::string cut = truncate_chars(long_text, 2000);
  EXPECT_EQ(count_chars(cut), 2000U);
  // The 2,000 kept characters are each two bytes, so 4,000 bytes; a cut counted in bytes would
  // have kept only 1,000 characters.
  EXPECT_EQ(cut.size(), 4000U);
}

// count_chars counts code points and utf16_length counts UTF-16 units; the emoji lies outside the
// Basic Multilingual Plane and takes two units, so "a😀" gives 2 and 3.
TEST(Cutting, LengthsInCharactersAndUtf16Units) {
  EXPECT_EQ(count_chars("héllo"), 5U);
  EXPECT_EQ(utf16_length("héllo"), 5U);
  EXPECT_EQ(count_chars("a😀"), 2U);
  EXPECT_EQ(utf16_length("a😀"), 3U);
  EXPECT_EQ(utf16_length(""), 0U);
}

TEST(AsciiLower, LowersAToZAndLeavesEveryOtherByte) {
  EXPECT_EQ(ascii_lower("Firefox.PNG"), "firefox.png");
  EXPECT_EQ(ascii_lower("Content-Length: 12"), "content-length: 12");
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // "ÉTÉ": only the T
  EXPECT_EQ(ascii_lower(""), "");
}

// Between the word and the value only non-word characters may stand, at most a short gap: four
// pass, six fail and zero passes. The value must end the word, so onward and falsey fail, and any
// occurrence in the text can match, as the last row shows.
TEST(EnabledWordSays, FollowsTheGapAndWholeWordRules) {
  struct Case {
    const char* text;
    bool says;
  };
  const Case on_cases[] = {
      {"ENABLED: ON", true},
      {"recording enabled: yes", true},
      {"\"enabled\" = true", true},  // gap of four: quote, space, equals, space
      {"enabled:     on", false},    // gap of six
      {"enabled: onward", false},
      {"enabled=falsey", false},
      {"enabled_state: true", false},  // the underscore is a word character
      {"disabled, enabled yes", true},
      {"enabledtrue", true},  // a gap of zero
      {"enabled", false},
      {"", false},
      {"enabled: no, enabled: on", true},
  };
  for (const auto& c : on_cases) {
    EXPECT_EQ(enabled_word_says(c.text, "true", "yes", "on"), c.says) << c.text;
  }
  // The accepted values are the caller's, so the same text says false when asked with false, no
  // and off.
  EXPECT_TRUE(enabled_word_says("Enabled: False", "false", "no", "off"));
  EXPECT_FALSE(enabled_word_says("Enabled: False", "true", "yes", "on"));
}

}  // namespace
}  // namespace nrv
