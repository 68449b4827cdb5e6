// The agent-desktop engine's app lookups and launch over a scripted runner: the win32 name
// table, the registry's App Paths read from captured "reg" output, the window list's retry by
// pid, the frontmost app, and the win32 launch with its lookup.

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine/app_lookup.hpp"
#include "engine/desktop_launch.hpp"
#include "engine/desktop_lists.hpp"
#include "engine/window_list.hpp"
#include "engine_printers.hpp"
#include "nrv/test/temp_dir.hpp"
#include "scripted_runner.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using desktop_detail::kAppPathRefusal;
using test::reply_of;
using test::run_until_done;
using test::ScriptedRunner;
using Args = std::vector<std::string>;
using Lookup = std::expected<std::string, std::string>;

// The name table is matched after trimming spaces and ignoring case. A name already ending in
// .exe, in any case, is kept as written; any other name gets .exe appended, with its inner spaces
// kept. The resolver is asked about the chosen executable each time, and when it knows no path,
// the executable name itself is the answer.
TEST(AppExecutable, NamesMapThroughTheTableOrGetExe) {
  std::vector<std::string> asked;
  const desktop_detail::AppPathResolver unregistered = [&](const std::string& executable) {
    asked.push_back(executable);
    return std::optional<std::string>();
  };
  struct Case {
    const char* name;
    const char* executable;
  };
  const Case cases[] = {
      {"  Google Chrome ", "chrome.exe"},
      {"CMD", "cmd.exe"},
      {"command prompt", "cmd.exe"},
      {"File Explorer", "explorer.exe"},
      {"windows explorer", "explorer.exe"},
      {"Calculator", "calc.exe"},
      {"microsoft powerpoint", "powerpnt.exe"},
      {"Paint", "mspaint.exe"},
      {"Foo.EXE", "Foo.EXE"},
      {"Slack", "Slack.exe"},
      {" Visual Thing ", "Visual Thing.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_detail::resolve_app_executable(c.name, unregistered), Lookup(c.executable))
        << c.name;
    EXPECT_EQ(asked.back(), c.executable);
  }
  // A resolver that knows a path makes that path the answer.
  const desktop_detail::AppPathResolver registered = [](const std::string& executable) {
    return std::optional<std::string>("C:\\Apps\\" + executable);
  };
  EXPECT_EQ(desktop_detail::resolve_app_executable("chrome", registered),
            Lookup("C:\\Apps\\chrome.exe"));
}

TEST(AppExecutable, PathsQuotesAndControlCharactersAreRefused) {
  int asked = 0;
  const desktop_detail::AppPathResolver resolver = [&](const std::string&) {
    ++asked;
    return std::optional<std::string>();
  };
  // Drive prefixes, backslashes, slashes, per cent signs, quotes, tabs, blank or empty names, DEL
  // and the C1 control U+0090 in UTF-8 are all refused.
  for (const char* name : {"C:notepad", "C:\\Windows\\notepad.exe", "a\\b", "bin/app", "50%",
                           "say \"hi\"", "tab\there", "   ", "", "bell\x7f", "c1\xc2\x90here"}) {
    EXPECT_EQ(desktop_detail::resolve_app_executable(name, resolver),
              std::unexpected(std::string(kAppPathRefusal)))
        << name;
  }
  // The refusal comes before any lookup.
  EXPECT_EQ(asked, 0);
  // Pins the length of the refusal text.
  EXPECT_EQ(kAppPathRefusal.size(), 62u);
}

// Environment lookup for the reg tests: Empty is set but empty, Bad holds a byte that is not valid
// UTF-8, and any other name is unset.
std::optional<std::string> test_env(const std::string& name) {
  static const std::map<std::string, std::string> values{
      {"ProgramFiles", "C:\\Program Files"}, {"A", "a"}, {"Empty", ""}, {"Bad", "\xff"}};
  auto found = values.find(name);
  return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

TEST(RegOutput, TheDefaultValueIsUnquotedAndExpanded) {
  const std::string head =
      "\r\nHKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
      "Paths\\chrome.exe\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> value;
  };
  // The value comes from the first line holding REG_SZ or REG_EXPAND_SZ, with surrounding quotes
  // stripped, and both types expand %NAME%. Only a closed pair expands, so a lone % stays and
  // "%A%%rest" gives "a%rest". An unset or non-UTF-8 variable, an empty result or no such line
  // gives no value; invalid bytes in the output itself become U+FFFD.
  const Case cases[] = {
      {"expandable",
       head + "    (Default)    REG_EXPAND_SZ    "
              "\"%ProgramFiles%\\Google\\Chrome\\Application\\chrome.exe\"\r\n\r\n",
       "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"plain text expands too",
       head + "    (Default)    REG_SZ    \"%ProgramFiles%\\App\\app.exe\"\r\n",
       "C:\\Program Files\\App\\app.exe"},
      {"the first line with either type",
       head + "  x  REG_SZ  C:\\first\n  y  REG_EXPAND_SZ  C:\\second\n", "C:\\first"},
      {"line feeds alone", "(Default)    REG_SZ    C:\\x.exe\nmore\n", "C:\\x.exe"},
      {"adjacent references", "REG_SZ %A%%A%-%A%", "aa-a"},
      {"a lone per cent sign stays", "REG_SZ C:\\50%\\x.exe", "C:\\50%\\x.exe"},
      {"after a pair", "REG_SZ %A%%rest", "a%rest"},
      {"an unset variable", "REG_SZ %Nope%\\x.exe", std::nullopt},
      {"a variable that is no UTF-8", "REG_SZ %Bad%\\x.exe", std::nullopt},
      {"empty after expansion", "REG_SZ \"%Empty%\"", std::nullopt},
      {"no value line", head + "ERROR: nothing\r\n", std::nullopt},
      {"broken bytes are replaced", "REG_SZ C:\\\xff.exe", "C:\\\xef\xbf\xbd.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_detail::reg_default_value(c.output, test_env), c.value) << c.name;
  }
}

TEST(RegOutput, HkcuThenHklmAndOnlyAnExistingFile) {
  test::TempDir dir;
  const std::string app = (dir.path() / "app.exe").string();
  test::write_file(app, "");
  const std::string hkcu = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\app.exe";
  const std::string hklm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\app.exe";
  struct Case {
    const char* name;
    std::optional<desktop_detail::RegOutput> user;
    std::optional<desktop_detail::RegOutput> machine;
    std::optional<std::string> path;
    std::size_t runs;
  };
  // The output a successful query would give, pointing at the file made above.
  const desktop_detail::RegOutput good{0, "(Default) REG_SZ \"" + app + "\"\r\n"};
  // HKCU is asked first and is used only when reg exits 0 and its value names an existing regular
  // file. Anything else, including reg failing to start (no output), moves on to HKLM, so the
  // count of runs is 1 only for a usable HKCU entry.
  const Case cases[] = {
      {"user entry", good, std::nullopt, app, 1},
      {"user entry points nowhere", desktop_detail::RegOutput{0, "REG_SZ " + app + ".missing"},
       good, app, 2},
      {"user entry is a folder", desktop_detail::RegOutput{0, "REG_SZ " + dir.path().string()},
       good, app, 2},
      {"user key missing", desktop_detail::RegOutput{1, "REG_SZ " + app}, good, app, 2},
      {"reg cannot start", std::nullopt, good, app, 2},
      {"neither", std::nullopt, desktop_detail::RegOutput{0, "nothing"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    std::vector<Args> runs;
    // The first run answers as HKCU and any later one as HKLM.
    const desktop_detail::RegProgram reg = [&](const Args& args) {
      runs.push_back(args);
      return runs.size() == 1 ? c.user : c.machine;
    };
    EXPECT_EQ(desktop_detail::query_app_paths("app.exe", reg, test_env), c.path) << c.name;
    ASSERT_EQ(runs.size(), c.runs) << c.name;
    // /ve asks for the key's default value.
    EXPECT_EQ(runs[0], (Args{"query", hkcu, "/ve"}));
    if (c.runs == 2) {
      EXPECT_EQ(runs[1], (Args{"query", hklm, "/ve"}));
    }
  }
}

// Runs the launch code directly over a ScriptedRunner on win32. The fixture records each App Paths
// lookup and answers none, so the looked-up executable name is what gets launched.
class ScriptedDesktop : public ::testing::Test {
 protected:
  ScriptedDesktop() {
    helper_->runner = runner_;
    helper_->platform = Platform::Win32;
    helper_->app_paths = [this](const std::string& executable) {
      looked_up_.push_back(executable);
      return std::optional<std::string>();
    };
  }

  EngineResult launch(Json arguments) {
    return run_until_done(
        io_, desktop_detail::launch_app(helper_, "launch_app", std::move(arguments), {}));
  }

  // Returns the argument lists run so far and clears them, so each look starts empty.
  std::vector<Args> commands() {
    std::vector<Args> found;
    for (const auto& call : runner_->calls) {
      found.push_back(call.arguments);
    }
    runner_->calls.clear();
    return found;
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<desktop_detail::DesktopHelper> helper_ =
      std::make_shared<desktop_detail::DesktopHelper>();
  std::vector<std::string> looked_up_;
};

// A launch reply naming window w-42, which the engine reports as window_id 42 without listing
// windows.
const Json kWindowOpened = {{"ok", true}, {"data", {{"window", {{"id", "w-42"}}}}}};

TEST_F(ScriptedDesktop, Win32LaunchesTheLookedUpExecutable) {
  runner_->replies = {reply_of(kWindowOpened)};
  // The reply text names the bundle_id, but the executable comes from name: "Google Chrome" maps
  // to chrome.exe.
  EXPECT_EQ(launch({{"bundle_id", "Writer Pro"}, {"name", "Google Chrome"}}),
            EngineResult(EngineOutcome{.text = "Opened Writer Pro.",
                                       .image = std::nullopt,
                                       .structured = Json{{"window_id", 42}},
                                       .is_error = false}));
  EXPECT_EQ(looked_up_, Args{"chrome.exe"});
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].arguments, (Args{"--headed", "launch", "chrome.exe", "--activate"}));
  // The launch runs with a 35 second limit, a cancel hook and no standard input.
  EXPECT_EQ(runner_->calls[0].options.timeout, std::chrono::milliseconds(35'000));
  EXPECT_TRUE(runner_->calls[0].options.cancel.has_value());
  EXPECT_FALSE(runner_->calls[0].options.input.has_value());
  // Drains the record before the next launch.
  commands();

  // A null name is looked up as the text null; the answer names the empty display text.
  runner_->replies = {reply_of(kWindowOpened)};
  EXPECT_EQ(launch({{"name", nullptr}})->text, "Opened .");
  EXPECT_EQ(commands(), (std::vector<Args>{{"--headed", "launch", "null.exe", "--activate"}}));

  // A refused name and a lookup that breaks run nothing.
  EXPECT_EQ(launch({{"name", "C:\\Windows\\notepad.exe"}}),
            EngineResult(EngineOutcome{.text = std::string(kAppPathRefusal),
                                       .image = std::nullopt,
                                       .structured = std::nullopt,
                                       .is_error = true}));
  // A lookup that throws is caught and turned into an error outcome.
  helper_->app_paths = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("registry gone");
  };
  EXPECT_EQ(launch({{"name", "Notepad"}}),
            EngineResult(EngineOutcome{.text = "Couldn't look that app up.",
                                       .image = std::nullopt,
                                       .structured = std::nullopt,
                                       .is_error = true}));
  // Neither the refused path nor the throwing lookup ran the helper.
  EXPECT_EQ(commands(), std::vector<Args>{});
}

TEST_F(ScriptedDesktop, LaunchFindsTheVisibleWindowOfThePid) {
  const Json windows = {{"ok", true},
                        {"data",
                         {{{"id", "w-1"}, {"pid", 77}, {"title", "Hidden"}, {"visible", false}},
                          {{"id", "w-2"}, {"pid", 77.0}, {"title", "Shown"}, {"visible", true}},
                          {{"id", "w-3"}, {"app_name", "WRITER"}, {"visible", true}}}}};
  // On linux no App Paths lookup happens.
  helper_->platform = Platform::Linux;
  runner_->replies = {reply_of({{"ok", true}, {"data", {{"pid", 77}}}}), reply_of(windows)};
  // w-1 has the pid but is hidden; w-2's pid 77.0 compares equal to 77, so w-2 is taken along with
  // its title.
  EXPECT_EQ(launch({{"name", "Writer"}})->structured,
            (Json{{"pid", 77}, {"window_id", 2}, {"title", "Shown"}}));
  // The pid given as the text "77" matches neither numeric pid, so the window is found by app name
  // (WRITER, in any case), and the result carries neither pid nor title.
  runner_->replies = {reply_of({{"ok", true}, {"data", {{"pid", "77"}}}}), reply_of(windows)};
  EXPECT_EQ(launch({{"name", "Writer"}})->structured, (Json{{"window_id", 3}}));
  EXPECT_TRUE(looked_up_.empty());
}

TEST_F(ScriptedDesktop, AFailedWindowListRetriesWithTheAppOfThePid) {
  const Json failed = {{"ok", false}, {"error", {{"message", "first"}}}};
  const Json apps = {{"ok", true}, {"data", {{"apps", {{{"name", "Files"}, {"pid", 10}}}}}}};
  const Args plain{"list-windows", "--timeout-ms", "10000"};
  const Args narrowed{"list-windows", "--app", "Files", "--timeout-ms", "10000"};
  auto list = [&](desktop_detail::WindowListHint hint) {
    return run_until_done(io_, desktop_detail::list_app_windows(std::move(hint), runner_, {}));
  };

  // The plain list fails, list-apps maps pid 10 to Files, and the list narrowed to Files succeeds.
  runner_->replies = {reply_of(failed), reply_of(apps),
                      reply_of({{"ok", true}, {"data", {{{"id", "w-1"}}}}})};
  auto found = list(desktop_detail::AppPid{Json(10)});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(0).id, "w-1");
  EXPECT_EQ(commands(), (std::vector<Args>{plain, {"list-apps"}, narrowed}));

  // A name goes first; a pid of another kind finds no app.
  runner_->replies = {reply_of(failed), reply_of({{"ok", false}})};
  // With a name given, the narrowed list runs at once without list-apps; when it fails too, with
  // no error of its own, the first failure's message is returned.
  auto named = list(desktop_detail::AppNameOrPid{"Files", Json(10)});
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().error->message, "first");
  EXPECT_EQ(commands(), (std::vector<Args>{plain, narrowed}));
  // A pid given as text finds no app, and a hint with neither name nor pid has nothing to narrow
  // by, so each gives only the plain, failed list.
  runner_->replies = {reply_of(failed), reply_of(failed)};
  EXPECT_FALSE(list(desktop_detail::AppPid{Json("10")}).has_value());
  EXPECT_FALSE(list(desktop_detail::AppNameOrPid{std::nullopt, std::nullopt}).has_value());
  EXPECT_EQ(commands(), (std::vector<Args>{plain, plain}));
}

TEST(DesktopLists, FrontmostAppsAreMarkedByNumbersOnly) {
  // Apps with a numeric pid, a pid given as text, no pid, a background app, and an entry that is
  // not an object.
  const Json apps = {{{"name", "A"}, {"pid", 10}},
                     {{"name", "B"}, {"pid", "10"}},
                     {{"name", "C"}},
                     {{"name", "D"}, {"pid", 11}, {"presentation", "background"}},
                     {{"name", "E"}, {"presentation", "regular"}},
                     "odd"};
  auto marks = [](const Json& kept) {
    std::string found;
    for (const Json& app : kept) {
      found += app.is_object() ? (app.at("frontmost").get<bool>() ? "1" : "0") : "-";
    }
    return found;
  };
  // With frontmost pid 10.0 only A is marked, because B's pid is text. D, a background app, is
  // dropped, so five entries remain, and the non-object "odd" is kept unmarked.
  EXPECT_EQ(marks(desktop_detail::mark_apps(apps, Json(10.0))), "1000-");
  // With no frontmost pid, C and E, which have no pid, are marked, while A and B, which have one,
  // are not.
  EXPECT_EQ(marks(desktop_detail::mark_apps(apps, std::nullopt)), "0011-");
  EXPECT_EQ(desktop_detail::mark_apps(apps, std::nullopt).size(), 5u);

  std::vector<desktop_detail::WindowRecord> windows(3);
  windows[1].is_focused = true;
  windows[1].pid = Json(7);
  windows[2].is_focused = true;
  windows[2].pid = Json(8);
  // The first focused window in order gives the pid, so windows[1]'s 7 wins over windows[2]'s 8;
  // with no focused window there is none.
  EXPECT_EQ(desktop_detail::frontmost_pid(windows), Json(7));
  windows[1].is_focused = false;
  windows[2].is_focused = false;
  EXPECT_EQ(desktop_detail::frontmost_pid(windows), std::nullopt);
}

}  // namespace
}  // namespace nrv
