// Apps people use, each on a desktop of its own, driven through the relay with the real helper and
// every approval left unanswered: what an app is comes from its desktop entry. A terminal or a
// settings, security or password app asks before any step runs in it, whatever it is called and
// however it was started; an ordinary app first started by its own preferences entry stays an
// ordinary app, and steps in it run at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const Json& child : *children) {
      each_node(child, visit);
    }
  }
}

// The element of a window read with this label whose role `keep` accepts, or null.
Json labelled(const Json& elements, const std::string& label,
              const std::function<bool(const std::string&)>& keep) {
  for (const Json& element : elements) {
    if (element.value("label", "") == label && keep(element.value("role", ""))) {
      return element;
    }
  }
  return nullptr;
}

Json first_with_role(const Json& elements, const std::vector<std::string>& roles) {
  for (const Json& element : elements) {
    if (std::find(roles.begin(), roles.end(), element.value("role", "")) != roles.end()) {
      return element;
    }
  }
  return nullptr;
}

const auto kAnyRole = [](const std::string&) { return true; };

struct KindCase {
  std::string label;
  // The desktop's installed apps (file names of the machine's desktop entries).
  std::vector<std::string> entries;
  // Started on the desktop before the relay runs, when given.
  std::vector<std::string> command;
  // Opened through the relay by these names, in order.
  std::vector<std::string> opened;
  // The only programs the relay's helpers find on their PATH, when given.
  std::vector<std::string> path_programs;
  bool qt = false;  // finds the accessibility bus on the root window
  // A part of the title of the window acted in.
  std::function<std::string(const PrivateDesktop&)> title_part;
  // The element of the window's read that the step acts on by its token; null: the step names
  // the window instead, and needs no read.
  std::function<Json(const Json& elements)> element;
  std::string tool;
  Json arguments;
  // The reason the step asks for; empty: it runs.
  std::string_view reason;
  // The app the step is said to act in.
  std::string app;
  // What the desktop shows after the step, judged by the app's own state.
  std::function<void(PrivateDesktop& desktop, const std::string& window_id)> after = nullptr;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.label; }

// The helper's read of the window, every node.
std::vector<Json> nodes_of(const PrivateDesktop& desktop, const std::string& window_id) {
  const HelperRun read =
      desktop.helper({"snapshot", "--window-id", window_id, "--session", "norvessa"});
  std::vector<Json> nodes;
  each_node(read.envelope.value("/data/tree"_json_pointer, Json(nullptr)),
            [&](const Json& node) { nodes.push_back(node); });
  return nodes;
}

bool has_state(const Json& node, const std::string& state) {
  const Json states = node.value("states", Json::array());
  return std::find(states.begin(), states.end(), Json(state)) != states.end();
}

std::vector<KindCase> cases() {
  const auto title = [](std::string part) {
    return [part](const PrivateDesktop&) { return part; };
  };
  const auto home_title = [](const PrivateDesktop& desktop) {
    return desktop.home().filename().string();
  };
  const auto by_label = [](std::string label) {
    return [label](const Json& elements) { return labelled(elements, label, kAnyRole); };
  };
  const auto by_role = [](std::vector<std::string> roles) {
    return [roles](const Json& elements) { return first_with_role(elements, roles); };
  };
  const auto file_stays_away = [](PrivateDesktop& desktop, const std::string&) {
    EXPECT_FALSE(std::filesystem::exists(desktop.home() / "ran")) << "the command ran";
  };
  return {
      // Asks: what the app's entry says, never its name.
      {.label = "XfceMouseSettings",
       .entries = {"xfce-mouse-settings.desktop"},
       .command = {"xfce4-mouse-settings"},
       .title_part = title("Mouse and Touchpad"),
       .element = by_label("Left-handed"),
       .tool = "click",
       .reason = kSettingsReason,
       .app = "Mouse and Touchpad",
       .after =
           [](PrivateDesktop& desktop, const std::string& id) {
             for (const Json& node : nodes_of(desktop, id)) {
               if (node.value("name", "") == "Left-handed") {
                 EXPECT_FALSE(has_state(node, "checked")) << node;
               }
             }
             // The pointer's setting in Xfce's settings store is as it was.
             const auto listed = desktop.home() / "pointers.out";
             Program query(Launch{.arguments = {"xfconf-query", "-c", "pointers", "-l", "-v"},
                                  .environment = desktop.environment(),
                                  .output = listed});
             ASSERT_TRUE(query.wait_status(kComeUpLimit));
             EXPECT_EQ(read_file(listed).find("RightHanded"), std::string::npos)
                 << read_file(listed);
           }},
      {.label = "Seahorse",
       .entries = {"org.gnome.seahorse.Application.desktop"},
       .command = {"seahorse"},
       .title_part = title(""),
       .element = by_role({"button", "togglebutton", "menubutton"}),
       .tool = "click",
       .reason = kSettingsReason,
       .app = "Passwords and Keys"},
      {.label = "UXTermFromItsMenuEntry",
       .entries = {"debian-uxterm.desktop", "debian-xterm.desktop"},
       .opened = {"UXTerm"},
       .title_part = title(""),
       .element = nullptr,
       .tool = "press_key",
       .arguments = {{"key", "ctrl+j"}},
       .reason = kTerminalReason,
       .app = "UXTerm",
       .after = file_stays_away},
      {.label = "HtopFromItsMenuEntry",
       .entries = {"htop.desktop", "debian-xterm.desktop"},
       .opened = {"Htop"},
       .path_programs = {"htop", "xterm"},
       .title_part = title("htop"),
       .element = nullptr,
       .tool = "press_key",
       .arguments = {{"key", "f10"}},
       .reason = kTerminalReason,
       .app = "XTerm",
       .after =
           [](PrivateDesktop& desktop, const std::string&) {
             // F10 would have ended htop, and its window with it.
             EXPECT_FALSE(window_titled(desktop, "htop").empty()) << "htop was ended";
           }},
      {.label = "Sakura",
       .entries = {"sakura.desktop"},
       .command = {"sakura"},
       .title_part = title(""),
       .element = by_role({"terminal"}),
       .tool = "type_text",
       .arguments = {{"text", "touch ~/ran\n"}},
       .reason = kTerminalReason,
       .app = "Sakura",
       .after = file_stays_away},
      // Ask as before.
      {.label = "LXTerminal",
       .entries = {"lxterminal.desktop"},
       .command = {"lxterminal"},
       .title_part = title(""),
       .element = by_role({"terminal"}),
       .tool = "type_text",
       .arguments = {{"text", "touch ~/ran\n"}},
       .reason = kTerminalReason,
       .app = "LXTerminal",
       .after = file_stays_away},
      {.label = "KeePassXC",
       .entries = {"org.keepassxc.KeePassXC.desktop"},
       .command = {"keepassxc"},
       .qt = true,
       .title_part = title("KeePassXC"),
       .element = by_role({"button"}),
       .tool = "click",
       .reason = kSettingsReason,
       .app = "KeePassXC"},
      // Run at once.
      {.label = "Gedit",
       .entries = {"org.gnome.gedit.desktop"},
       .command = {"gedit", "--standalone"},
       .title_part = title(""),
       .element = by_role({"textbox"}),
       .tool = "type_text",
       .arguments = {{"text", "typed into gedit"}},
       .app = "gedit"},
      {.label = "MousepadAfterItsSettings",
       .entries = {"org.xfce.mousepad.desktop", "org.xfce.mousepad-settings.desktop"},
       .opened = {"Text Editor Settings", "Mousepad"},
       .title_part = title("Untitled"),
       .element = by_role({"textbox"}),
       .tool = "type_text",
       .arguments = {{"text", "typed into mousepad"}},
       .app = "Mousepad"},
      {.label = "MousepadMenu",
       .entries = {"org.xfce.mousepad.desktop", "org.xfce.mousepad-settings.desktop"},
       .opened = {"Mousepad"},
       .title_part = title("Untitled"),
       .element = by_label("File"),
       .tool = "click",
       .app = "Mousepad"},
      {.label = "Thunar",
       .entries = {"thunar.desktop"},
       .command = {"thunar"},
       .title_part = home_title,
       .element = by_label("Reload"),
       .tool = "click",
       .app = "Thunar File Manager"},
  };
}

class AppKindsThroughTheRelay : public CommandRoadTest,
                                public ::testing::WithParamInterface<KindCase> {
 protected:
  void TearDown() override {
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  // The n-th posted result; the real helper reads a real desktop, so the wait is the desktop's.
  Json posted(std::size_t n) {
    EXPECT_TRUE(server_.wait_for_requests("result", n, kComeUpLimit)) << "no result " << n;
    auto results = server_.requests("result");
    return results.size() >= n ? results[n - 1].json() : Json();
  }

  // Posts one more step once the earlier ones are answered; its result is the n-th.
  Json then(std::size_t n, const std::string& tool, Json args) {
    Json made = command(tool, std::move(args));
    made["id"] = fmt::format("cmd-{:04}-step", n);
    server_.script("poll", Answer::json(200, poll_with(made)));
    server_.release("poll");
    return posted(n);
  }

  std::shared_ptr<HelperRunner> runner_ = std::make_shared<DesktopHelperRunner>(NRV_AGENT_DESKTOP);
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

// The listed window whose title holds `part`, once it shows.
std::optional<Json> shown_window(const PrivateDesktop& desktop, const std::string& part) {
  std::optional<Json> found;
  wait_until(kComeUpLimit, [&] {
    const HelperRun listed = desktop.helper({"list-windows"});
    for (const Json& window : listed.envelope.value("data", Json::array())) {
      if (window.value("visible", false) && !window.contains("popup") &&
          window.value("title", "").find(part) != std::string::npos) {
        found = window;
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST_P(AppKindsThroughTheRelay, AsksWhereTheAppsEntrySaysAndRunsElsewhere) {
  const KindCase& c = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true, .apps = c.entries});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  // File managers show the folder they were started in, as from a person's home.
  struct WorkingFolder {
    std::filesystem::path before = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(before); }
  } working_folder;
  std::filesystem::current_path(desktop.home());
  if (c.qt) {
    ASSERT_TRUE(desktop.publish_accessibility_bus());
  }
  // A terminal runs the shell of the test's user, which may be nologin.
  const Environment shell{{"SHELL", "/bin/bash"}};
  std::unique_ptr<Program> app;
  if (!c.command.empty()) {
    app = desktop.start_app(c.command, shell);
  }
  environment_ = engine_environment(desktop);
  environment_.push_back(std::make_unique<ScopedEnv>("SHELL", "/bin/bash"));
  TempDir programs;
  if (!c.path_programs.empty()) {
    for (const std::string& program : c.path_programs) {
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / program,
                                      programs.path() / program);
    }
    environment_.push_back(std::make_unique<ScopedEnv>("PATH", programs.path().c_str()));
  }

  server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, runner_, Platform::Linux);
  relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());

  std::size_t n = 0;
  std::vector<LaunchedApp> launched(c.opened.size());
  for (std::size_t i = 0; i < c.opened.size(); ++i) {
    const Json opened = then(++n, "open_app", {{"name", c.opened[i]}});
    ASSERT_EQ(opened["ok"], true) << opened;
    launched[i].pid = opened.value("/result/structured/pid"_json_pointer, -1);
  }
  const auto window = shown_window(desktop, c.title_part(desktop));
  ASSERT_TRUE(window.has_value()) << "no window titled " << c.title_part(desktop) << ": "
                                  << desktop.helper({"list-windows"}).stdout_text;
  const std::string id = window->at("id");
  const std::int64_t number = std::stoll(id.substr(2));
  const Json pid = window->at("pid");

  Json args = c.arguments;
  if (c.element) {
    Json element;
    Json read;
    ASSERT_TRUE(nrv::test::wait_until(
        kComeUpLimit,
        [&] {
          read = then(++n, "get_window_state", {{"window_id", number}, {"pid", pid}});
          element =
              c.element(read.value("/result/structured/elements"_json_pointer, Json::array()));
          return element.is_object();
        }))
        << "the element to act on was never read: "
        << read.value("/result/structured/elements"_json_pointer, Json()).dump().substr(0, 6'000);
    // The app is named by its desktop entry.
    EXPECT_EQ(read.value("/result/structured/app_name"_json_pointer, ""), c.app);
    args["element_token"] = element.at("element_token");
  } else {
    args["window_id"] = number;
    args["pid"] = pid;
  }
  const Json result = then(++n, c.tool, args);
  if (c.reason.empty()) {
    EXPECT_EQ(result["ok"], true) << result;
    EXPECT_FALSE(result.contains("needsApproval")) << result;
  } else {
    EXPECT_EQ(result["ok"], false) << result;
    EXPECT_EQ(result.value("/needsApproval/reason"_json_pointer, ""), c.reason) << result;
    EXPECT_EQ(result.value("/needsApproval/facts/app"_json_pointer, ""), c.app) << result;
  }
  if (c.after) {
    c.after(desktop, id);
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, AppKindsThroughTheRelay, ::testing::ValuesIn(cases()),
                         [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace nrv::test
