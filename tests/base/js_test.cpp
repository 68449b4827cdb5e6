/*
 * Checks js_number_text and js_text against fixed expected texts. These cover NaN, the infinities,
 * signed zero, doubles rounded from literals, and whole numbers written in full digits at any
 * size. For js_text they also cover null and empty arrays becoming empty text, nested arrays
 * flattening into one comma list, objects becoming [object Object], and a nesting a million levels
 * deep.
 */
#include "nrv/base/js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nrv/base/json.hpp"

namespace nrv {
namespace {

TEST(JsNumberText, WritesNumbersAsScriptsDo) {
  struct Case {
    double value;
    std::string text;
  };
  // 9007199254740993 has no exact double, so the literal rounds to 2^53 = 9007199254740992, and
  // that value is what gets written. 999999999999999868928 is the double just below 1e21.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.5e-7, "0.00000015"},
      {123.456, "123.456"},
      {9007199254740993.0, "9007199254740992"},
      // Whole numbers from 2^63 up to 10^21 keep their exact digits, not a clamped bound.
      {9223372036854775808.0, "9223372036854775808"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {18446744073709551616.0, "18446744073709551616"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999868928"},
      {1e21, "1000000000000000000000"},
      {1.5e22, "15000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_number_text(c.value), c.text) << c.value;
  }
  // Both extremes are written positionally: 1e300 as 301 digits, and the smallest subnormal as 323
  // zeros after the point, then a 5.
  EXPECT_EQ(js_number_text(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(js_number_text(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(JsText, WritesEveryKindOfValue) {
  struct Case {
    const char* json;
    std::string text;
  };
  // Inside arrays null gives empty text, so [1, null, ...] leaves an empty slot between commas,
  // and [[], [null]] gives a single comma.
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"3.0", "3"},
      {"1e300", "1" + std::string(300, '0')},
      {"18446744073709551615", "18446744073709551616"},  // taken as a 64-bit float first
      {"-7", "-7"},
      {"\"plain text\"", "plain text"},
      {"[1, null, \"a\", [2, 3]]", "1,,a,2,3"},
      {"[]", ""},
      {"[[], [null]]", ","},
      {"{}", "[object Object]"},
      {"[{\"a\": 1}]", "[object Object]"},
      {"[1, [2, [3, [4]]], 5]", "1,2,3,4,5"},
      {"[[null, []], [[{}]]]", ",,[object Object]"},
  };
  for (const auto& c : cases) {
    auto value = read_json(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(js_text(*value), c.text) << c.json;
  }
  EXPECT_EQ(js_text(nullptr), "undefined");
}

// However deep the value, its text is written without running the stack out.
TEST(JsText, WritesArraysNestedAMillionDeep) {
  // The nesting is built in a loop by moves, so only js_text itself could run the stack out here.
  Json deep = 1;
  for (int i = 0; i < 1'000'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(js_text(deep), "1");
  // The push adds "x" as a sibling after the million-deep element of the outermost array, giving
  // "1,x".
  deep.push_back("x");
  EXPECT_EQ(js_text(deep), "1,x");
}

}  // namespace
}  // namespace nrv
