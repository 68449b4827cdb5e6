// The desktop helper program on desktops of the tests' own: a bare Xvfb (no window manager: the
// windows are the root's titled children) and one managed by openbox (the EWMH lists are the
// truth), each with its session and accessibility buses, read through the helper's commands as
// the engine runs them.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr const char* kTitle = "Helper Test Window";

struct Pixels {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgb;

  // Requires x < width and y < height, since nothing here checks them. The byte offset is (y *
  // width + x) * 3; in a 480-wide picture, pixel (2, 357) starts at (357 * 480 + 2) * 3 = 514086.
  std::array<int, 3> at(unsigned x, unsigned y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Uses libpng's simplified API in three steps: begin reads the header, which gives width and
// height; format is then set; finish decodes into a buffer the caller supplies. Either step
// failing gives nullopt rather than a partial picture.
std::optional<Pixels> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return std::nullopt;
  }
  // This must come before PNG_IMAGE_SIZE on the next line. The buffer is then sized for three
  // bytes a pixel, and the finish step converts palette, grey or alpha files into plain RGB.
  image.format = PNG_FORMAT_RGB;
  Pixels pixels{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 asks for tightly packed rows, which is the layout that Pixels::at assumes. A
  // failed finish is followed by png_image_free so libpng's state in image.opaque is released
  // before giving up.
  if (!png_image_finish_read(&image, nullptr, pixels.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

// The test window's background colour (its own style sheet).
bool is_window_green(const std::array<int, 3>& pixel) {
  // All three channels must match exactly, with no tolerance. Any scaling, blending or colour
  // conversion in a picture makes the check fail.
  return pixel[0] == 0x20 && pixel[1] == 0xa0 && pixel[2] == 0x40;
}

// Every node of a snapshot tree, depth first.
void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

// Returns copies in the walk's order. Callers' .at(0) therefore means the first match met, and
// .back() means the last one met.
std::vector<Json> nodes_named(const Json& tree, const std::string& name) {
  std::vector<Json> out;
  each_node(tree, [&](const Json& node) {
    if (node.value("name", "") == name) {
      out.push_back(node);
    }
  });
  return out;
}

bool has_state(const Json& node, const std::string& state) {
  // at() throws if "states" is missing, so this is only for nodes that carry the key. The state is
  // compared as a JSON string value.
  const Json& states = node.at("states");
  return std::find(states.begin(), states.end(), Json(state)) != states.end();
}

// Base of both suites: each subclass keeps one static PrivateDesktop for its whole suite and hands
// it out through desktop(). SetUp checks it before every test, so a desktop that failed to come up
// fails each test with its reason instead of being used.
class DesktopFixture : public ::testing::Test {
 protected:
  // The two suites' desktops differ only in whether a window manager runs.
  static std::unique_ptr<PrivateDesktop> make(bool window_manager) {
    auto desktop =
        std::make_unique<PrivateDesktop>(PrivateDesktop::Options{.window_manager = window_manager});
    return desktop;
  }

  void SetUp() override { ASSERT_TRUE(desktop().ready()) << desktop().failure(); }

  virtual PrivateDesktop& desktop() = 0;

  // A GTK test window, with its list-windows entry once it shows.
  std::pair<std::unique_ptr<Program>, Json> open_window(const std::string& title,
                                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{NRV_DESKTOP_TEST_WINDOW, "--title", title};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto program = desktop().start(arguments);
    auto window = desktop().wait_for_window(title);
    EXPECT_TRUE(window.has_value()) << "the window \"" << title << "\" never showed";
    return {std::move(program), window.value_or(Json(nullptr))};
  }

  // Records a failure unless the envelope has ok:true. It then returns "data", or null when the
  // envelope lacks it, so callers get null rather than an exception here.
  Json ok_data(const std::vector<std::string>& args) {
    const HelperRun run = desktop().helper(args);
    EXPECT_EQ(run.envelope.value("ok", false), true) << run.stdout_text;
    return run.envelope.value("data", Json(nullptr));
  }
};

// One desktop without a window manager, started once for the suite and shared by its tests. Its
// runtime folder, where the ref store lives, is shared across tests as well.
class BareDesktopTest : public DesktopFixture {
 protected:
  static void SetUpTestSuite() { desktop_ = make(false); }
  static void TearDownTestSuite() { desktop_.reset(); }
  PrivateDesktop& desktop() override { return *desktop_; }
  static std::unique_ptr<PrivateDesktop> desktop_;
};
// Null until SetUpTestSuite makes the desktop, and reset again by TearDownTestSuite.
std::unique_ptr<PrivateDesktop> BareDesktopTest::desktop_;

class ManagedDesktopTest : public DesktopFixture {
 protected:
  static void SetUpTestSuite() {
    desktop_ = make(true);
    // A desktop entry for the test window: its name is the app's name wherever one is given.
    const auto applications = desktop_->home() / "data" / "applications";
    std::filesystem::create_directories(applications);
    write_file(applications / "nrv-helper-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Helper Probe\nExec=true\n"
               "StartupWMClass=Nrv_desktop_test_window\n");
  }
  static void TearDownTestSuite() { desktop_.reset(); }
  PrivateDesktop& desktop() override { return *desktop_; }
  static std::unique_ptr<PrivateDesktop> desktop_;
};
std::unique_ptr<PrivateDesktop> ManagedDesktopTest::desktop_;

TEST_F(BareDesktopTest, ListsTheWindowWithItsProcessTitleBoundsAndFocus) {
  auto [program, window] = open_window(kTitle);
  ASSERT_TRUE(window.is_object());
  EXPECT_TRUE(window.at("id").get<std::string>().starts_with("w-"));
  EXPECT_EQ(window.at("pid"), program->pid());
  EXPECT_EQ(window.at("visible"), true);
  // The test window is expected at (40, 60) with 480x360 content. The screenshot test relies on
  // the same numbers to find its pixels on the screen.
  EXPECT_EQ(window.at("bounds"), (Json{{"x", 40}, {"y", 60}, {"width", 480}, {"height", 360}}));
  // Focus may arrive after the window is listed, so list-windows is polled until the first entry
  // reports it.
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    const Json windows = ok_data({"list-windows", "--timeout-ms", "10000"});
    return windows.is_array() && !windows.empty() && windows[0].value("is_focused", false);
  })) << "the only window never had the focus";

  // One name for the app everywhere: here the window's class, as no desktop entry names it.
  const std::string app = window.at("app_name");
  EXPECT_EQ(app, "Nrv_desktop_test_window");
  const Json apps = ok_data({"list-apps"});
  ASSERT_EQ(apps.at("apps").size(), 1U) << apps;
  EXPECT_EQ(apps.at("apps")[0], (Json{{"name", app},
                                      {"pid", program->pid()},
                                      {"presentation", "regular"},
                                      {"bundle_id", nullptr}}));
  // The --app match ignores case, so the class in capitals still finds the one window. An unknown
  // app gives an empty array, not an error.
  EXPECT_EQ(ok_data({"list-windows", "--app", "NRV_DESKTOP_TEST_WINDOW"}).size(), 1U);
  EXPECT_EQ(ok_data({"list-windows", "--app", "Something Else"}), Json::array());
}

TEST_F(BareDesktopTest, ListsTheDisplayOfTheScreen) {
  // Without extra monitors, the whole Xvfb screen is one display with id 0, covering 1280x800.
  EXPECT_EQ(
      ok_data({"list-displays"}),
      (Json::array({Json{{"id", 0},
                         {"name", "screen"},
                         {"is_primary", true},
                         {"bounds", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}}}})));
}

TEST_F(BareDesktopTest, ExactlyOneDisplayIsPrimaryAndComesFirst) {
  Json displays;
  {
    // Two monitors side by side, neither named primary: the first is taken as the primary.
    VirtualMonitors monitors(desktop().display(),
                             {{"LEFT", 0, 0, 640, 800}, {"RIGHT", 640, 0, 640, 800}});
    ASSERT_TRUE(monitors.made());
    displays = ok_data({"list-displays"});
  }
  ASSERT_TRUE(displays.is_array());
  EXPECT_EQ(std::count_if(displays.begin(), displays.end(),
                          [](const Json& d) { return d.at("is_primary") == true; }),
            1)
      << displays;
  // Neither monitor is marked primary, so the first one, LEFT, must be reported primary and come
  // first.
  EXPECT_EQ(displays.at(0).at("is_primary"), true);
  EXPECT_EQ(displays.at(0).at("name"), "LEFT");
  std::vector<std::string> names;
  for (const auto& display : displays) {
    names.push_back(display.at("name"));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "RIGHT"), names.end()) << displays;
  EXPECT_EQ(ok_data({"list-displays"}).size(), 1U) << "the monitors were taken away again";
}

TEST_F(BareDesktopTest, PicturesShowTheWindowAtItsListedBounds) {
  auto [program, window] = open_window(kTitle);
  ASSERT_TRUE(window.is_object());
  TempDir shots;
  const auto window_shot = shots / "window.png";
  const Json data = ok_data({"screenshot", "--window-id", window.at("id"), window_shot.string()});
  EXPECT_EQ(data.at("bounds"), window.at("bounds"));
  const auto window_pixels = read_png(window_shot);
  ASSERT_TRUE(window_pixels.has_value());
  EXPECT_EQ(window_pixels->width, 480U);
  EXPECT_EQ(window_pixels->height, 360U);
  // (2, 357) is near the bottom-left corner of the 480x360 picture, so it must be window
  // background rather than a widget.
  EXPECT_TRUE(is_window_green(window_pixels->at(2, 357)));

  const auto screen_shot = shots / "screen.png";
  ok_data({"screenshot", "--screen", "0", screen_shot.string()});
  const auto screen_pixels = read_png(screen_shot);
  ASSERT_TRUE(screen_pixels.has_value());
  EXPECT_EQ(screen_pixels->width, 1280U);
  EXPECT_EQ(screen_pixels->height, 800U);
  // The same window pixel on the whole screen is offset by the window's origin: (40 + 2, 60 + 357)
  // = (42, 417). (1000, 700) lies past the window's right edge at 520 and its bottom edge at 420.
  EXPECT_TRUE(is_window_green(screen_pixels->at(40 + 2, 60 + 357)));
  EXPECT_FALSE(is_window_green(screen_pixels->at(1000, 700))) << "outside the window";
}

// A window far larger than any screen (as large as an X window may nearly be): its picture is
// refused at once with the reason, not left to run out of time, and nothing is left in the folder.
TEST_F(BareDesktopTest, AWindowTooLargeToPictureIsRefusedAtOnceAndLeavesNoFile) {
  auto program =
      desktop().start({NRV_UNRULY_APP, "--title", "Vast Window", "--size", "29998x29995"});
  const auto window = desktop().wait_for_window("Vast Window");
  // If the window never shows, the output of the desktop's programs is printed to help find out
  // why.
  ASSERT_TRUE(window.has_value()) << read_file(desktop().home() / "programs.out");
  // Confirms the window really got the requested width, so the refusal below is about size and not
  // about a smaller window.
  ASSERT_EQ(window->at("bounds").at("width"), 29998) << *window;
  TempDir shots;
  const HelperRun run = desktop().helper(
      {"screenshot", "--window-id", window->at("id"), (shots / "vast.png").string()});
  ASSERT_TRUE(run.envelope.is_object()) << run.stdout_text;
  EXPECT_EQ(run.envelope.value("ok", true), false);
  EXPECT_EQ(run.envelope.value("/error/code"_json_pointer, ""), "SCREENSHOT_FAILED")
      << run.stdout_text;
  EXPECT_NE(run.envelope.value("/error/message"_json_pointer, "").find("29998x29995"),
            std::string::npos)
      << run.stdout_text;
  EXPECT_EQ(run.exit_code, 1);
  // The folder must stay empty: a refused picture leaves no partial or empty file behind.
  EXPECT_TRUE(std::filesystem::is_empty(shots.path()));
}

TEST_F(BareDesktopTest, RefusesBadArgumentsAndPathsWithOneErrorEnvelope) {
  TempDir shots;
  const auto foreign = shots / "foreign";
  std::filesystem::create_directories(foreign);
  // A folder of another user: as root, one given away; otherwise the root folder.
  const std::string foreign_file = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0
                                       ? (foreign / "x.png").string()
                                       : "/x.png";
  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  // Each case pairs one argument list with the error code its envelope must carry. Examples:
  // "focused" without "=true" is malformed; screen 7 does not exist beside display 0; a missing
  // parent folder and a relative path are both refused.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "UNKNOWN_COMMAND"},
      {{"snapshot"}, "INVALID_ARGS"},
      {{"snapshot", "--window-id", "banana"}, "INVALID_ARGS"},
      {{"snapshot", "--window-id", "w-12345"}, "WINDOW_NOT_FOUND"},
      {{"find", "--window-id", "w-12345", "--state", "focused"}, "INVALID_ARGS"},
      {{"screenshot", "--screen", "7", (shots / "a.png").string()}, "DISPLAY_NOT_FOUND"},
      {{"screenshot", "--screen", "0", (shots / "missing" / "a.png").string()}, "INVALID_PATH"},
      {{"screenshot", "--screen", "0", "relative.png"}, "INVALID_PATH"},
      {{"screenshot", "--screen", "0", foreign_file}, "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const HelperRun run = desktop().helper(c.args);
    ASSERT_TRUE(run.envelope.is_object()) << "standard output: " << run.stdout_text;
    EXPECT_EQ(run.envelope.at("ok"), false);
    EXPECT_EQ(run.envelope.at("error").at("code"), c.code);
    EXPECT_FALSE(run.envelope.at("error").at("message").get<std::string>().empty());
    // Exactly one newline: standard output holds the single-line envelope and nothing printed
    // besides it.
    EXPECT_EQ(std::count(run.stdout_text.begin(), run.stdout_text.end(), '\n'), 1)
        << "one envelope and nothing else";
  }
  // a.png is the path of the DISPLAY_NOT_FOUND case, and no refusal may create it.
  EXPECT_FALSE(std::filesystem::exists(shots / "a.png"));
}

TEST_F(BareDesktopTest, PermissionsSayWhatIsMissing) {
  const HelperRun granted = desktop().helper({"permissions"});
  EXPECT_EQ(granted.envelope.at("data").at("accessibility").at("state"), "granted");

  // The third argument lists variables taken out of the helper's environment. Even with DISPLAY
  // gone, permissions answers ok:true and reports the denial inside data.
  const HelperRun no_display = desktop().helper({"permissions"}, {}, {"DISPLAY"});
  EXPECT_EQ(no_display.envelope.at("ok"), true);
  EXPECT_EQ(no_display.envelope.at("data").at("accessibility").at("state"), "denied");
  EXPECT_NE(no_display.envelope.at("data")
                .at("accessibility")
                .at("message")
                .get<std::string>()
                .find("X11"),
            std::string::npos);

  // A Wayland session shows its own windows to no X client: with no X window to see, computer
  // control is not granted; once an X window shows (through XWayland), it is.
  const HelperRun wayland_empty =
      desktop().helper({"permissions"}, {{"XDG_SESSION_TYPE", "wayland"}});
  EXPECT_EQ(wayland_empty.envelope.at("data").at("accessibility").at("state"), "denied");
  EXPECT_NE(wayland_empty.stdout_text.find("Wayland"), std::string::npos);
  {
    // The window exists only inside this block, and the granted answer is checked while it is
    // there.
    auto [program, window] = open_window(kTitle);
    const HelperRun wayland_x_window =
        desktop().helper({"permissions"}, {{"XDG_SESSION_TYPE", "wayland"}});
    EXPECT_EQ(wayland_x_window.envelope.at("data").at("accessibility").at("state"), "granted");
  }

  // The bus address points at a path that does not exist, so the accessibility bus cannot be
  // reached.
  const HelperRun no_bus =
      desktop().helper({"permissions"}, {{"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(no_bus.envelope.at("data").at("accessibility").at("state"), "denied")
      << no_bus.stdout_text;
}

TEST_F(BareDesktopTest, SnapshotReportsRolesStatesAndRefs) {
  auto [program, window] = open_window(kTitle);
  ASSERT_TRUE(window.is_object());
  const std::string id = window.at("id");
  const HelperRun run = desktop().helper({"snapshot", "--window-id", id, "--session", "norvessa"});
  const Json data = run.envelope.value("data", Json(nullptr));
  ASSERT_TRUE(data.is_object()) << run.stdout_text;
  EXPECT_EQ(data.at("app"), window.at("app_name"));
  EXPECT_EQ(data.at("window").at("title"), kTitle);
  EXPECT_EQ(data.at("truncated"), false);
  const Json& tree = data.at("tree");

  struct Expected {
    std::string name;
    std::string role;
  };
  // Each name must occur exactly once with its role, each carries a ref, and only "Unavailable"
  // may carry the disabled state.
  for (const auto& [name, role] : std::vector<Expected>{{"Press me", "button"},
                                                        {"Your name", "textbox"},
                                                        {"Password", "password"},
                                                        {"Remember me", "checkbox"},
                                                        {"Unavailable", "button"}}) {
    SCOPED_TRACE(name);
    std::vector<Json> found;
    for (const auto& node : nodes_named(tree, name)) {
      if (node.at("role") == role) {
        found.push_back(node);
      }
    }
    ASSERT_EQ(found.size(), 1U) << tree.dump(1);
    EXPECT_FALSE(found[0].value("ref_id", "").empty());
    EXPECT_EQ(has_state(found[0], "disabled"), name == "Unavailable");
  }
  EXPECT_EQ(nodes_named(tree, "Your name").back().at("value"), "Ada");
  // The engine writes a value whenever the key is there, null included: nodes without one carry
  // no key, or every line of its rendered tree would end in ": null".
  EXPECT_FALSE(nodes_named(tree, "Press me").at(0).contains("value"));
  EXPECT_FALSE(tree.contains("value"));
  // hunter2 is the password field's text in the test window. It must not appear anywhere in the
  // helper's output.
  EXPECT_EQ(run.stdout_text.find("hunter2"), std::string::npos) << "a password is never read";
  // No AT-SPI role name leaks, nor does any node stay without its mapped role.
  each_node(tree, [&](const Json& node) {
    const std::string role = node.at("role");
    EXPECT_EQ(role.find(' '), std::string::npos) << role;
  });

  // The refs are kept for the session, privately, and a second read gives the same elements the
  // same refs.
  const auto store =
      desktop().home() / "runtime" / "norvessa-agent-desktop" / "refs-norvessa.lines";
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  // Only the owner may read or write the ref store, and the mode bits must be exactly 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // A second read in the same session must reuse the first read's ref for the same button.
  const Json again = ok_data({"snapshot", "--window-id", id, "--session", "norvessa"});
  EXPECT_EQ(nodes_named(again.at("tree"), "Press me").at(0).at("ref_id"),
            nodes_named(tree, "Press me").at(0).at("ref_id"));
  // Buttons and check boxes are read with their actions, and nothing was asked of an element
  // that its toolkit refuses with a critical warning.
  EXPECT_EQ(nodes_named(tree, "Press me").at(0).at("available_actions"), Json::array({"click"}));
  EXPECT_TRUE(program->running()) << "the window's app ended on a critical warning";
}

TEST_F(BareDesktopTest, FindGivesTheFocusedEntryWithItsRef) {
  auto [program, window] = open_window(kTitle);
  ASSERT_TRUE(window.is_object());
  const std::string id = window.at("id");
  // The snapshot comes first, so the entry already has a ref in this session, and find must return
  // that same ref.
  const Json snapshot = ok_data({"snapshot", "--window-id", id, "--session", "norvessa"});
  const Json found = ok_data({"find", "--window-id", id, "--state", "focused=true", "--limit", "2",
                              "--timeout-ms", "10000", "--session", "norvessa"});
  EXPECT_EQ(found.at("truncated"), false);
  ASSERT_EQ(found.at("matches").size(), 1U) << found;
  const Json& match = found.at("matches")[0];
  EXPECT_EQ(match.at("role"), "textbox");
  EXPECT_EQ(match.at("name"), "Your name");
  EXPECT_EQ(match.at("type"), "text");
  EXPECT_TRUE(has_state(match, "focused"));
  EXPECT_EQ(match.at("ref_id"), nodes_named(snapshot.at("tree"), "Your name").back().at("ref_id"));
  for (const auto* key : {"x", "y", "width", "height"}) {
    EXPECT_TRUE(match.at("bounds").at(key).is_number()) << key;
  }
}

TEST_F(BareDesktopTest, AWindowWithoutATreeReadsAsTheWindowAlone) {
  // An app that announces nothing on the accessibility bus.
  auto program = desktop().start({NRV_DESKTOP_TEST_WINDOW, "--title", "Silent Window"},
                                 {{"NO_AT_BRIDGE", "1"}});
  const auto window = desktop().wait_for_window("Silent Window");
  ASSERT_TRUE(window.has_value()) << "the window never showed";
  const std::string id = window->at("id");
  const Json data = ok_data({"snapshot", "--window-id", id, "--session", "norvessa"});
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data.at("tree").at("role"), "window");
  EXPECT_EQ(data.at("tree").at("name"), "Silent Window");
  EXPECT_EQ(data.at("tree").at("children"), Json::array());
  EXPECT_FALSE(data.at("tree_unavailable").get<std::string>().empty());
  // Its focus cannot be known: find says so rather than finding nothing.
  const HelperRun found = desktop().helper(
      {"find", "--window-id", id, "--state", "focused=true", "--session", "norvessa"});
  EXPECT_EQ(found.envelope.value("/error/code"_json_pointer, ""), "ELEMENT_TREE_UNAVAILABLE")
      << found.stdout_text;
}

TEST_F(BareDesktopTest, AHugeTreeSpendsItsWholeLimitAndAnswersWithTheTruncationMark) {
  auto [program, window] = open_window("Huge Tree", {"--many", "3000"});
  ASSERT_TRUE(window.is_object());
  const std::string id = window.at("id");
  // The first run uses the default limit of 2000 nodes and the second uses --max-nodes 50.
  for (const auto& [limit, expected_most] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{}, 2000}, {{"--max-nodes", "50"}, 50}}) {
    std::vector<std::string> args{"snapshot", "--window-id", id, "--session", "norvessa"};
    args.insert(args.end(), limit.begin(), limit.end());
    const Json data = ok_data(args);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data.at("truncated"), true);
    // The whole budget is spent, not half of it: each element counts once.
    EXPECT_LE(data.at("node_count").get<int>(), expected_most);
    // At least nine tenths of the limit must be used. For 2000 that means 1800 to 2000 nodes, and
    // for 50 it means 45 to 50, since integer division gives 45.
    EXPECT_GE(data.at("node_count").get<int>(), expected_most * 9 / 10);
    // Refs are capped at 400 whatever the node limit is.
    EXPECT_LE(data.at("ref_count").get<int>(), 400);
  }
}

TEST_F(BareDesktopTest, ClosedMenusLeaveTheRefsToWhatShows) {
  // The window is opened with 600 menus. Their headers such as "Menu 0" and "Menu 9" must keep
  // refs, while their closed items such as "Entry 0.0" must be absent.
  auto [program, window] = open_window("Menus Window", {"--menus", "600"});
  ASSERT_TRUE(window.is_object());
  const Json data = ok_data({"snapshot", "--window-id", window.at("id"), "--session", "norvessa"});
  ASSERT_TRUE(data.is_object());
  const Json& tree = data.at("tree");
  for (const auto* name : {"Press me", "Your name", "Remember me", "Menu 0", "Menu 9"}) {
    const auto found = nodes_named(tree, name);
    ASSERT_FALSE(found.empty()) << name;
    EXPECT_FALSE(found.back().value("ref_id", "").empty()) << name;
  }
  // The items of a closed menu are not read, and no name keeps its blanks.
  EXPECT_TRUE(nodes_named(tree, "Entry 0.0").empty());
  each_node(tree, [](const Json& node) {
    const std::string name = node.value("name", "");
    EXPECT_FALSE(name.ends_with(' ')) << '"' << name << '"';
  });
  EXPECT_LE(data.at("ref_count").get<int>(), 400);
}

TEST_F(BareDesktopTest, AWebPageShowsItsPasswordFieldAsPassword) {
  auto program = desktop().start({NRV_WEB_TEST_WINDOW, "--title", "Helper Web Window"});
  const auto window = desktop().wait_for_window("Helper Web Window");
  ASSERT_TRUE(window.has_value()) << "the web window never showed";
  const std::string id = window->at("id");
  // The page's elements appear once the web process has loaded it.
  Json tree;
  // The page loads in a separate web process after the window shows, so the snapshot is polled
  // every 250 ms until a password node appears.
  const bool loaded = wait_until(
      kComeUpLimit,
      [&] {
        const HelperRun run =
            desktop().helper({"snapshot", "--window-id", id, "--session", "norvessa"});
        tree = run.envelope.value("/data/tree"_json_pointer, Json(nullptr));
        bool has_password = false;
        each_node(tree,
                  [&](const Json& node) { has_password |= node.value("role", "") == "password"; });
        return has_password;
      },
      std::chrono::milliseconds(250));
  ASSERT_TRUE(loaded) << tree.dump(1);
  std::vector<std::string> roles;
  each_node(tree, [&](const Json& node) {
    const std::string role = node.value("role", "");
    if (role == "password" || role == "textbox" || role == "button") {
      roles.push_back(role + ":" + node.value("name", ""));
      EXPECT_FALSE(node.value("ref_id", "").empty());
    }
  });
  EXPECT_NE(std::find(roles.begin(), roles.end(), "textbox:User name"), roles.end())
      << tree.dump(1);
  EXPECT_NE(std::find(roles.begin(), roles.end(), "password:Pass phrase"), roles.end());
  EXPECT_NE(std::find(roles.begin(), roles.end(), "button:Sign in"), roles.end());
  // The whole tree is checked as text, so the password may not appear in any field of any node.
  EXPECT_EQ(tree.dump().find("hunter2"), std::string::npos);
}

TEST_F(ManagedDesktopTest, ListsWindowsFrontMostFirstWithFramesAndHiddenState) {
  auto [first, first_window] = open_window("First Window");
  auto [second, second_window] = open_window("Second Window");
  ASSERT_TRUE(first_window.is_object() && second_window.is_object());
  Json windows;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    windows = ok_data({"list-windows", "--timeout-ms", "10000"});
    // The window opened last must come first and hold the focus. Polling allows for the window
    // manager to restack and focus it.
    return windows.size() == 2 && windows[0].value("title", "") == "Second Window" &&
           windows[0].value("is_focused", false);
  })) << windows;
  EXPECT_EQ(windows[1].at("title"), "First Window");
  EXPECT_EQ(windows[1].at("is_focused"), false);
  // Bounds are what the person sees: the window with its frame.
  const Json& bounds = windows[0].at("bounds");
  // With a window manager, bounds include the frame, so both sides must exceed the 480x360 content
  // size.
  EXPECT_GT(bounds.at("width").get<int>(), 480);
  EXPECT_GT(bounds.at("height").get<int>(), 360);
  // The app's name comes from its desktop entry, the same in every reply.
  EXPECT_EQ(windows[0].at("app_name"), "Helper Probe");
  const Json apps = ok_data({"list-apps"});
  ASSERT_EQ(apps.at("apps").size(), 2U);
  EXPECT_EQ(apps.at("apps")[0].at("name"), "Helper Probe");
  EXPECT_EQ(apps.at("apps")[0].at("bundle_id"), "nrv-helper-probe.desktop");
  // Both windows belong to one app name, and the lower-case query still matches it.
  EXPECT_EQ(ok_data({"list-windows", "--app", "helper probe"}).size(), 2U);

  TempDir shots;
  ok_data({"screenshot", "--window-id", windows[0].at("id"), (shots / "w.png").string()});
  const auto pixels = read_png(shots / "w.png");
  ASSERT_TRUE(pixels.has_value());
  // The picture covers the framed bounds exactly, not just the client area.
  EXPECT_EQ(pixels->width, bounds.at("width").get<unsigned>());
  EXPECT_EQ(pixels->height, bounds.at("height").get<unsigned>());

  const std::string first_id = windows[1].at("id");
  // Strips the two-character "w-" prefix from the helper's id to get the window number passed to
  // xdotool.
  auto minimise = desktop().start({"xdotool", "windowminimize", first_id.substr(2)});
  const auto status = minimise->wait_status(kComeUpLimit);
  // wait_status returns a raw wait status, which WIFEXITED and WEXITSTATUS decode; xdotool must
  // have exited normally with status 0.
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    for (const auto& window : ok_data({"list-windows"})) {
      // A window missing from the list keeps the poll going. The poll ends only once that window
      // is listed with visible false.
      if (window.value("id", "") == first_id) {
        return window.value("visible", true) == false;
      }
    }
    return false;
  })) << "a minimised window still showed as visible";

  const Json snapshot =
      ok_data({"snapshot", "--window-id", windows[0].at("id"), "--session", "norvessa"});
  EXPECT_EQ(snapshot.at("app"), "Helper Probe");
  // The password field keeps its password role when read under a window manager too.
  EXPECT_EQ(nodes_named(snapshot.at("tree"), "Password").back().at("role"), "password");
}

}  // namespace
}  // namespace nrv::test
