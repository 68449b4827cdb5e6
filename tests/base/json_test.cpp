#include "nrv/base/json.hpp"

#include <gtest/gtest.h>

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
  EXPECT_NE(read_json(R"({"k": 1, "k": 1})").error().find("\"k\""), std::string::npos);
}

TEST(ReadJson, KeepsWholeNumbersApartFromFractionsAndExponents) {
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
  const Json object = Json::parse(R"({"Key": 1, "key": 2})");
  ASSERT_NE(json_map_get(object, "key"), nullptr);
  EXPECT_EQ(*json_map_get(object, "key"), 2);
  EXPECT_EQ(*json_map_get(object, "Key"), 1);
  EXPECT_EQ(json_map_get(object, "KEY"), nullptr);
  EXPECT_EQ(json_map_get(Json::parse("[1]"), "0"), nullptr);
  EXPECT_EQ(json_map_get(Json(), "key"), nullptr);
}

TEST(WriteJson, SortsKeysAndStaysCompact) {
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(write_json(value), R"({"alpha":{"a":null,"b":true},"zeta":1})");
}

}  // namespace
}  // namespace nrv
