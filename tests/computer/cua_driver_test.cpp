// The driver engine's rules without processes: the version, the socket name, the arguments a
// call sends and how a client's answer becomes an outcome.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/cua_driver_rules.hpp"
#include "engine_printers.hpp"
#include "nrv/computer/cua_driver.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using namespace cua_driver_detail;

// The version is the first whitespace-separated piece whose first three dot parts are all filled:
// "1..2.3" is skipped for its empty part, parts past the third are dropped, and trailing text
// after the third number such as "-beta" goes too.
TEST(CuaDriverVersion, FirstPieceWithThreeFilledParts) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"cua-driver 0.37.2 (build 77)", "0.37.2"},
      {"1..2.3 foo 4.5.6", "4.5.6"},
      {"v1.2", std::nullopt},
      {"1.2.3.4", "1.2.3"},
      {"version: 10.0.1-beta\n", "10.0.1"},
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_driver_version(c.output), c.version) << c.output;
  }
}

TEST(CuaDriverSocket, NameHoldsProcessIdAndNanoseconds) {
  // The prefix is followed by the process id and the number given, joined by dashes.
  EXPECT_EQ(socket_name(4242, 1765700000123456789), "norvessa-cua-4242-1765700000123456789");
}

// Each case sets max_dimension, or leaves it out when null, and checks what is sent with a scale
// of 2.0, which does not touch this key.
TEST(CuaDriverArguments, MaxDimensionIsLimitedAndWrittenAsInteger) {
  struct Case {
    Json given;  // null: no key
    std::string sent;
  };
  // Integers from 1 to 1280 pass; larger ones become 1280 and 0 becomes 1; negative numbers,
  // floats even when whole, strings and a missing key all become 1280.
  const Case cases[] = {
      {5000, "1280"}, {0, "1"},       {640.5, "1280"}, {nullptr, "1280"},
      {800, "800"},   {-3, "1280"},   {"800", "1280"}, {1280, "1280"},
      {1, "1"},       {1281, "1280"}, {640.0, "1280"},
  };
  for (const auto& c : cases) {
    Json arguments = Json::object();
    if (!c.given.is_null()) {
      arguments["max_dimension"] = c.given;
    }
    Json sent = prepare_arguments("get_window_state", arguments, 2.0);
    EXPECT_EQ(sent["max_dimension"].dump(), c.sent) << c.given.dump();
    // Whatever was given, the value sent is an integer.
    EXPECT_TRUE(sent["max_dimension"].is_number_integer()) << c.given.dump();
  }
}

TEST(CuaDriverArguments, CoordinatesFollowTheScreenshotScale) {
  struct Case {
    std::string tool;
    Json arguments;
    double scale;
    std::string sent;
  };
  // With no element or window named, x and y of click, scroll and type_text are multiplied by the
  // scale and rounded, halves away from zero: 1 × 2.5 = 2.5 gives 3.0, -2.5 gives -3.0, and 101 ×
  // 1.25 = 126.25 gives 126.0. A product that overflows to infinity is written as null.
  const Case cases[] = {
      {"click", {{"x", 100}, {"y", 50}}, 2.0, R"({"x":200.0,"y":100.0})"},
      {"scroll", {{"x", 100}, {"y", 50}, {"dy", 3}}, 2.0, R"({"dy":3,"x":200.0,"y":100.0})"},
      {"type_text", {{"x", 10}, {"text", "a"}}, 2.0, R"({"text":"a","x":20.0})"},
      // A window or element names the target: its coordinates are not the screenshot's.
      {"click",
       {{"x", 100}, {"y", 50}, {"element_token", "s0000000a:1"}},
       2.0,
       R"({"element_token":"s0000000a:1","x":100,"y":50})"},
      {"click",
       {{"x", 100}, {"y", 50}, {"window_id", 7}},
       2.0,
       R"({"window_id":7,"x":100,"y":50})"},
      // No shrink: integers stay integers.
      {"click", {{"x", 100}, {"y", 50}}, 1.0, R"({"x":100,"y":50})"},
      // Other tools and other kinds of values are left alone.
      {"press_key", {{"x", 100}}, 2.0, R"({"x":100})"},
      {"click", {{"x", "100"}, {"y", nullptr}}, 2.0, R"({"x":"100","y":null})"},
      // Rounded to the nearest whole number, halves away from zero.
      {"click", {{"x", 1}, {"y", -1}}, 2.5, R"({"x":3.0,"y":-3.0})"},
      {"click", {{"x", 101}}, 1.25, R"({"x":126.0})"},
      {"click", {{"x", 1e308}}, 10.0, R"({"x":null})"},
  };
  for (const auto& c : cases) {
    // write_json gives compact JSON with sorted keys, the form a call sends.
    EXPECT_EQ(write_json(prepare_arguments(c.tool, c.arguments, c.scale)), c.sent)
        << c.tool << " " << c.arguments.dump();
  }
}

// Only a zero exit code counts as success; the code itself is not kept.
DriverCallOutput exited(int code, std::string out, std::string err = {}) {
  return DriverCallOutput{std::move(out), std::move(err), code == 0};
}

TEST(CuaDriverAnswer, ErrorRules) {
  struct Case {
    std::string name;
    DriverCallOutput output;
    bool is_error;
  };
  // An error is a non-zero exit, an isError of true, or an effect of "failed" or "refused";
  // is_error is read only when isError is absent, only the JSON true counts, and an answer that is
  // not an object is never flagged.
  const Case cases[] = {
      {"plain success", exited(0, R"({"ok":true})"), false},
      {"isError true", exited(0, R"({"isError":true})"), true},
      {"isError false, effect failed", exited(0, R"({"isError":false,"effect":"failed"})"), true},
      {"effect refused", exited(0, R"({"effect":"refused"})"), true},
      {"effect done", exited(0, R"({"effect":"done"})"), false},
      {"isError false decides over is_error true",
       exited(0, R"({"isError":false,"is_error":true})"), false},
      {"is_error true alone", exited(0, R"({"is_error":true})"), true},
      {"a flag that is not the JSON true", exited(0, R"({"isError":"true"})"), false},
      {"an answer that is no object", exited(0, R"([{"isError":true}])"), false},
      {"exit code 3", exited(3, R"({"ok":true})"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_from_output(c.output).is_error, c.is_error) << c.name;
  }
}

TEST(CuaDriverAnswer, FailedClientSaysWhyInItsFirstTwoThousandCharacters) {
  struct Case {
    std::string name;
    DriverCallOutput output;
    std::string text;
  };
  // 1999 letters, then a two-byte character, then more: a cut at 2000 characters keeps that
  // character whole, so 2001 bytes remain.
  const std::string long_text = std::string(1999, 'x') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {"standard error first", exited(1, "out", "  err \n"), "err"},
      {"standard output when error is blank", exited(3, "\n  only output  \n", " \t"),
       "only output"},
      {"neither", exited(2, " ", ""), std::string(kCuaDriverNoAnswer)},
      {"cut by characters", exited(3, " " + long_text + " "), std::string(1999, 'x') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EngineOutcome outcome = outcome_from_output(c.output);
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_TRUE(outcome.is_error) << c.name;
    EXPECT_FALSE(outcome.structured) << c.name;
    EXPECT_FALSE(outcome.image) << c.name;
  }
}

TEST(CuaDriverAnswer, PlainTextIsTheTextWithNoStructuredValue) {
  EngineOutcome outcome = outcome_from_output(exited(0, "  clicked the button \n"));
  // Output that is not JSON is trimmed and kept as text, with no structured value.
  EXPECT_EQ(outcome, (EngineOutcome{"clicked the button", std::nullopt, std::nullopt, false}));
}

TEST(CuaDriverAnswer, JsonIsShownIndentedWithSortedKeys) {
  // Keys are sorted and indented by two spaces, while an empty object or array stays on one line.
  EngineOutcome outcome = outcome_from_output(exited(0, R"({"b":[1],"a":{},"c":[]})"));
  EXPECT_EQ(outcome.text, "{\n  \"a\": {},\n  \"b\": [\n    1\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(outcome.structured, Json::parse(R"({"a":{},"b":[1],"c":[]})"));
}

TEST(CuaDriverAnswer, FirstPictureIsTakenOutOfTheAnswer) {
  EngineOutcome outcome = outcome_from_output(exited(
      0,
      R"({"shot_b64":"QUJD","shot_width":1920,"shot_height":1080,"zlater_b64":"WFla","a_b64":5})"));
  // The first string-valued key ending in "_b64" becomes the picture; "a_b64" is skipped for
  // holding a number, and the picture's sizes come from the keys sharing its first word.
  ASSERT_TRUE(outcome.image);
  EXPECT_EQ(*outcome.image, (EnginePicture{"QUJD", "image/png", 1920, 1080}));
  EXPECT_EQ(outcome.text.find("QUJD"), std::string::npos);
  EXPECT_NE(outcome.text.find("\"shot_width\": 1920"), std::string::npos);
  EXPECT_NE(outcome.text.find("\"shot_height\": 1080"), std::string::npos);
  // Only one picture; the others, and a non-text "_b64", stay in the answer.
  EXPECT_EQ(outcome.structured,
            Json::parse(R"({"a_b64":5,"shot_height":1080,"shot_width":1920,"zlater_b64":"WFla"})"));
}

TEST(CuaDriverAnswer, PictureMediaTypeAndSizesAreReadUnderTheKeysFirstWord) {
  struct Case {
    std::string answer;
    EnginePicture picture;
  };
  // The media type is read only when it is a string, else image/png; a size is kept only when it
  // is a whole number that fits in 32 unsigned bits, so -1, 4294967296 and 2.0 are dropped while
  // 4294967295 stays.
  const Case cases[] = {
      {R"({"screen_png_b64":"QQ==","screen_mime_type":"image/jpeg","screen_width":3})",
       {"QQ==", "image/jpeg", 3, std::nullopt}},
      {R"({"p_b64":"QQ==","p_mime_type":7,"p_width":-1,"p_height":4294967296})",
       {"QQ==", "image/png", std::nullopt, std::nullopt}},
      {R"({"p_b64":"QQ==","p_width":4294967295,"p_height":2.0})",
       {"QQ==", "image/png", 4294967295U, std::nullopt}},
  };
  for (const auto& c : cases) {
    EngineOutcome outcome = outcome_from_output(exited(0, c.answer));
    ASSERT_TRUE(outcome.image) << c.answer;
    EXPECT_EQ(*outcome.image, c.picture) << c.answer;
  }
}

TEST(CuaDriverAnswer, OnlyKnownLargeScreenshotsAreShrunk) {
  struct Case {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool shrunk;
  };
  // A screenshot is shrunk when a known side exceeds 1280; an unknown side never counts, so 5000
  // with no width stays.
  const Case cases[] = {
      {2560, 1440, true}, {1280, 1280, false},         {1281, std::nullopt, true},
      {800, 1300, true},  {std::nullopt, 5000, false}, {1280, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_shrinking(EnginePicture{"", "image/png", c.width, c.height}), c.shrunk);
  }
}

TEST(CuaDriverAnswer, ShrinkingFailsQuietlyOnWhatIsNoPicture) {
  // Neither string yields a picture; the call returns an empty value instead of failing.
  EXPECT_FALSE(shrink_desktop_screenshot("not base64!"));
  EXPECT_FALSE(shrink_desktop_screenshot("QUJD"));
}

TEST(CuaDriverReadiness, DecisionsAroundEachProbe) {
  struct Before {
    bool stopped;
    bool ended;
    Readiness next;
  };
  // Before a probe, a stop decides over a server that ended; only a live server with no stop is
  // probed.
  for (const Before c :
       {Before{false, false, Readiness::Probe}, Before{false, true, Readiness::ServerEnded},
        Before{true, false, Readiness::GiveUp}, Before{true, true, Readiness::GiveUp}}) {
    EXPECT_EQ(before_probe(c.stopped, c.ended), c.next) << c.stopped << c.ended;
  }

  using Clock = std::chrono::steady_clock;
  // Any fixed point serves as the deadline; the cases are placed around it.
  const Clock::time_point deadline{std::chrono::seconds(20)};
  struct After {
    bool answered;
    Clock::time_point now;
    Readiness next;
  };
  // An unanswered probe retries up to the deadline itself and gives up only once the time is past
  // it.
  const After cases[] = {
      {true, deadline - std::chrono::seconds(1), Readiness::Ready},
      // A probe that answers after the deadline still counts: it began before it.
      {true, deadline + std::chrono::seconds(5), Readiness::Ready},
      {false, deadline - std::chrono::seconds(1), Readiness::Retry},
      {false, deadline, Readiness::Retry},
      {false, deadline + std::chrono::milliseconds(1), Readiness::GiveUp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_probe(c.answered, c.now, deadline), c.next)
        << c.answered << " " << (c.now - deadline).count();
  }
}

// The socket folder is the only fence around a server that acts without asking.
TEST(CuaDriverSocketFolder, PrivateFolderUnderTheRuntimeFolder) {
  test::TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  // The folder is made under XDG_RUNTIME_DIR with mode 0700.
  auto folder = cua_driver_socket_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "ai.norvessa.desktop.cua");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // Made once, found again.
  EXPECT_EQ(cua_driver_socket_folder(), folder);
}

TEST(CuaDriverSocketFolder, RefusesFoldersOthersCanEnterAndLinks) {
  test::TempDir dir;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const auto folder = dir / "ai.norvessa.desktop.cua";
  // A folder others may enter is refused, and so is a link even when its target is private.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(cua_driver_socket_folder());

  std::filesystem::remove(folder);
  std::filesystem::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
  EXPECT_FALSE(cua_driver_socket_folder());
}

TEST(CuaDriverSocketFolder, WithoutRuntimeFolderAPrivateTemporaryOne) {
  test::TempDir dir;
  // With no runtime folder the socket folder goes under TMPDIR, its name ending in the effective
  // user id.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv temp("TMPDIR", dir.path().c_str());
  auto folder = cua_driver_socket_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / ("ai.norvessa.desktop.cua-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace nrv
