// The agent-desktop engine's reads, run with our real helper against real apps on a desktop of
// the test's own managed by openbox: the focused field of a GTK 4 app, and an app that shows no
// tree because it was started before assistive technologies were on, beside the same app opened
// by the helper's launch.

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// The window's tree is read, with more than a few elements, within the come-up limit.
void expect_tree_read(const PrivateDesktop& desktop, const std::string& window_id) {
  Json data;
  EXPECT_TRUE(wait_until(
      kComeUpLimit,
      [&] {
        const HelperRun run =
            desktop.helper({"snapshot", "--window-id", window_id, "--session", "norvessa"});
        data = run.envelope.value("data", Json(nullptr));
        return data.is_object() && !data.contains("tree_unavailable") &&
               data.value("node_count", 0) > 10;
      },
      std::chrono::milliseconds(250)))
      << data.dump(1).substr(0, 4000);
}

TEST(DesktopEngineReading, TheFocusedFieldOfAGtk4AppIsFound) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  auto calculator = desktop.start_app({"gnome-calculator"}, {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop, "Calculator");
  ASSERT_FALSE(id.empty());
  // The display field takes the focus once the app shows its tree.
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun found = desktop.helper(
        {"find", "--window-id", id, "--state", "focused=true", "--session", "norvessa"});
    return found.envelope.value("/data/matches"_json_pointer, Json::array()).size() == 1;
  }));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const EngineResult focused = run_until_done(
      io, engine->call_tool("get_focused_element", {{"pid", calculator->pid()}}, {}));
  ASSERT_TRUE(focused.has_value()) << focused.error();
  EXPECT_FALSE(focused->is_error) << focused->text;
  EXPECT_TRUE(focused->text.starts_with("textbox ")) << focused->text;
  ASSERT_TRUE(focused->structured.has_value()) << focused->text;
  run_until_done(io, engine->stop_engine());
}

// A Calc sheet reads through the engine as its cells with their values, each with a token; a
// number typed by a cell's token and committed with Return changes the sum read back.
TEST(DesktopEngineReading, ACalcSheetReadsWithItsValuesAndTakesANumberByToken) {
  if (!std::filesystem::exists("/usr/bin/soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const WriterStart started = calc_start(desktop.home());
  const SocketRemoval leaves(started.socket);
  auto calc = desktop.start_app(started.arguments, started.environment);
  const std::string id = window_titled(desktop, "budget.fods", kFirstStartLimit);
  ASSERT_FALSE(id.empty());
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto read_sheet = [&] { return read_window(io, *engine, window_id); };
  EngineResult read;
  std::map<std::string, Json> cells;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_sheet();
    cells = cells_read(read);
    return cells.contains("B4") && cells.at("B4").value("value", Json()) == "1270";
  })) << (read ? read->text : read.error());
  EXPECT_EQ(cells.at("A2").value("value", Json()), "Rent");
  EXPECT_EQ(cells.at("B2").value("value", Json()), "950");
  EXPECT_NE(read->text.find("cell \"B2\" ["), std::string::npos) << read->text;
  // What a key like Return is judged by: the sheet, found as the one element with the focus.
  const EngineResult focused = run_until_done(io, engine->call_tool("get_focused_element", {}, {}));
  ASSERT_TRUE(focused.has_value()) << focused.error();
  EXPECT_FALSE(focused->is_error) << focused->text;
  EXPECT_TRUE(focused->text.starts_with("table \"Sheet Budget\"")) << focused->text;

  const EngineResult typed = run_until_done(
      io, engine->call_tool(
              "type_text",
              {{"element_token", cells.at("B2").at("element_token")}, {"text", "1000"}}, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->text, "Typed.");
  const EngineResult pressed =
      run_until_done(io, engine->call_tool("press_key", {{"key", "Return"}}, {}));
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  EXPECT_FALSE(pressed->is_error) << pressed->text;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    cells = cells_read(read_sheet());
    return cells.contains("B4") && cells.at("B4").value("value", Json()) == "1320";
  })) << (cells.contains("B4") ? cells.at("B4").dump() : "no B4");
  run_until_done(io, engine->stop_engine());
}

// On a desktop whose accessibility bus says no assistive technology runs, Firefox started as a
// person starts it shows no tree: the read says why and what helps, and the same app opened by
// the helper's launch shows its tree.
TEST(DesktopEngineReading, AnAppStartedBeforeAssistiveTechnologiesSaysWhyAndLaunchShowsItsTree) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  const auto page = desktop.home() / "page.html";
  write_file(page, "<!doctype html><title>Quiet Page</title><button>Press me</button>");
  auto firefox =
      desktop.start_app({"firefox-esr", "--no-remote", "--new-instance", "-profile",
                         firefox_profile(desktop.home()).string(), "file://" + page.string()});
  const std::string id = window_titled(desktop, "Quiet Page", kFirstStartLimit);
  ASSERT_FALSE(id.empty());

  const HelperRun read = desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
  ASSERT_EQ(read.envelope.value("ok", false), true) << read.stdout_text;
  const std::string why = read.envelope.value("/data/tree_unavailable"_json_pointer, "");
  EXPECT_NE(why.find("started before assistive technologies were on"), std::string::npos) << why;
  // It names the tool the assistant has, not the engine's name for it.
  EXPECT_NE(why.find("open_app"), std::string::npos) << why;
  EXPECT_EQ(why.find("launch_app"), std::string::npos) << why;

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const EngineResult state = run_until_done(
      io, engine->call_tool(
              "get_window_state",
              {{"window_id", std::stoll(id.substr(2))}, {"include_screenshot", false}}, {}));
  ASSERT_TRUE(state.has_value()) << state.error();
  const auto at = state->text.find("started before assistive technologies were on");
  ASSERT_NE(at, std::string::npos) << state->text;
  // After the tree text, as its note.
  EXPECT_NE(state->text.rfind("\n\n(", at), std::string::npos) << state->text;
  run_until_done(io, engine->stop_engine());
  firefox.reset();

  // The same app opened by the helper is started with what makes it expose its tree.
  LaunchedApp launched;
  const HelperRun started = desktop.helper({"launch", "firefox-esr"});
  ASSERT_EQ(started.envelope.value("ok", false), true) << started.stdout_text;
  launched.pid = started.envelope.value("/data/pid"_json_pointer, -1);
  ASSERT_GT(launched.pid, 0) << started.stdout_text;
  std::string launched_id = started.envelope.value("/data/window/id"_json_pointer, "");
  if (launched_id.empty()) {
    launched_id = window_titled(desktop, "Firefox");
  }
  ASSERT_FALSE(launched_id.empty()) << started.stdout_text;
  expect_tree_read(desktop, launched_id);
}

// The environment a process was started with, by name.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> variables;
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\0', at), text.size());
    const std::string entry = text.substr(at, end - at);
    if (const auto equals = entry.find('='); equals != std::string::npos) {
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    at = end + 1;
  }
  return variables;
}

// A GTK 2 app (PCManFM) started as on a bare X session, without its toolkit's accessibility
// modules, shows no tree: the read says so and advises open_app. Opened by the helper's launch, it
// gets the modules after those the person's environment names, and shows its tree.
TEST(DesktopEngineReading, AGtk2AppGetsItsAccessibilityModulesWhenOpened) {
  PrivateDesktop desktop(PrivateDesktop::Options{
      .window_manager = true, .apps = std::vector<std::string>{"pcmanfm.desktop"}});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto folder = desktop.home() / "Quiet Folder";
  std::filesystem::create_directories(folder);
  auto started = desktop.start_app({"pcmanfm", folder.string()}, {{"GTK_MODULES", ""}});
  const std::string id = window_titled(desktop, "Quiet Folder");
  ASSERT_FALSE(id.empty());
  const HelperRun read = desktop.helper({"snapshot", "--window-id", id, "--session", "norvessa"});
  ASSERT_EQ(read.envelope.value("ok", false), true) << read.stdout_text;
  const std::string why = read.envelope.value("/data/tree_unavailable"_json_pointer, "");
  EXPECT_NE(why.find("GTK 2"), std::string::npos) << why;
  EXPECT_NE(why.find("open_app"), std::string::npos) << why;
  EXPECT_EQ(why.find("launch_app"), std::string::npos) << why;
  EXPECT_EQ(why.find("before assistive technologies"), std::string::npos) << why;
  started.reset();
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    return window_titled(desktop, "Quiet Folder", std::chrono::milliseconds(1)).empty();
  }));

  LaunchedApp launched;
  const HelperRun opened = desktop.helper({"--headed", "launch", "PCManFM", "--activate"},
                                          {{"GTK_MODULES", "nrv-person-module"}});
  ASSERT_EQ(opened.envelope.value("ok", false), true) << opened.stdout_text;
  launched.pid = opened.envelope.value("/data/pid"_json_pointer, -1);
  ASSERT_GT(launched.pid, 0) << opened.stdout_text;
  EXPECT_EQ(environment_of(launched.pid)["GTK_MODULES"], "nrv-person-module:gail:atk-bridge");
  const std::string launched_id = opened.envelope.value("/data/window/id"_json_pointer, "");
  ASSERT_FALSE(launched_id.empty()) << opened.stdout_text;
  expect_tree_read(desktop, launched_id);
}

// A plain text entry that the secret-field test classes as secret (a card number) shows in a read
// that it holds something, never what: its element, the text and a query by its digits.
TEST(DesktopEngineReading, AFilledCardNumberFieldShowsNoDigits) {
  PrivateDesktop desktop(PrivateDesktop::Options{.window_manager = true});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  auto window = desktop.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Checkout", "--card"});
  const auto shown = desktop.wait_for_window("Checkout");
  ASSERT_TRUE(shown.has_value());
  const std::int64_t window_id = std::stoll(shown->value("id", "w-0").substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const EngineResult read = read_window(io, *engine, window_id);
  ASSERT_TRUE(read.has_value() && read->structured) << (read ? read->text : read.error());
  EXPECT_EQ(read->text.find("4111"), std::string::npos) << read->text;
  EXPECT_EQ(read->structured->dump().find("4111"), std::string::npos);
  Json card;
  Json name;
  for (const Json& element : read->structured->value("elements", Json::array())) {
    if (element.value("label", "") == "Card number") {
      card = element;
    }
    if (element.value("label", "") == "Your name") {
      name = element;
    }
  }
  ASSERT_TRUE(card.is_object()) << read->text;
  EXPECT_EQ(card.value("role", ""), "textbox");
  EXPECT_EQ(card.value("value", ""), "(filled in; hidden, as it may be a secret)");
  EXPECT_EQ(name.value("value", ""), "Ada") << "other fields show their text";

  const EngineResult query = run_until_done(
      io, engine->call_tool(
              "get_window_state",
              {{"window_id", window_id}, {"query", "1111"}, {"include_screenshot", false}}, {}));
  ASSERT_TRUE(query.has_value() && query->structured);
  EXPECT_EQ(query->structured->at("elements"), Json::array());
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
