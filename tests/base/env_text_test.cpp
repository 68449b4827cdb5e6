/*
 * Checks that environment_text gives a variable's value back exactly when its bytes are
 * well-formed UTF-8, and std::nullopt otherwise. Each table case sets one variable through
 * test::ScopedEnv, reads it back and compares, naming the case on failure.
 */
#include "nrv/base/env_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

// One variable name serves every case, and each loop iteration sets it anew through its own
// ScopedEnv.
constexpr const char* kVariable = "NRV_ENV_TEXT_TEST";

TEST(EnvironmentText, GivesOnlyWellFormedUtf8Values) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  // The valid cases sit at the edges of the accepted forms and the invalid ones just past them, so
  // a bound that is off by one fails a case. The last three cases cut a sequence short, at the end
  // or before a following ASCII byte.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "http://127.0.0.1:8080/", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"first three-byte form", "\xE0\xA0\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"replacement character itself", "\xEF\xBF\xBD", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "a\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong lead C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead FF", "\xFF", false},
      {"cut short at the end", "ok\xE2\x82", false},
      {"cut short before ASCII", "\xE2\x82z", false},
      {"missing last continuation", "\xF0\x9F\x98z", false},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env(kVariable, c.value.c_str());
    const std::optional<std::string> text = environment_text(kVariable);
    if (c.valid) {
      EXPECT_EQ(text, c.value) << c.name;
    } else {
      EXPECT_EQ(text, std::nullopt) << c.name;
    }
  }
  // With nullptr in place of a value, environment_text must give nullopt, unlike the "empty" case,
  // which gives an empty string.
  test::ScopedEnv unset(kVariable, nullptr);
  EXPECT_EQ(environment_text(kVariable), std::nullopt);
}

}  // namespace
}  // namespace nrv
