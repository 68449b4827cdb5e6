/*
 * Checks how match_hidden_refs pairs hidden controls, each given by role and name, with the refs
 * of a page read. The cases show three outcomes: refs that are surely hidden, refs left unsure,
 * and no match at all (nullopt). No match comes when a hidden control's role has refs in the read
 * but none of its name.
 */
#include "browser/page_hidden.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nrv {
namespace {

TEST(PageHidden, ReadRefsAreMatchedToHiddenControlsByRoleAndName) {
  const Json refs{{"e1", {{"role", "button"}, {"name", "Join now"}}},
                  {"e2", {{"role", "textbox"}, {"name", "Email"}}},
                  {"e3", {{"role", "textbox"}, {"name", "Email"}}},
                  {"e4", {{"role", "link"}, {"name", "Skip"}}},
                  {"e5", {{"role", "link"}, {"name", "Skip"}}},
                  {"e6", {{"role", "heading"}, {"name", "Orders"}}}};
  struct Case {
    std::string name;
    std::vector<ControlKey> hidden;
    std::optional<std::vector<std::string>> sure;
    std::vector<std::string> unsure;
  };
  // The Email case has two refs for one hidden box, so role and name cannot tell which is hidden
  // and both go to unsure. A role with no refs, such as generic, is passed over and does not spoil
  // the match.
  const std::vector<Case> cases{
      {"nothing hidden", {}, std::vector<std::string>{}, {}},
      {"the one ref of its role and name", {{"button", "Join now"}}, {{"e1"}}, {}},
      {"every ref of its role and name", {{"link", "Skip"}, {"link", "Skip"}}, {{"e4", "e5"}}, {}},
      {"hidden and shown alike: told by boxes", {{"textbox", "Email"}}, {{}}, {"e2", "e3"}},
      {"a role without refs", {{"generic", ""}, {"button", "Join now"}}, {{"e1"}}, {}},
      {"a control of a role with refs but no ref of its name",
       {{"button", "Join"}},
       std::nullopt,
       {}},
      {"a role the read gives refs to elsewhere", {{"heading", "Other"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const std::optional<HiddenMatch> match = match_hidden_refs(refs, c.hidden);
    // An empty sure stands for no match, so presence must agree before the fields are compared.
    ASSERT_EQ(match.has_value(), c.sure.has_value()) << c.name;
    if (match) {
      EXPECT_EQ(match->hidden, *c.sure) << c.name;
      EXPECT_EQ(match->unsure, c.unsure) << c.name;
    }
  }
  // Refs given as an array rather than an object of ref entries give no match, even with nothing
  // hidden.
  EXPECT_FALSE(match_hidden_refs(Json::array(), {}).has_value());
}

}  // namespace
}  // namespace nrv
