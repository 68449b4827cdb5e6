// The URL parser held to the WHATWG URL vectors (web-platform-tests): urltestdata.json, or
// the file that URL_TESTDATA names (same format), and toascii.json.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace {

using nlohmann::json;

// Cases whose expected answer needs IDNA mapping data newer than the ICU 72 of Debian 12.
// Each must still fail; a listed case that passes fails the test, so that it comes off the
// list. Cases a vector file does not contain are ignored.
constexpr std::string_view kKnownFailureReason = "needs IDNA mapping data newer than ICU 72";
constexpr std::array<std::string_view, 7> kKnownFailures = {
    "look\u180Eout.net",  // U+180E MONGOLIAN VOWEL SEPARATOR
    "look\u206Bout.net",  // U+206B ACTIVATE SYMMETRIC SWAPPING
    "\u04C0.com",         // U+04C0 CYRILLIC LETTER PALOCHKA
    "\U0002F868.com",     // U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868
    "\u2183.com",         // U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED
    "\u1E9E.com",         // U+1E9E LATIN CAPITAL LETTER SHARP S
    "\u1E9E.foo.com",
};

bool is_known_failure(std::string_view input) {
  return std::find(kKnownFailures.begin(), kKnownFailures.end(), input) != kKnownFailures.end();
}

json read_vectors(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return json::array();
  }
  std::ostringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

std::string vector_file(const char* name) {
  return std::string(NRV_TESTDATA_DIR) + "/whatwg-url/" + name;
}

// What a case got wrong, or nothing when it passed.
using Mismatch = std::optional<std::string>;

Mismatch check_parse(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::expected<nrv::Url, nrv::UrlError> url = std::unexpected(nrv::UrlError::missing_scheme);
  if (!test.contains("base") || test.at("base").is_null()) {
    url = nrv::Url::parse(input);
  } else if (auto base = nrv::Url::parse(test.at("base").get<std::string>())) {
    url = nrv::Url::parse(input, *base);
  }
  if (test.value("failure", false)) {
    if (url) return "parsed as " + std::string(url->href()) + ", expected failure";
    return std::nullopt;
  }
  if (!url) return "failed (" + std::string(nrv::to_string(url.error())) + ")";

  const std::pair<const char*, std::string_view> fields[] = {
      {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
      {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},
  };
  std::string wrong;
  for (const auto& [name, actual] : fields) {
    const std::string expected = test.at(name).get<std::string>();
    if (actual != expected) {
      wrong += std::string(" ") + name + "=\"" + std::string(actual) + "\" (expected \"" +
               expected + "\")";
    }
  }
  if (test.contains("origin")) {
    const std::string origin = url->origin().serialize();
    if (origin != test.at("origin").get<std::string>()) {
      wrong += " origin=\"" + origin + "\"";
    }
  }
  // Serializing and parsing again must give the same URL.
  const auto again = nrv::Url::parse(url->href());
  if (!again || again->href() != url->href()) {
    wrong += " reparse of href differs";
  }
  if (!wrong.empty()) return wrong;
  return std::nullopt;
}

// Domain to ASCII as a URL's host, the way the vectors' own harness checks it.
Mismatch check_to_ascii(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  const auto url = nrv::Url::parse("https://" + input + "/x");
  if (test.at("output").is_null()) {
    if (url) return "host " + std::string(url->host()) + ", expected failure";
    return std::nullopt;
  }
  const std::string output = test.at("output").get<std::string>();
  if (!url) return "failed (" + std::string(nrv::to_string(url.error())) + ")";
  if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
      url->href() != "https://" + output + "/x") {
    return "href " + std::string(url->href()) + ", expected host " + output;
  }
  return std::nullopt;
}

template <typename Check>
void run_vectors(const json& vectors, Check check) {
  int passed = 0;
  int known = 0;
  for (const json& test : vectors) {
    if (!test.is_object()) continue;  // a comment
    const std::string input = test.at("input").get<std::string>();
    const std::string base = test.contains("base") && test.at("base").is_string()
                                 ? test.at("base").get<std::string>()
                                 : "";
    const Mismatch mismatch = check(test);
    if (is_known_failure(input)) {
      ++known;
      EXPECT_TRUE(mismatch.has_value())
          << "\"" << input << "\" passes now: take it off the list (" << kKnownFailureReason << ")";
      continue;
    }
    if (mismatch) {
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base << "\":" << *mismatch;
    } else {
      ++passed;
    }
  }
  std::cout << passed << " cases passed, " << known << " known failures (" << kKnownFailureReason
            << ")\n";
}

TEST(UrlConformance, ParsesAsTheVectorsSay) {
  const char* override_file = std::getenv("URL_TESTDATA");
  const std::string path = override_file != nullptr && *override_file != '\0'
                               ? std::string(override_file)
                               : vector_file("urltestdata.json");
  run_vectors(read_vectors(path), check_parse);
}

TEST(UrlConformance, ConvertsDomainsToAsciiAsTheVectorsSay) {
  run_vectors(read_vectors(vector_file("toascii.json")), check_to_ascii);
}

}  // namespace
