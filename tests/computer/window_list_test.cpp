// The window list, the window numbers the agent sees, points in picture coordinates, and the
// display and picture-side rules of screenshots.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine/desktop_screenshots.hpp"
#include "engine/window_list.hpp"
#include "engine_printers.hpp"
#include "scripted_runner.hpp"

namespace nrv::desktop_detail {
namespace {

namespace asio = boost::asio;
using test::reply_of;
using test::run_until_done;
using test::ScriptedRunner;

// A failing helper reply used as the first answer in the retry cases; when every attempt fails,
// the result must be this first failure, not a later one such as "second".
const Json kNotOk = {{"ok", false}, {"error", {{"code", "LIST_FAILED"}, {"message", "first"}}}};

// Each array element becomes a record, even one that is not an object. A numeric id becomes text
// and a missing id becomes "undefined". is_focused accepts 1 while visible does not. Bounds need
// all four fields, so the second record's x and y alone give no bounds.
TEST(WindowList, ReadsRecordsFromTheHelpersData) {
  const Json data =
      Json::array({{{"id", "w-1"},
                    {"pid", 10},
                    {"app_name", "Files"},
                    {"title", "Home"},
                    {"visible", true},
                    {"is_focused", 1},
                    {"bounds", {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}}}},
                   {{"id", 7}, {"pid", nullptr}, {"visible", 1}, {"bounds", {{"x", 1}, {"y", 2}}}},
                   "not an object"});
  const auto records = parse_helper_window_list(data);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, "w-1");
  EXPECT_EQ(records[0].pid, Json(10));
  EXPECT_EQ(records[0].app_name, Json("Files"));
  EXPECT_TRUE(records[0].visible);
  EXPECT_TRUE(records[0].is_focused);
  EXPECT_EQ(records[0].bounds, (ScreenRect{1, 2.5, 300, 200}));
  EXPECT_EQ(records[1].id, "7");
  EXPECT_FALSE(records[1].pid.has_value());
  EXPECT_FALSE(records[1].visible);  // only exactly true
  EXPECT_FALSE(records[1].bounds.has_value());
  // The plain string still yields a record, with the id "undefined" and neither flag set.
  EXPECT_EQ(records[2].id, "undefined");
  EXPECT_FALSE(records[2].visible || records[2].is_focused);

  // Only a top-level array is read: an object wrapping the array under "windows", or null, gives
  // no records.
  EXPECT_TRUE(parse_helper_window_list(Json{{"windows", data}}).empty());
  EXPECT_TRUE(parse_helper_window_list(Json(nullptr)).empty());
}

// What the app's desktop entry makes it travels beside its name; the names it went by before its
// entry was known still find it, and stay out of the listing.
TEST(WindowList, AppsCategoryAndOtherNames) {
  // Non-string other names are dropped (the 3) while names differing only in case are both kept; a
  // non-string category reads as empty.
  const Json data = Json::array({{{"id", "w-5"},
                                  {"app_name", "Passwords and Keys"},
                                  {"app_category", "settings"},
                                  {"app_other_names", {"Seahorse", 3, "seahorse"}},
                                  {"visible", true}},
                                 {{"id", "w-6"}, {"app_name", "Notes"}, {"app_category", 1}}});
  const auto records = parse_helper_window_list(data);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].app_category, "settings");
  EXPECT_EQ(records[0].other_app_names, (std::vector<std::string>{"Seahorse", "seahorse"}));
  EXPECT_EQ(records[1].app_category, "");
  EXPECT_TRUE(records[1].other_app_names.empty());

  // window_id comes from the id's trailing digits ("w-5" gives 5); an empty category is left out
  // of the entry, and other names never appear in it.
  EXPECT_EQ(
      window_entry(records[0]),
      (Json{{"window_id", 5}, {"app_name", "Passwords and Keys"}, {"app_category", "settings"}}));
  EXPECT_EQ(window_entry(records[1]), (Json{{"window_id", 6}, {"app_name", "Notes"}}));
  // The app filter matches the whole name or any other name regardless of case; a part of a name
  // such as "keys" matches nothing.
  for (const char* name : {"passwords and keys", "seahorse"}) {
    const auto found = parse_window_list(records, Json::object(), std::string(name));
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0].at("window_id"), 5) << name;
  }
  EXPECT_TRUE(parse_window_list(records, Json::object(), std::string("keys")).empty());
  EXPECT_TRUE(app_named(records[0], "seahorse"));
  EXPECT_FALSE(app_named(records[1], "seahorse"));
}

TEST(WindowList, RetriesWithTheAppNameAndHandsBackTheFirstFailure) {
  struct Case {
    const char* name;
    WindowListHint hint;
    std::vector<Json> replies;
    std::vector<std::vector<std::string>> commands;
    bool listed;
  };
  const std::vector<std::string> plain{"list-windows", "--timeout-ms", "10000"};
  const std::vector<std::string> notepad{"list-windows", "--app", "Notepad", "--timeout-ms",
                                         "10000"};
  const Json listed = {{"ok", true}, {"data", Json::array({{{"id", "w-3"}}})}};
  const Json second_fails = {{"ok", false}, {"error", {{"message", "second"}}}};
  const Case cases[] = {
      {"plain listing answers", AppName{"Notepad"}, {listed}, {plain}, true},
      {"retry answers", AppName{"Notepad"}, {kNotOk, listed}, {plain, notepad}, true},
      {"both fail", AppName{"Notepad"}, {kNotOk, second_fails}, {plain, notepad}, false},
      {"no hint", NoHint{}, {kNotOk}, {plain}, false},
      {"empty name", AppName{""}, {kNotOk}, {plain}, false},
      {"no name", AppName{std::nullopt}, {kNotOk}, {plain}, false},
      {"the pid's app",
       AppPid{Json(42.0)},
       {kNotOk, {{"ok", true}, {"data", {{"apps", {{{"name", "Notepad"}, {"pid", 42}}}}}}}, listed},
       {plain, {"list-apps"}, notepad},
       true},
      {"a pid no app has",
       AppPid{Json(43)},
       {kNotOk, {{"ok", true}, {"data", {{"apps", {{{"name", "Notepad"}, {"pid", 42}}}}}}}},
       {plain, {"list-apps"}},
       false},
      {"a pid given as a text", AppPid{Json("42")}, {kNotOk}, {plain}, false},
      {"no pid", AppPid{std::nullopt}, {kNotOk}, {plain}, false},
  };
  // Each case gets its own io_context and runner, so scripted replies and recorded calls never
  // carry over between cases.
  for (const Case& c : cases) {
    asio::io_context io;
    auto runner = std::make_shared<ScriptedRunner>();
    for (const Json& reply : c.replies) {
      runner->replies.push_back(reply_of(reply));
    }
    // run_until_done drives the io_context until the listing coroutine has finished and hands back
    // its result.
    auto result = run_until_done(io, list_app_windows(c.hint, runner, CancellationToken{}));
    std::vector<std::vector<std::string>> commands;
    for (const auto& call : runner->calls) {
      commands.push_back(call.arguments);
    }
    EXPECT_EQ(commands, c.commands) << c.name;
    ASSERT_EQ(result.has_value(), c.listed) << c.name;
    if (c.listed) {
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ((*result)[0].id, "w-3");
    } else {
      EXPECT_EQ(result.error(), reply_of(kNotOk)) << c.name;
    }
  }
}

// w-1 and w-2 share pid 123, once written as an integer and once as 123.0. The caller sets w-2's
// visibility and w-2 is focused. w-3 has no app name or title.
std::vector<WindowRecord> three_windows(bool b_visible) {
  return parse_helper_window_list(Json::array(
      {{{"id", "w-1"}, {"pid", 123}, {"app_name", "Alpha"}, {"title", "A"}, {"visible", true}},
       {{"id", "w-2"},
        {"pid", 123.0},
        {"app_name", "Beta"},
        {"visible", b_visible},
        {"is_focused", true}},
       {{"id", "w-3"}, {"pid", 9}, {"visible", true}}}));
}

// Collects each entry's z_index in listing order, for comparing stacking.
std::vector<Json> z_indexes(const std::vector<Json>& entries) {
  std::vector<Json> values;
  for (const Json& entry : entries) {
    values.push_back(entry.at("z_index"));
  }
  return values;
}

// The listing keeps the input order, while the expected stacking puts the focused w-2 highest, at
// 4.
TEST(WindowList, EntriesCarryStackingAndFilters) {
  const auto all = parse_window_list(three_windows(true), Json::object(), std::nullopt);
  EXPECT_EQ(z_indexes(all), (std::vector<Json>{3, 4, 1}));
  // Every entry carries is_on_screen and layer 0; app_name and title are left out when the record
  // has none, as in all[2].
  EXPECT_EQ(all[0], (Json{{"pid", 123},
                          {"window_id", 1},
                          {"app_name", "Alpha"},
                          {"title", "A"},
                          {"is_on_screen", true},
                          {"layer", 0},
                          {"z_index", 3}}));
  EXPECT_EQ(
      all[2],
      (Json{{"pid", 9}, {"window_id", 3}, {"is_on_screen", true}, {"layer", 0}, {"z_index", 1}}));

  // on_screen_only drops the invisible w-2, and the remaining windows keep their z_index values 3
  // and 1.
  const auto on_screen =
      parse_window_list(three_windows(false), Json{{"on_screen_only", true}}, std::nullopt);
  EXPECT_EQ(z_indexes(on_screen), (std::vector<Json>{3, 1}));

  // The pid filter compares numbers: 123 matches both 123 and 123.0, while the text "123" or null
  // matches nothing.
  EXPECT_EQ(parse_window_list(three_windows(true), Json{{"pid", 123}}, std::nullopt).size(), 2u);
  EXPECT_TRUE(parse_window_list(three_windows(true), Json{{"pid", "123"}}, std::nullopt).empty());
  EXPECT_TRUE(parse_window_list(three_windows(true), Json{{"pid", nullptr}}, std::nullopt).empty());

  const auto beta = parse_window_list(three_windows(true), Json::object(), "beta");
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].at("window_id"), 2);
  EXPECT_EQ(parse_window_list(three_windows(true), Json::object(), "undefined").size(), 1u);
}

// Only the trailing run of digits counts. "w-1a2" gives 2 and "w-007" gives 7. Values up to the
// largest 64-bit unsigned number are kept, one more gives null, and an id without trailing digits
// gives null.
TEST(WindowList, WindowNumbersAreTheDigitsAtTheEnd) {
  struct Case {
    const char* id;
    Json number;
  };
  const Case cases[] = {
      {"w-42", 42},
      {"w-007", 7},
      {"w-18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"w-18446744073709551616", nullptr},
      {"undefined", nullptr},
      {"w-", nullptr},
      {"12", 12},
      {"w-1a2", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_id_number(c.id), c.number) << c.id;
  }
}

// A point maps to frame offset plus value times scale. With window frame {100, 50, 1.5}, (10, 10)
// gives 115 and 65. A window without its own "w-<id>" frame uses "screen", so (1, 1) with {10, 20,
// 2} gives 12 and 22. Halves round up (-2.5 to -2, 12.5 to 13). Text is trimmed and read as a
// decimal ("1e2" is 100, "0x10" is NaN). Null, an empty text and false read as 0, true as 1, and
// arrays or absent values as NaN.
TEST(WindowList, PointsLandThroughTheirFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::map<std::string, PictureFrame, std::less<>> frames;
    Json arguments;
    double x;
    double y;
  };
  const Case cases[] = {
      {"text between blanks, no frames", {}, {{"x", " 12.5 "}, {"y", 3}}, 13, 3},
      {"screen frame of scale 2", {{"screen", {0, 0, 2}}}, {{"x", 100}, {"y", 50}}, 200, 100},
      {"window without a frame uses the screen's",
       {{"screen", {10, 20, 2}}},
       {{"window_id", 7}, {"x", 1}, {"y", 1}},
       12,
       22},
      {"window frame",
       {{"screen", {0, 0, 2}}, {"w-7", {100, 50, 1.5}}},
       {{"window_id", 7}, {"x", 10}, {"y", 10}},
       115,
       65},
      {"window id written as text",
       {{"w-null", {5, 5, 1}}},
       {{"window_id", nullptr}, {"x", 0}, {"y", 0}},
       5,
       5},
      {"halves go up", {}, {{"x", -2.5}, {"y", 0.5}}, -2, 1},
      {"absent x", {}, {{"y", 1}}, nan, 1},
      {"null, booleans", {}, {{"x", nullptr}, {"y", true}}, 0, 1},
      {"empty text and unreadable text", {}, {{"x", ""}, {"y", "0x10"}}, 0, nan},
      {"arrays", {}, {{"x", Json::array()}, {"y", "1e2"}}, nan, 100},
  };
  for (const Case& c : cases) {
    DesktopHelper helper;
    helper.tables.picture_frames = c.frames;
    const auto [x, y] = resolve_point(helper, c.arguments);
    // NaN never equals itself, so an expected NaN is checked with isnan instead of EXPECT_EQ.
    for (auto [got, want] : {std::pair{x, c.x}, std::pair{y, c.y}}) {
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << c.name;
      } else {
        EXPECT_EQ(got, want) << c.name;
      }
    }
  }
}

// Requests below 1, above 1280, NaN or infinite fall back to 1280; other values are truncated, so
// 800.9 gives 800 and 1279.99 gives 1279.
TEST(Screenshots, RequestedSideTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::uint32_t> cases[] = {
      {0, 1280},    {nan, 1280},  {-3, 1280}, {0.5, 1280},  {inf, 1280},     {-inf, 1280},
      {800.9, 800}, {5000, 1280}, {1, 1},     {1280, 1280}, {1279.99, 1279},
  };
  for (auto [requested, side] : cases) {
    EXPECT_EQ(requested_shot_side(requested), side) << requested;
  }
}

// The display whose is_primary is truthy is picked (1 counts, 0 and false do not), non-object
// entries are skipped, and bounds stay optional. Data that is not an array finds nothing. The
// reply's data is always passed back unchanged.
TEST(Screenshots, PrimaryDisplayIsChosenByTruthiness) {
  struct Case {
    const char* name;
    Json data;
    bool found;
    std::optional<ScreenRect> bounds;
  };
  const Json bounds = {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
  const Case cases[] = {
      {"second of two",
       Json::array({{{"is_primary", false}, {"bounds", bounds}},
                    {{"is_primary", 1},
                     {"bounds", {{"x", 1920}, {"y", 0}, {"width", 800}, {"height", 600}}}}}),
       true, ScreenRect{1920, 0, 800, 600}},
      {"without bounds", Json::array({{{"is_primary", true}}}), true, std::nullopt},
      {"none primary", Json::array({"x", {{"is_primary", 0}}, {{"bounds", bounds}}}), false,
       std::nullopt},
      {"no array", Json{{"displays", Json::array()}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const DisplayAnswer answer = primary_display(reply_of({{"ok", true}, {"data", c.data}}));
    EXPECT_EQ(answer.found, c.found) << c.name;
    EXPECT_EQ(answer.bounds, c.bounds) << c.name;
    EXPECT_EQ(answer.reply.data, c.data) << c.name;
  }
}

// The scale is the area width over the picture width, and the offset is the area's origin. 2560
// over 1280 gives 2, and 1920 over 1280 gives 1.5 at x -1920. An unknown or zero size on either
// side gives no frame.
TEST(Screenshots, FrameOfAFittedPicture) {
  auto picture = [](std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
    // The picture's content is empty; shot_frame is given only its sizes here.
    return EnginePicture{.base64 = "", .mime_type = "image/png", .width = width, .height = height};
  };
  struct Case {
    const char* name;
    std::optional<ScreenRect> area;
    EnginePicture picture;
    std::optional<std::uint32_t> shot_width;
    std::optional<PictureFrame> frame;
  };
  const Case cases[] = {
      {"window that fits unchanged", ScreenRect{100, 50, 1000, 800}, picture(1000, 800), 1000,
       PictureFrame{100, 50, 1}},
      {"display shrunk by half", ScreenRect{0, 0, 2560, 1440}, picture(1280, 720), 2560,
       PictureFrame{0, 0, 2}},
      {"area of a second display", ScreenRect{-1920, 0, 1920, 1080}, picture(1280, 720), 1920,
       PictureFrame{-1920, 0, 1.5}},
      // Without an area the picture's own size stands in for it: never a frame of scale 0.
      {"no area: the shot's own width", std::nullopt, picture(1280, 720), 2560,
       PictureFrame{0, 0, 2}},
      {"no area, shot size unknown", std::nullopt, picture(1280, 720), std::nullopt, std::nullopt},
      {"no area, shot width 0", std::nullopt, picture(1280, 720), 0u, std::nullopt},
      {"picture width unknown", ScreenRect{0, 0, 10, 10}, picture(std::nullopt, 5), 10,
       std::nullopt},
      {"picture height 0", ScreenRect{0, 0, 10, 10}, picture(5, 0), 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shot_frame(c.area, c.picture, c.shot_width), c.frame) << c.name;
  }
}

}  // namespace
}  // namespace nrv::desktop_detail
