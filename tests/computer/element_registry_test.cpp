/*
 * Tests ElementRegistry as it is filled by remember_window_elements from a window read, given
 * either as plain Json or as an EngineOutcome's structured value, and then read back through
 * lookup, size and test. The cases check which fields of each element become an ElementRecord
 * field and how some are normalized. They also check that answers of any other shape store
 * nothing. Finally, they check that the registry drops its oldest tokens once over its limit,
 * while a replaced record keeps its original age.
 */
#include "nrv/computer/element_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nrv/computer/secret_fields.hpp"

namespace nrv {
namespace {

// Parses with read_json. Bad JSON records a failed expectation naming the text but still returns
// an empty Json, so the test keeps running.
Json parse(const std::string& text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// The smallest answer the registry accepts: an object whose "elements" array holds one object
// carrying only an element_token.
Json one_element(const std::string& token) {
  return Json{{"elements", Json::array({Json{{"element_token", token}}})}};
}

TEST(ElementRegistry, BuildsRecordsFromAWindowRead) {
  ElementRegistry registry;
  remember_window_elements(registry, parse(R"({
      "app_name": "Mail", "window_title": "", "window_id": 42.5,
      "elements": [
        {"element_token": "s00000001:1", "role": "ComboBox", "name": "", "title": "Search",
         "label": "Find", "placeholder": "", "autocomplete": "off", "subrole": "AXSecureTextField",
         "identifier": "q", "description": "d", "value": "ignored"},
        {"element_token": "s00000001:2", "role": "AXButton", "type": "button", "subrole": "x",
         "dialog": "Delete invoice 3 for good?"},
        {"element_token": "s00000001:3", "role": "Edit", "dialog": ""},
        {"element_token": "s00000001:4", "role": "TextField", "dialog": 5},
        {"element_token": "s00000001:5", "role": ""},
        {"element_token": 7, "role": "textbox"},
        "not an object",
        {"role": "textbox"}
      ]})"));
  // Eight entries, five stored: the entry with the numeric token 7, the bare string and the object
  // with no element_token are all skipped.
  EXPECT_EQ(registry.size(), 5U);

  const auto first = registry.lookup("s00000001:1");
  ASSERT_TRUE(first.has_value());
  // An empty name falls back to the title ("Search"). The empty placeholder, the value and the
  // empty window_title are not stored, and kind comes from the subrole because there is no type.
  // window_id is kept as the Json number 42.5, and every other field must stay nullopt.
  EXPECT_EQ(*first, (ElementRecord{.role = "axcombobox",
                                   .name = "Search",
                                   .label = "Find",
                                   .autocomplete = "off",
                                   .kind = "AXSecureTextField",
                                   .identifier = "q",
                                   .description = "d",
                                   .app_name = "Mail",
                                   .window_id = Json(42.5)}));
  EXPECT_TRUE(is_secret_field(*first));  // the secure subrole

  // When both are present, the type "button" wins over the subrole "x" for kind, and an already
  // prefixed role is kept as given.
  EXPECT_EQ(registry.lookup("s00000001:2")->role, "AXButton");
  EXPECT_EQ(registry.lookup("s00000001:2")->kind, "button");
  EXPECT_EQ(registry.lookup("s00000001:2")->dialog, "Delete invoice 3 for good?");
  // A string dialog is kept even when empty, while the number 5 gives no dialog at all.
  EXPECT_EQ(registry.lookup("s00000001:3")->dialog, "") << "a dialog without a question";
  EXPECT_EQ(registry.lookup("s00000001:4")->dialog, std::nullopt);
  EXPECT_EQ(first->dialog, std::nullopt);
  // "Edit" is kept as written while "TextField" becomes "axtextfield", and an empty role leaves
  // the role absent.
  EXPECT_EQ(registry.lookup("s00000001:3")->role, "Edit");
  EXPECT_EQ(registry.lookup("s00000001:4")->role, "axtextfield");
  EXPECT_EQ(registry.lookup("s00000001:5")->role, std::nullopt);
  EXPECT_EQ(registry.lookup("s00000001:5")->name, std::nullopt);
  // Lookup compares tokens exactly, so a capital S finds nothing.
  EXPECT_EQ(registry.lookup("S00000001:1"), std::nullopt);  // exact tokens
}

TEST(ElementRegistry, IgnoresAnswersOfAnotherShape) {
  ElementRegistry registry;
  // An outcome that carries only text has no structured value to read.
  remember_window_elements(registry, EngineOutcome{.text = "no structured value"});
  // Elements given as an object, no "elements" key, a top-level array, and null: none of these
  // shapes stores a record.
  for (const char* answer : {R"({"elements": {"element_token": "s00000001:1"}})",
                             R"({"items": []})", R"([{"element_token": "s00000001:1"}])", "null"}) {
    remember_window_elements(registry, parse(answer));
  }
  EXPECT_EQ(registry.size(), 0U);

  remember_window_elements(registry, parse(R"({"window_id": "12", "elements": [
      {"element_token": "s00000001:1"}]})"));
  // Only a numeric window_id is kept, so the string "12" leaves the field nullopt.
  EXPECT_EQ(registry.lookup("s00000001:1")->window_id, std::nullopt);  // a string is not kept

  remember_window_elements(
      registry, EngineOutcome{.structured = parse(R"({"elements": [{"element_token": "z"}]})")});
  EXPECT_TRUE(registry.lookup("z").has_value());
}

TEST(ElementRegistry, DropsTheOldestFirstAndKeepsTheAgeOfReplacedRecords) {
  ElementRegistry registry;
  Json answer = Json{{"elements", Json::array()}};
  // 5001 tokens against a limit of 5000, since exactly "t0" is dropped while "t1" through "t5000"
  // stay.
  for (int i = 0; i < 5'001; ++i) {
    answer["elements"].push_back(Json{{"element_token", "t" + std::to_string(i)}});
  }
  remember_window_elements(registry, answer);
  EXPECT_EQ(registry.size(), kElementRegistryLimit);
  EXPECT_EQ(registry.lookup("t0"), std::nullopt);
  EXPECT_TRUE(registry.lookup("t1").has_value());
  EXPECT_TRUE(registry.lookup("t5000").has_value());

  // "t1" is now the oldest; storing it again replaces its record without making it younger.
  remember_window_elements(registry,
                           parse(R"({"elements": [{"element_token": "t1", "name": "again"}]})"));
  EXPECT_EQ(registry.lookup("t1")->name, "again");
  // Because "t1" kept its age, adding "fresh" evicts it rather than "t2".
  remember_window_elements(registry, one_element("fresh"));
  EXPECT_EQ(registry.lookup("t1"), std::nullopt);
  EXPECT_TRUE(registry.lookup("t2").has_value());
  EXPECT_EQ(registry.size(), kElementRegistryLimit);

  // An evicted token seen again is stored as new.
  remember_window_elements(registry, one_element("t0"));
  EXPECT_TRUE(registry.lookup("t0").has_value());
  EXPECT_EQ(registry.lookup("t2"), std::nullopt);
}

TEST(ElementRegistry, TestsARecordUnderItsLock) {
  // A limit of 2, so of "a", "b" and "c" the first is evicted. test gives false for a missing
  // token and otherwise applies the predicate to the stored record, true for "c" through its
  // "password" role.
  ElementRegistry registry(2);
  remember_window_elements(registry, parse(R"({"elements": [
      {"element_token": "a", "role": "password"}, {"element_token": "b"},
      {"element_token": "c", "role": "password"}]})"));
  EXPECT_EQ(registry.size(), 2U);
  EXPECT_FALSE(registry.test("a", is_secret_field));  // evicted
  EXPECT_FALSE(registry.test("b", is_secret_field));
  EXPECT_TRUE(registry.test("c", is_secret_field));
}

}  // namespace
}  // namespace nrv
