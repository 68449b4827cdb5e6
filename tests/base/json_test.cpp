/*
 * Checks the JSON helpers. read_json must refuse an object that repeats a key, trailing or broken
 * text, and nesting past kMaxJsonDepth, naming the cause in its error. json_depth_within must
 * count bracket depth outside texts without parsing. Numbers must keep their integer or float
 * kind, and json_integer must accept only whole values within ±(2^53 - 1). json_map_get must look
 * keys up exactly, and write_json must sort keys with no spaces.
 */
#include "nrv/base/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nrv/test/deep_json.hpp"

namespace nrv {
namespace {

TEST(ReadJson, RefusesAnObjectThatRepeatsItsOwnKey) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", true},
      {R"({"a": 1, "a": 2})", false},
      {R"({"x": {"a": 1, "a": 1}})", false},
      {R"([{"a": 1}, {"a": 2}])", true},    // the same key in sibling objects is fine
      {R"({"a": {"a": {"a": 1}}})", true},  // and at different depths
      {R"({"a": {"b": 1}, "b": 2})", true},
      {R"({"a": 1,)", false},
      {"", false},
      {"nul", false},
      {R"({"a": 1} trailing)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json(c.text).has_value(), c.ok) << c.text;
  }
  // The error text must name the repeated key in quotes.
  EXPECT_NE(read_json(R"({"k": 1, "k": 1})").error().find("\"k\""), std::string::npos);
}

// Nesting that deep would run the stack out wherever a value is copied, compared or written.
TEST(ReadJson, RefusesNestingDeeperThanTheLimit) {
  using test::nested_arrays;
  // Builds kMaxJsonDepth + 1 objects, each one {"a": wrapping the next around 1. Cutting the first
  // 5 characters and the last brace leaves exactly kMaxJsonDepth levels.
  std::string objects;
  for (std::size_t i = 0; i < kMaxJsonDepth + 1; ++i) {
    objects += R"({"a":)";
  }
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"limit - 1", nested_arrays(kMaxJsonDepth - 1), true},
      {"limit", nested_arrays(kMaxJsonDepth), true},
      {"limit + 1", nested_arrays(kMaxJsonDepth + 1), false},
      {"objects, limit + 1", objects, false},
      {"objects, limit", objects.substr(5, objects.size() - 6), true},
      {"1,000,000 deep", nested_arrays(1'000'000), false},
      {"1,000,000 deep, never closed", std::string(1'000'000, '['), false},
      // Brackets inside texts are no nesting.
      {"brackets in a text", nested_arrays(kMaxJsonDepth, R"("[[[{{{\"\\[[[")"), true},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    if (!read) {
      // Every refusal must report depth, even for the text that never closes, so the message
      // cannot be one about broken syntax.
      EXPECT_NE(read.error().find("nested deeper than 512"), std::string::npos) << c.name;
    }
  }
}

TEST(JsonDepthWithin, CountsOnlyTheBracketsOutsideTexts) {
  // The error text checked above spells out 512, so the limit is pinned here as well.
  EXPECT_EQ(kMaxJsonDepth, 512u);
  struct Case {
    std::string text;
    bool within;
  };
  // In "\"[[" the escaped quote keeps the brackets inside the text. In "\\" the text ends after
  // the escaped backslash, so the [[1]] after it adds two levels to 511 and passes the limit.
  const Case cases[] = {
      {"", true},
      {"1", true},
      {test::nested_arrays(kMaxJsonDepth), true},
      {test::nested_arrays(kMaxJsonDepth + 1), false},
      // An escaped quote does not end the text; an escaped backslash does not hide the quote.
      {test::nested_arrays(kMaxJsonDepth, R"("\"[[")"), true},
      {test::nested_arrays(kMaxJsonDepth - 1, R"("\\",[[1]])"), false},
      // Sibling values do not add up.
      {"[" + test::nested_arrays(kMaxJsonDepth - 1) + "," + test::nested_arrays(kMaxJsonDepth - 1) +
           "]",
       true},
      {std::string(10'000'000, ']') + "[", true},  // broken text: the parser refuses it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text), c.within) << c.text.substr(0, 80);
  }
}

TEST(ReadJson, KeepsWholeNumbersApartFromFractionsAndExponents) {
  // 18446744073709551616 is 2^64, beyond any 64-bit integer, so it must come back as a float even
  // though it has no fraction or exponent.
  auto value = read_json(R"({"i": 3, "f": 3.0, "e": 3e0, "n": -3, "big": 18446744073709551616})");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE((*value)["i"].is_number_integer());
  EXPECT_TRUE((*value)["n"].is_number_integer());
  EXPECT_TRUE((*value)["f"].is_number_float());
  EXPECT_TRUE((*value)["e"].is_number_float());
  EXPECT_TRUE((*value)["big"].is_number_float());
}

TEST(JsonInteger, AcceptsOnlySafeWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Whole-valued floats such as 30.0 and 3e1 count. 9007199254740991 is 2^53 - 1, the largest
  // magnitude accepted, and one more is refused. Strings, null, booleans and containers give
  // nullopt instead of being converted.
  const Case cases[] = {
      {"30", 30},
      {"-5", -5},
      {"30.0", 30},
      {"3e1", 30},
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"9007199254740992", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"\"30\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[30]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_integer(Json::parse(c.text)), c.value) << c.text;
  }
}

TEST(JsonMapGet, LooksUpExactKeysOnlyInObjects) {
  // Keys that differ only in case are separate entries. An array or a null Json gives nullptr.
  const Json object = Json::parse(R"({"Key": 1, "key": 2})");
  ASSERT_NE(json_map_get(object, "key"), nullptr);
  EXPECT_EQ(*json_map_get(object, "key"), 2);
  EXPECT_EQ(*json_map_get(object, "Key"), 1);
  EXPECT_EQ(json_map_get(object, "KEY"), nullptr);
  EXPECT_EQ(json_map_get(Json::parse("[1]"), "0"), nullptr);
  EXPECT_EQ(json_map_get(Json(), "key"), nullptr);
}

TEST(WriteJson, SortsKeysAndStaysCompact) {
  // The expected text lists alpha before zeta and a before b, whatever order the initializer used.
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(write_json(value), R"({"alpha":{"a":null,"b":true},"zeta":1})");
}

}  // namespace
}  // namespace nrv
