// Rendering the helper's control tree, minting element tokens and looking them up.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/element_tree.hpp"

namespace nrv::desktop_detail {
namespace {

// A fresh SnapshotMap with the given snapshot number and depth 0 for each call. The caller's
// tables persist, so tokens minted in earlier renders stay visible.
std::vector<std::string> render(const Json& tree, DesktopTables& tables,
                                std::uint32_t snapshot = 1) {
  SnapshotMap map;
  map.snapshot = snapshot;
  std::vector<std::string> lines;
  render_element_tree(tree, map, tables, 0, lines);
  return lines;
}

// The token is "s", then the snapshot as eight lowercase hex digits, then ":", then a per-snapshot
// counter in decimal; for example, snapshot 10 gives "s0000000a".
TEST(ElementTokens, TokenFormWritesTheSnapshotInEightHexDigits) {
  EXPECT_EQ(element_token_text(10, 1), "s0000000a:1");
  EXPECT_EQ(element_token_text(10, 3), "s0000000a:3");
  EXPECT_EQ(element_token_text(255, 3), "s000000ff:3");
  EXPECT_EQ(element_token_text(0xffffffffu, 12), "sffffffff:12");

  DesktopTables tables;
  SnapshotMap map;
  map.snapshot = 255;
  // Within one map, "a", "b", "a" mint :1, :2 and then reuse :1, so "c" gets :3 and token_refs
  // holds three entries listed in token_order by first mint.
  for (const char* reference : {"a", "b", "a"}) {
    mint_element_token(map, tables, reference);
  }
  EXPECT_EQ(mint_element_token(map, tables, "c"), "s000000ff:3");
  EXPECT_EQ(mint_element_token(map, tables, "a"), "s000000ff:1");
  EXPECT_EQ(tables.token_refs.size(), 3u);
  EXPECT_EQ(tables.token_order,
            (std::deque<std::string>{"s000000ff:1", "s000000ff:2", "s000000ff:3"}));
}

// kMaxElementTokens is 5000 here: after 5001 mints, only the first token (front of token_order) is
// gone and ":5001" maps to "ref-5000".
TEST(ElementTokens, TheFiveThousandAndFirstMintDropsTheFirst) {
  DesktopTables tables;
  SnapshotMap map;
  map.snapshot = 1;
  for (int i = 0; i < 5'001; ++i) {
    mint_element_token(map, tables, "ref-" + std::to_string(i));
  }
  EXPECT_EQ(tables.token_refs.size(), kMaxElementTokens);
  EXPECT_EQ(tables.token_order.size(), kMaxElementTokens);
  EXPECT_FALSE(tables.token_refs.contains("s00000001:1"));
  EXPECT_EQ(tables.token_refs.at("s00000001:2"), "ref-1");
  EXPECT_EQ(tables.token_refs.at("s00000001:5001"), "ref-5000");
}

TEST(ElementTokens, LookupWritesTheValueAsAScriptDoes) {
  DesktopHelper helper;
  SnapshotMap map;
  map.snapshot = 5;
  const std::string token = mint_element_token(map, helper.tables, "ref-1");
  // A string is looked up as written. Any other value is looked up by its JSON text, "5" for the
  // number 5 and "null" for null, which matches nothing until such keys are added below.
  EXPECT_EQ(lookup_element_ref(helper, Json(token)), "ref-1");
  EXPECT_EQ(lookup_element_ref(helper, Json(5)), std::nullopt);
  EXPECT_EQ(lookup_element_ref(helper, Json(nullptr)), std::nullopt);

  // A token looked up under the text "5" is found by the number 5.
  helper.tables.token_refs["5"] = "five";
  EXPECT_EQ(lookup_element_ref(helper, Json(5)), "five");
  EXPECT_EQ(lookup_element_ref(helper, Json(nullptr)), std::nullopt);
  helper.tables.token_refs["null"] = "null ref";
  EXPECT_EQ(lookup_element_ref(helper, Json(nullptr)), "null ref");
}

// Each line reads: dashes indented by depth, the role (or "element" when the role is null or
// absent), the quoted name, the [token], then ": value". A node whose only part is its role gives
// no line, but a present value, even an empty one, gives the role. Values are cut to their first
// 200 characters, except a terminal's value, which keeps its last 200. The 252-character value
// "n…$ " therefore keeps from index 52.
TEST(ElementTree, RendersEachNodeKind) {
  const std::string long_value(250, 'v');
  const std::string long_name(250, 'n');
  struct Case {
    const char* name;
    Json tree;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unnamed root lends its depth to its child",
       {{"role", "window"}, {"children", {{{"role", "button"}, {"name", "OK"}}}}},
       {"- button \"OK\""}},
      {"reference only", {{"role", "button"}, {"ref_id", "r1"}}, {"- button [s00000001:1]"}},
      {"empty name alone gives no line", {{"role", "button"}, {"name", ""}}, {}},
      {"empty value alone gives the role", {{"role", "textbox"}, {"value", ""}}, {"- textbox"}},
      {"null value", {{"role", "textbox"}, {"value", nullptr}}, {"- textbox: null"}},
      {"false value", {{"role", "checkbox"}, {"value", false}}, {"- checkbox: false"}},
      {"number value", {{"role", "slider"}, {"value", 2.5}}, {"- slider: 2.5"}},
      {"null role", {{"role", nullptr}, {"name", "x"}}, {"- element \"x\""}},
      {"absent role", {{"name", "x"}}, {"- element \"x\""}},
      {"number role", {{"role", 3}, {"name", "x"}}, {"- 3 \"x\""}},
      {"value cut to 200, name kept whole",
       {{"role", "textbox"}, {"name", long_name}, {"value", long_value}},
       {"- textbox \"" + long_name + "\": " + long_value.substr(0, 200)}},
      {"a terminal's value keeps its end, its prompt and latest output",
       {{"role", "terminal"}, {"value", long_name + "$ "}},
       {"- terminal: " + long_name.substr(52) + "$ "}},
      {"every part",
       {{"role", "button"}, {"name", "OK"}, {"ref_id", "r1"}, {"value", "yes"}},
       {"- button \"OK\" [s00000001:1]: yes"}},
      {"not an object", Json::array({1, 2}), {}},
      {"children not an array",
       {{"name", "a"}, {"children", {{"name", "b"}}}},
       {"- element \"a\""}},
      {"a child that is no object",
       {{"name", "a"}, {"children", {1, {{"name", "b"}}}}},
       {"- element \"a\"", "  - element \"b\""}},
  };
  // Fresh tables per case, so every case's first token is :1.
  for (const Case& c : cases) {
    DesktopTables tables;
    EXPECT_EQ(render(c.tree, tables), c.lines) << c.name;
  }
}

TEST(ElementTree, IndentStopsAtTwelveLevels) {
  Json node = {{"role", "leaf"}, {"name", "deep"}};
  for (int level = 0; level < 20; ++level) {
    node = Json{{"name", "n" + std::to_string(19 - level)}, {"children", {node}}};
  }
  DesktopTables tables;
  const auto lines = render(node, tables);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[12], std::string(24, ' ') + "- element \"n12\"");
  EXPECT_EQ(lines[20], std::string(24, ' ') + "- leaf \"deep\"");
  EXPECT_EQ(lines[3], std::string(6, ' ') + "- element \"n3\"");
}

TEST(ElementTree, OneReferenceGetsOneTokenPerRead) {
  const Json tree = {{"role", "group"},
                     {"children",
                      {{{"role", "button"}, {"name", "A"}, {"ref_id", "same"}},
                       {{"role", "button"}, {"name", "B"}, {"ref_id", "other"}},
                       {{"role", "button"}, {"name", "A again"}, {"ref_id", "same"}}}}};
  DesktopTables tables;
  // Within one render, the repeated ref_id "same" reuses its token. A second render under snapshot
  // 2 restarts the counter at :1 with the new prefix.
  EXPECT_EQ(
      render(tree, tables, 1),
      (std::vector<std::string>{"- button \"A\" [s00000001:1]", "- button \"B\" [s00000001:2]",
                                "- button \"A again\" [s00000001:1]"}));
  EXPECT_EQ(render(tree, tables, 2)[0], "- button \"A\" [s00000002:1]");
  // The first read's tokens stay honoured.
  EXPECT_EQ(tables.token_refs.at("s00000001:1"), "same");
  EXPECT_EQ(tables.token_refs.at("s00000002:1"), "same");
}

TEST(ElementTree, CollectsReferencedNodesInPreOrder) {
  const Json tree = {{"ref_id", "root"},
                     {"children",
                      {{{"name", "no ref"}, {"children", {{{"ref_id", "grandchild"}}}}},
                       {{"ref_id", ""}},
                       {{"ref_id", 5}},
                       {{"ref_id", "second"}}}}};
  std::vector<const Json*> nodes;
  // Nodes are gathered in pre-order, and only those whose ref_id is a non-empty string are kept. A
  // node without one is still descended, so "grandchild" comes before "second".
  collect_ref_nodes(tree, nodes);
  std::vector<std::string> references;
  for (const Json* node : nodes) {
    references.push_back(node->at("ref_id").get<std::string>());
  }
  EXPECT_EQ(references, (std::vector<std::string>{"root", "grandchild", "second"}));
}

// tree_text_within joins lines with "\n" and counts the limit in characters. When the text does
// not fit, it drops whole lines from the end and appends the note on its own line. If even the
// first line cannot fit, that line is cut so that it, a newline and the note fill the limit
// exactly: 14 + 1 + 33 = 48 for a limit of 15 + 33. Below the note's length, the note itself is
// cut.
TEST(ElementTree, ATextCutShortEndsWithTheNoteOnALineOfItsOwn) {
  const std::string note = "(The element tree was cut short.)";
  const std::vector<std::string> lines{"- window \"Home\"", "  - button \"OK\" [s00000001:1]",
                                       "  - textbox \"Ж\" [s00000001:2]: " + std::string(60, 'v')};
  struct Case {
    std::size_t limit;
    std::string text;
    bool cut;
  };
  const std::string whole = lines[0] + "\n" + lines[1] + "\n" + lines[2];
  // A limit of whole_chars fits exactly, and one less forces the cut.
  const std::size_t whole_chars = whole.size() - 1;  // "Ж" is two bytes, one character
  const Case cases[] = {
      {whole_chars, whole, false},
      {40'000, whole, false},
      {whole_chars - 1, lines[0] + "\n" + lines[1] + "\n" + note, true},
      {lines[0].size() + lines[1].size() + 2 + note.size(),
       lines[0] + "\n" + lines[1] + "\n" + note, true},
      {lines[0].size() + 1 + note.size(), lines[0] + "\n" + note, true},
      {lines[0].size() + note.size(), "- window \"Home\n" + note, true},
      {note.size(), note, true},
      {10, note.substr(0, 10), true},
  };
  for (const Case& c : cases) {
    bool cut = false;
    EXPECT_EQ(tree_text_within(lines, c.limit, cut), c.text) << c.limit;
    EXPECT_EQ(cut, c.cut) << c.limit;
  }
  // Starting at true shows that the flag is reset, and empty input gives "" without a cut.
  bool cut = true;
  EXPECT_EQ(tree_text_within({}, 10, cut), "");
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace nrv::desktop_detail
