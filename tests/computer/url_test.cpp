/*
 * Checks Url::parse against input a browser would never send, origin comparison, and query and
 * fragment percent-encoding read from a vector file. The bad-input test parses each case and
 * either expects one exact href and an identical URL on reparsing it, or expects refusal with one
 * exact UrlError. The origin test compares serialized origins and checks same_origin in both
 * argument orders.
 */
#include "nrv/computer/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nrv::Url;
using nrv::UrlError;

// Concatenates `times` copies of `piece`; reserving the full size first keeps growth to one
// allocation, which matters for the 100,000-copy inputs below.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

// One bad-input case: when `href` is set the parse must succeed and serialize to exactly that,
// otherwise it must fail with `error`.
struct BadInputCase {
  std::string name;
  std::string input;
  std::optional<std::string> href;  // nothing: the input must be refused with `error`
  // Only read when `href` is empty, so rows that give no error, such as the NUL and stray-byte
  // domain rows, expect invalid_host.
  UrlError error = UrlError::invalid_host;
};

// Input no browser would send still gets a defined answer: NUL bytes are percent-encoded in
// a path and refused in a host, ill-formed UTF-8 is read as U+FFFD, and huge inputs cost
// time in proportion to their length.
TEST(Url, BadInputGetsADefinedAnswer) {
  using namespace std::string_literals;
  constexpr std::size_t kHuge = 100'000;
  const std::string fffd = "%EF%BF%BD";
  // For example, 100,000 at signs before "h" leave the last one as the credentials separator, and
  // the other 99,999 become "%40" in the username.
  const std::vector<BadInputCase> cases = {
      {"NUL in a path", "http://h/a\0b"s, "http://h/a%00b"},
      {"NUL in an opaque path", "sc:a\0b"s, "sc:a%00b"},
      {"NUL in query and fragment", "http://h/?\0#\0x"s, "http://h/?%00#%00x"},
      {"NUL in credentials", "http://\0@h/"s, "http://%00@h/"},
      {"NUL in a domain", "http://a\0b/"s, std::nullopt},
      {"percent-encoded NUL in a domain", "http://a%00b/", std::nullopt},
      {"NUL in an opaque host", "sc://a\0b/"s, std::nullopt},
      {"stray byte in a path", "http://h/\xFF", "http://h/" + fffd},
      {"truncated sequence", "http://h/\xE2\x82x", "http://h/" + fffd + "x"},
      {"encoded surrogate", "http://h/\xED\xA0\x80", "http://h/" + fffd + fffd + fffd},
      {"overlong slash is no separator", "http://h/a\xC0\xAF..", "http://h/a" + fffd + fffd + ".."},
      {"well-formed four bytes", "http://h/\xF0\x9F\x98\x80", "http://h/%F0%9F%98%80"},
      {"stray bytes in credentials", "http://\xFF:\xFE@h/", "http://" + fffd + ":" + fffd + "@h/"},
      {"stray byte in query and fragment", "http://h/?\xFF#\xFF", "http://h/?" + fffd + "#" + fffd},
      {"stray byte in an opaque host", "sc://\xFF/", "sc://" + fffd + "/"},
      {"stray byte in a domain", "http://a\xFF.com/", std::nullopt},
      {"percent-encoded stray byte in a domain", "http://a%FF.com/", std::nullopt},
      {"long path", "http://h/" + repeat("a", 1 << 18), "http://h/" + repeat("a", 1 << 18)},
      {"long climb above the root", "http://h/" + repeat("../", kHuge) + "x", "http://h/x"},
      {"many labels", "http://" + repeat("a.", kHuge) + "com/",
       "http://" + repeat("a.", kHuge) + "com/"},
      // ICU's Punycode stops at 1000 code points a label, as in browsers built on ICU.
      {"long non-ASCII label", "http://" + repeat("\xC3\xA9", kHuge) + "/", std::nullopt},
      {"many at signs", "http://" + repeat("@", kHuge) + "h/",
       "http://" + repeat("%40", kHuge - 1) + "@h/"},
      {"long port with leading zeros", "http://h:" + repeat("0", kHuge) + "8080/",
       "http://h:8080/"},
      {"long port", "http://h:" + repeat("9", kHuge) + "/", std::nullopt, UrlError::invalid_port},
      {"long IPv4 number", "http://" + repeat("1", kHuge) + "/", std::nullopt,
       UrlError::invalid_ipv4},
      {"long hexadecimal IPv4 part", "http://0x" + repeat("0", kHuge) + "7f.1/",
       "http://127.0.0.1/"},
      {"long IPv6 address", "http://[" + repeat("1:", kHuge) + "1]/", std::nullopt,
       UrlError::invalid_ipv6},
  };
  // SCOPED_TRACE tags every failure in this iteration with the case name, since many cases share
  // one assertion line.
  for (const BadInputCase& test : cases) {
    SCOPED_TRACE(test.name);
    const auto url = Url::parse(test.input);
    if (!test.href) {
      // The streamed message is evaluated only when the assertion fails, that is when `url` holds
      // a value, and it is cut to 200 characters so a huge accepted input does not flood the log.
      ASSERT_FALSE(url.has_value()) << url->href().substr(0, 200);
      EXPECT_EQ(url.error(), test.error) << nrv::to_string(url.error());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << nrv::to_string(url.error());
    EXPECT_EQ(url->href(), *test.href);
    // Reparsing the serialized href must give an equal URL, so the accepted form is stable under a
    // second parse.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(Url, OriginsAreSameOnlyAsTuples) {
  struct Case {
    const char* a;
    const char* b;
    const char* origin_of_a;
    bool same;
  };
  // Rows cover case-folded hosts with default ports, scheme and port differences, equal IPv6
  // spellings, blob URLs taking the origin of their inner URL, and schemes whose origin serializes
  // as "null".
  const Case cases[] = {
      {"https://a.example/x", "https://A.example:443/y?q", "https://a.example", true},
      {"https://a.example/", "http://a.example/", "https://a.example", false},
      {"ws://a.example/", "http://a.example/", "ws://a.example", false},
      {"http://a.example:8080/", "http://a.example/", "http://a.example:8080", false},
      {"http://[::1]:8080/", "http://[0::1]:8080/x", "http://[::1]:8080", true},
      {"blob:https://a.example/0d8b", "https://a.example/", "https://a.example", true},
      {"blob:ftp://a.example/0d8b", "blob:ftp://a.example/0d8b", "null", false},
      {"data:text/plain,x", "data:text/plain,x", "null", false},
      {"file:///tmp/x", "file:///tmp/x", "null", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.a) + " vs " + test.b);
    const auto a = Url::parse(test.a);
    const auto b = Url::parse(test.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->origin().serialize(), test.origin_of_a);
    // Checked in both orders because same_origin must not depend on which argument comes first.
    EXPECT_EQ(nrv::same_origin(a->origin(), b->origin()), test.same);
    EXPECT_EQ(nrv::same_origin(b->origin(), a->origin()), test.same);
  }
  // Two opaque origins made separately never match, which is why the identical data: and file:
  // rows above expect false.
  EXPECT_FALSE(nrv::same_origin(nrv::Origin::opaque(), nrv::Origin::opaque()));
}

// The query and the fragment are percent-encoded from UTF-8, whatever the page's encoding.
TEST(Url, PercentEncodesQueryAndFragmentAsTheVectorsSay) {
  std::ifstream file(std::string(NRV_TESTDATA_DIR) + "/whatwg-url/percent-encoding.json");
  ASSERT_TRUE(file.good());
  std::ostringstream text;
  text << file.rdbuf();
  int checked = 0;
  // Non-object entries in the vector file are comments and are skipped.
  for (const auto& test : nlohmann::json::parse(text.str())) {
    if (!test.is_object()) continue;
    const auto input = test.at("input").get<std::string>();
    const auto output = test.at("output").at("utf-8").get<std::string>();
    SCOPED_TRACE(input);
    // The same input goes into both the query and the fragment, and only the "utf-8" expectation
    // is used, since this parser always encodes from UTF-8.
    const auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + output);
    EXPECT_EQ(url->hash(), "#" + output);
    ++checked;
  }
  // Fails if the file held no usable cases, so an empty or emptied vector file cannot pass
  // silently.
  EXPECT_GT(checked, 0);
}

}  // namespace
