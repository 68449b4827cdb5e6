#include "nrv/computer/page_frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nrv {
namespace {

// A read of a shop page: a same-site frame, a payment frame holding a frame of its own, a name
// that quotes a frame element's ref, and a heading that only looks like a frame's line.
constexpr std::string_view kShopRead =
    "- heading \"Checkout\" [level=1, ref=e1]\n"
    "- button \"Pay in the shop\" [ref=e2]\n"
    "- button \"a \\\"b\\\" [ref=e8] \\\\ c\" [ref=e5]\n"
    "- Iframe \"Vouchers\" [ref=e3]\n"
    "  - button \"Pay by voucher\" [ref=e6]\n"
    "- generic\n"
    "  - Iframe [ref=e4]\n"
    "    - form\n"
    "      - textbox \"Account holder\" [ref=e7]: Ingrid\n"
    "      - button \"Pay now\" [ref=e8]\n"
    "    - Iframe [ref=e9]\n"
    "      - button \"Deep\" [ref=e10]\n"
    "    - Iframe [ref=e11]\n"
    "- heading \"Iframe\" [ref=e12]\n";

TEST(PageFrames, AnElementsFramesAreTheFrameLinesAroundIt) {
  struct Case {
    std::string ref;
    std::optional<std::vector<FramePlace>> path;
  };
  const std::vector<Case> cases{
      {"e2", std::vector<FramePlace>{}},
      {"e3", std::vector<FramePlace>{}},  // the frame's own element lies in the page
      {"e6", std::vector<FramePlace>{{.index = 0, .count = 2, .ref = "e3"}}},
      {"e7", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"}}},
      {"e8", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"}}},
      {"e9", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"}}},
      {"e10", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"},
                                      {.index = 0, .count = 2, .ref = "e9"}}},
      {"e5", std::vector<FramePlace>{}},
      {"e12", std::vector<FramePlace>{}},
      {"e13", std::nullopt},
      {"e1", std::vector<FramePlace>{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_path(kShopRead, c.ref), c.path) << c.ref;
  }
  EXPECT_EQ(frame_path("", "e1"), std::nullopt);
}

TEST(PageFrames, WhatLiesInAHiddenFrameIsHiddenToo) {
  EXPECT_EQ(refs_inside_frames(kShopRead, {"e4"}),
            (std::vector<std::string>{"e7", "e8", "e9", "e10", "e11"}));
  EXPECT_EQ(refs_inside_frames(kShopRead, {"e9"}), (std::vector<std::string>{"e10"}));
  EXPECT_EQ(refs_inside_frames(kShopRead, {"e3", "e11"}), (std::vector<std::string>{"e6"}));
  // Refs that are no frame's hide nothing.
  EXPECT_TRUE(refs_inside_frames(kShopRead, {"e2", "e7"}).empty());
  EXPECT_TRUE(refs_inside_frames(kShopRead, {}).empty());
}

TEST(PageFrames, FramesInsideFramesThatShowNothingAreTheOnesLeftToRead) {
  // e11 lies in a frame and shows nothing; e3 and e4 show their content, e9 too.
  EXPECT_EQ(unread_nested_frames(kShopRead), (std::vector<std::string>{"e11"}));
  // A frame of the page itself that shows nothing is empty, not unread: the helper reads those.
  EXPECT_TRUE(unread_nested_frames("- Iframe [ref=e1]\n- button \"Go\" [ref=e2]").empty());
  EXPECT_EQ(unread_nested_frames("- Iframe [ref=e1]\n  - Iframe [ref=e2]\n  - Iframe [ref=e3]"),
            (std::vector<std::string>{"e2", "e3"}));
  EXPECT_TRUE(unread_nested_frames("").empty());
}

TEST(PageFrames, AFramesPlacesRunFromTheReadsDocumentToTheFrameItself) {
  struct Case {
    std::string ref;
    std::optional<std::vector<FramePlace>> path;
  };
  const std::vector<Case> cases{
      {"e3", std::vector<FramePlace>{{.index = 0, .count = 2, .ref = "e3"}}},
      {"e4", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"}}},
      {"e9", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"},
                                     {.index = 0, .count = 2, .ref = "e9"}}},
      {"e11", std::vector<FramePlace>{{.index = 1, .count = 2, .ref = "e4"},
                                      {.index = 1, .count = 2, .ref = "e11"}}},
      // Not a frame's line: a button, the heading named "Iframe", or no line at all.
      {"e2", std::nullopt},
      {"e12", std::nullopt},
      {"e13", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_places_to(kShopRead, c.ref), c.path) << c.ref;
  }
}

TEST(PageFrames, FramesThatShowNothingAtAnyDepthAreTheOnesAFramesReadLeavesToEnter) {
  EXPECT_EQ(frames_showing_nothing(kShopRead), (std::vector<std::string>{"e11"}));
  // A frame of the read's own document counts too: a frame read on its own shows its frames so.
  EXPECT_EQ(frames_showing_nothing("- paragraph\n- Iframe [ref=e4]\n- Iframe \"Map\" [ref=e5]"),
            (std::vector<std::string>{"e4", "e5"}));
  EXPECT_EQ(frames_showing_nothing("- Iframe [ref=e1]\n  - button \"Go\" [ref=e2]"),
            std::vector<std::string>{});
  EXPECT_TRUE(frames_showing_nothing("").empty());
}

TEST(PageFrames, FramesAreEnteredFromThePageEachReadOnceEntered) {
  const Json page = Json::array({Json::array({"frame", "main"}), Json::array({"snapshot", "-c"})});
  EXPECT_EQ(frame_entry_commands({}), page);
  Json deep = page;
  for (const char* frame : {"@e3", "@e4"}) {
    deep.push_back(Json::array({"frame", frame}));
    deep.push_back(Json::array({"snapshot", "-c"}));
  }
  EXPECT_EQ(frame_entry_commands({"e3", "e4"}), deep);
}

TEST(PageFrames, AFramesOwnReadIsPutBelowItsLine) {
  const std::string read = "- Iframe [ref=e1]\n  - Iframe [ref=e2]\n- button \"Go\" [ref=e3]";
  EXPECT_EQ(with_frame_read(read, "e2", "- paragraph\n  - StaticText \"Deck\"\n\n"),
            "- Iframe [ref=e1]\n  - Iframe [ref=e2]\n    - paragraph\n      - StaticText "
            "\"Deck\"\n- button \"Go\" [ref=e3]");
  // Put below a frame's line only: a button of that ref, or no such ref, changes nothing.
  EXPECT_EQ(with_frame_read(read, "e3", "- paragraph"), read);
  EXPECT_EQ(with_frame_read(read, "e9", "- paragraph"), read);
  // Once read, the frame is no longer left to read.
  EXPECT_EQ(unread_nested_frames(with_frame_read(read, "e2", "- paragraph")),
            std::vector<std::string>{});
}

TEST(PageFrames, AReadSaysWhichFramesItLeftUnread) {
  const std::string note(kFramesNotReadNote);
  EXPECT_EQ(with_unread_frames_noted("- Iframe [ref=e1]\n  - Iframe [ref=e2]\n- Iframe [ref=e3]"),
            "- Iframe [ref=e1]\n  - Iframe [ref=e2]\n    " + note + "\n- Iframe [ref=e3]");
  EXPECT_EQ(with_unread_frames_noted(kShopRead),
            std::string(kShopRead).insert(std::string(kShopRead).find("- heading \"Iframe\""),
                                          "      " + note + "\n"));
  EXPECT_EQ(with_unread_frames_noted("- button \"Go\" [ref=e1]"), "- button \"Go\" [ref=e1]");
}

TEST(PageFrames, FramesOfAnAccessibilityTreeComeInTheTreesOrder) {
  // The list's order is not the tree's: the tree puts node 5's frame before node 3's.
  const Json nodes = Json::parse(R"([
    {"nodeId": "1", "role": {"value": "RootWebArea"}, "childIds": ["2", "5", "3", "6"]},
    {"nodeId": "3", "parentId": "1", "role": {"value": "Iframe"}, "backendDOMNodeId": 30},
    {"nodeId": "2", "parentId": "1", "ignored": true, "role": {"value": "none"},
     "childIds": ["4"]},
    {"nodeId": "4", "parentId": "2", "role": {"value": "Iframe"}, "backendDOMNodeId": 40},
    {"nodeId": "5", "parentId": "1", "role": {"value": "generic"}, "childIds": ["7", "1"]},
    {"nodeId": "7", "parentId": "5", "role": {"value": "Iframe"}, "backendDOMNodeId": 70},
    {"nodeId": "6", "parentId": "1", "ignored": true, "role": {"value": "Iframe"},
     "backendDOMNodeId": 60},
    {"nodeId": "8", "parentId": "1", "role": {"value": "Iframe"}, "backendDOMNodeId": 80}
  ])");
  // Ignored frames show nothing, a frame under an ignored node shows, a cycle ends, and a node
  // no parent lists is not in the tree.
  EXPECT_EQ(frame_owner_nodes(nodes), (std::vector<std::int64_t>{40, 70, 30}));
  EXPECT_TRUE(frame_owner_nodes(Json::array()).empty());
  EXPECT_TRUE(frame_owner_nodes(Json::object()).empty());
  EXPECT_TRUE(frame_owner_nodes(Json::parse(R"([{"nodeId": "1", "parentId": "0"}])")).empty());
}

TEST(PageFrames, AFrameIsNamedByItsOrigin) {
  EXPECT_EQ(frame_origin_text("http://localhost:8765", "http://localhost:8765/pay.html?s=1"),
            "http://localhost:8765");
  // An origin the browser gives counts over an address that has none.
  EXPECT_EQ(frame_origin_text("http://127.0.0.1:8765", "about:srcdoc"), "http://127.0.0.1:8765");
  EXPECT_EQ(frame_origin_text("", "https://pay.example:443/checkout#card"), "https://pay.example");
  EXPECT_EQ(frame_origin_text("null", "https://sandboxed.example/x"), "https://sandboxed.example");
  EXPECT_EQ(frame_origin_text("://", "about:blank"), std::nullopt);
  EXPECT_EQ(frame_origin_text("://", "about:srcdoc"), std::nullopt);
  EXPECT_EQ(frame_origin_text("", "data:text/html,hi"), std::nullopt);
}

}  // namespace
}  // namespace nrv
