// The identity check around a helper run and the reading of a helper's JSON answer, with a
// scripted browser system and runner.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "browser_fakes.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using test::FakeBrowserRunner;
using test::FakeBrowserSystem;

// Checks the fixed environment given to every helper run and the browser endpoint address the
// helper is pointed at.
TEST(BrowserRunner, HelperEnvironment) {
  test::TempDir runtime;
  // A TempDir counts as a private runtime folder, as the "private" case below shows, so the
  // inherited one is kept and no XDG_RUNTIME_DIR pair is expected in the list.
  const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
  // The whole list is compared at once, so no extra pair may appear; the settings path passed in
  // comes back unchanged as AGENT_BROWSER_CONFIG.
  EXPECT_EQ(browser_helper_env("/d/browser/agent-browser.json"),
            (EnvPairs{{"AGENT_BROWSER_SESSION", "norvessa"},
                      {"AGENT_BROWSER_NAMESPACE", "norvessa"},
                      {"AGENT_BROWSER_CONTENT_BOUNDARIES", "1"},
                      {"AGENT_BROWSER_NO_VERSION_CHECK", "1"},
                      {"AGENT_BROWSER_IDLE_TIMEOUT_MS", "900000"},
                      {"AGENT_BROWSER_NO_AUTO_DIALOG", "1"},
                      {"AGENT_BROWSER_CONFIG", "/d/browser/agent-browser.json"}}));
  // Port 21000 and id "ab-12" give the loopback DevTools browser address; this is the same form
  // that call_browser_helper passes after --cdp in JsonAnswers.
  EXPECT_EQ(helper_browser_address(21000, "ab-12"), "ws://127.0.0.1:21000/devtools/browser/ab-12");
}

// The helper keeps its socket and records under its runtime folder: the inherited one only when
// it is the user's own and private; else a private folder of the user's own whose name carries
// the user id, in the temporary folder, or under the state folder when that one is taken.
TEST(BrowserRunner, TheHelpersRuntimeFolderIsAlwaysPrivate) {
  test::TempDir scratch;
  const fs::path temporary = scratch / "tmp";
  const fs::path state = scratch / "state";
  fs::create_directories(temporary);
  // World-writable with the sticky bit, like the system's temporary folder, so the helper must
  // make its own private folder inside rather than use this one.
  fs::permissions(temporary, fs::perms::all | fs::perms::sticky_bit);
  const test::ScopedEnv temporary_env("TMPDIR", temporary.c_str());
  const test::ScopedEnv state_env("XDG_STATE_HOME", state.c_str());
  // The per-user name carries the effective user id, so for uid 1000 the folder is
  // ai.norvessa.desktop-1000.
  const fs::path own_temporary = temporary / ("ai.norvessa.desktop-" + std::to_string(geteuid()));
  const fs::path own_state = state / "ai.norvessa.desktop";
  const fs::path open_folder = scratch / "open";
  fs::create_directories(open_folder);
  // Open to every user, so it is never accepted as the runtime folder.
  fs::permissions(open_folder, fs::perms::all | fs::perms::sticky_bit);
  // The link points at a private folder, yet it is still refused: the check looks at the link
  // itself.
  fs::create_directory_symlink(scratch.path(), scratch / "link");
  const struct {
    const char* name;
    std::optional<std::string> runtime;
    bool temporary_taken;
    // The runtime field being none means XDG_RUNTIME_DIR is unset for that case.
    std::optional<fs::path> given;  // none: the inherited one is kept
  } cases[] = {
      {"private", scratch.path().native(), false, std::nullopt},
      {"shared with others", open_folder.native(), false, own_temporary},
      {"a link", (scratch / "link").native(), false, own_temporary},
      {"missing", (scratch / "missing").native(), false, own_temporary},
      {"not a full path", "run", false, own_temporary},
      {"unset", std::nullopt, false, own_temporary},
      {"shared, the temporary name taken", open_folder.native(), true, own_state},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Each case starts with no per-user temporary folder, so neither a folder made by an earlier
    // case nor a planted file carries over.
    fs::remove_all(own_temporary);
    if (each.temporary_taken) {
      // A plain file holds the per-user name, so no folder can be made there and the helper falls
      // back to the state folder.
      test::write_file(own_temporary, "someone else's\n");
    }
    const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                                      each.runtime ? each.runtime->c_str() : nullptr);
    const EnvPairs environment = browser_helper_env("/d/agent-browser.json");
    std::optional<fs::path> given;
    // If several XDG_RUNTIME_DIR pairs appeared, the last one would be kept; none means the
    // inherited folder is left as it is.
    for (const auto& [name, value] : environment) {
      if (name == "XDG_RUNTIME_DIR") {
        given = value;
      }
    }
    EXPECT_EQ(given, each.given);
    if (given) {
      struct stat info {};
      // lstat rather than stat, so a link standing where the folder should be fails the S_ISDIR
      // check.
      ASSERT_EQ(lstat(given->c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      // Only the permission bits are compared: owner read, write and search, and nothing for group
      // or others.
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
}

// A socket's path has at most 107 bytes: a runtime folder that would make the helper's longer is
// not given; where every one would, the helper keeps its run files in its working folder, the
// browser's data folder, and names them from there.
TEST(BrowserRunner, TheHelpersSocketPathIsAlwaysShortEnough) {
  test::TempDir scratch;
  // A 60-byte component under the scratch folder makes the runtime, temporary and state candidates
  // all too long for the helper's socket path.
  const fs::path deep = scratch / std::string(60, 'd');
  fs::create_directories(deep / "tmp");
  fs::permissions(deep / "tmp", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(deep / "run");
  // Owner-only permissions keep this runtime folder private, so its length is the only reason it
  // is turned down.
  fs::permissions(deep / "run", fs::perms::owner_all);
  const test::ScopedEnv temporary_env("TMPDIR", (deep / "tmp").c_str());
  const test::ScopedEnv state_env("XDG_STATE_HOME", (deep / "state").c_str());
  const fs::path long_runtime = deep / "run";
  for (const char* runtime : {static_cast<const char*>(nullptr), long_runtime.c_str()}) {
    SCOPED_TRACE(runtime == nullptr ? "no runtime folder" : "a private but long one");
    const test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
    EnvPairs given;
    for (const auto& variable : browser_helper_env("/d/agent-browser.json")) {
      if (variable.first == "XDG_RUNTIME_DIR" || variable.first == "AGENT_BROWSER_SOCKET_DIR") {
        given.push_back(variable);
      }
    }
    // No runtime folder is given at all; the relative name "agent-browser" is resolved against the
    // helper's working folder, which JsonAnswers shows is the browser's data folder.
    EXPECT_EQ(given, (EnvPairs{{"AGENT_BROWSER_SOCKET_DIR", "agent-browser"}}));
  }
}

TEST(BrowserRunner, IdentityIsCheckedBeforeAndAfterTheRun) {
  struct Case {
    const char* name;
    // These are the ids the fake listener answers in turn, one per look: the first is taken before
    // the run and the second after it; none means no browser answers.
    std::deque<std::optional<std::string>> ids;
    std::size_t runs;
    std::optional<std::string> error;
    // This is the log tag expected exactly once when the check refuses.
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"unchanged", {"id-1", "id-1"}, 1, std::nullopt, nullptr},
      {"different before",
       {"id-2"},
       0,
       "The browser on this computer changed since it was checked, so nothing was done.",
       "computer-browser-changed-before-call"},
      {"gone before",
       {std::nullopt},
       0,
       "The browser on this computer changed since it was checked, so nothing was done.",
       "computer-browser-changed-before-call"},
      {"different after",
       {"id-1", "id-3"},
       1,
       "The browser on this computer changed while the step ran, so it was stopped. It may or "
       "may not have happened.",
       "computer-browser-changed-during-call"},
      {"gone after",
       {"id-1", std::nullopt},
       1,
       "The browser on this computer changed while the step ran, so it was stopped. It may or "
       "may not have happened.",
       "computer-browser-changed-during-call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowserSystem system;
    system.listeners[21000].ids = c.ids;
    FakeBrowserRunner runner;
    // This scripted output is used only when the run actually happens; otherwise it is never read.
    runner.results.push_back(StepOutput{"out", "err", true});
    test::LogCapture log;
    boost::asio::io_context io;
    auto result = test::run_until_done(
        io, check_browser_unchanged(system, runner, "/helper", {"--json"}, {}, "id-1", 21000));
    // A change seen before the run means the helper is never run; a change seen after it still
    // counts the one run.
    EXPECT_EQ(runner.runs.size(), c.runs);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(log.count(c.warning), 1u);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->stdout_text, "out");
    }
  }
}

TEST(BrowserRunner, RunErrorPassesThroughWhenTheBrowserStayed) {
  FakeBrowserSystem system;
  system.listeners[21000].ids = {"id-1"};
  FakeBrowserRunner runner;
  // The runner itself fails; its text must come back as the error unchanged, not replaced by a
  // browser-changed message.
  runner.results.push_back(std::unexpected(std::string("The browser step took too long.")));
  boost::asio::io_context io;
  auto result = test::run_until_done(
      io, check_browser_unchanged(system, runner, "/helper", {}, {}, "id-1", 21000));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The browser step took too long.");
}

TEST(BrowserRunner, JsonAnswers) {
  struct Case {
    std::string stdout_text;
    bool success;
    // An empty value means the call must fail with the one fixed message, whatever the helper
    // printed on stderr.
    std::optional<Json> data;
  };
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"a":1}})", true, Json{{"a", 1}}},
      {"\n  {\"success\":true,\"data\":[1,2]}  \n", true, Json{1, 2}},
      {R"({"success":true})", true, Json(nullptr)},
      {R"({"success":true})", false, Json(nullptr)},  // the exit code is not looked at
      {R"({"success":"true","data":1})", true, std::nullopt},
      {R"({"success":false,"data":1})", true, std::nullopt},
      {R"({"data":1})", true, std::nullopt},
      {R"([{"success":true}])", true, std::nullopt},
      {"not json", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdout_text);
    auto system = std::make_shared<FakeBrowserSystem>();
    system->listeners[21000].ids = {"id-1"};
    auto runner = std::make_shared<FakeBrowserRunner>();
    // The stderr text "helper says no" never reaches the error, which is always the fixed
    // sentence.
    runner->results.push_back(StepOutput{c.stdout_text, "helper says no", c.success});
    BrowserConfig config;
    config.data_dir = "/d/browser";
    config.system = system;
    config.runner = runner;
    // The session gives the helper program, the settings path, the browser id and the port, in
    // that order.
    BrowserSession session{"/app/agent-browser", "/d/browser/agent-browser.json", "id-1", 21000};
    boost::asio::io_context io;
    auto answer = test::run_until_done(
        io, call_browser_helper(config, session, {"get", "url"}, CancellationToken{}));
    if (c.data) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *c.data);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), "The browser didn't say what the page holds.");
    }
    ASSERT_EQ(runner->runs.size(), 1u);
    const auto& run = runner->runs[0];
    EXPECT_EQ(run.program, "/app/agent-browser");
    // The endpoint is built from the session's port and id; then come --json and then the step's
    // own words.
    EXPECT_EQ(run.arguments,
              (std::vector<std::string>{"--cdp", "ws://127.0.0.1:21000/devtools/browser/id-1",
                                        "--json", "get", "url"}));
    EnvPairs environment = browser_helper_env("/d/browser/agent-browser.json");
    // The endpoint's key, in the environment alone.
    environment.emplace_back("AGENT_BROWSER_CDP_HEADERS",
                             R"({"X-Norvessa-Browser-Key":"test-key"})");
    // The environment is the one from browser_helper_env for the session's settings path, with the
    // headers pair appended last.
    EXPECT_EQ(run.options.environment, environment);
    // The helper runs in the browser's data folder, which is where a relative
    // AGENT_BROWSER_SOCKET_DIR resolves.
    EXPECT_EQ(run.options.working_folder, std::filesystem::path("/d/browser"));
    // The helper is given no standard input.
    EXPECT_FALSE(run.options.input.has_value());
  }
}

}  // namespace
}  // namespace nrv
