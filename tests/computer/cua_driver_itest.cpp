// The driver engine against the stand-in cua-driver program, run for real: the version probe,
// the server's start, readiness, stop and death, and the calls.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_printers.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cua_driver.hpp"
#include "nrv/test/temp_dir.hpp"
#include "process_watch.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The host bundle id handed to every engine here; the server's command line carries it after
// --host-bundle-id, and the socket folder's name is built from it.
constexpr const char* kBundleId = "ai.norvessa.desktop";

// Waits far longer than any test needs: only a start that never ends could reach these.
CuaDriverTimings quick_timings() {
  CuaDriverTimings timings;
  timings.version_limit = 60s;
  timings.ready_deadline = 1h;
  timings.probe_limit = 60s;
  // A short retry keeps readiness loops quick, since each probe that fails is followed by this
  // wait.
  timings.probe_retry = 5ms;
  timings.call_limit = 60s;
  return timings;
}

class CuaDriverEngineTest : public ::testing::Test {
 protected:
  // Makes the runtime folder XDG_RUNTIME_DIR points to, closed to other users, and writes an empty
  // script so each test starts from the program's default behaviour.
  CuaDriverEngineTest() {
    std::filesystem::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    script(Json::object());
  }

  void script(Json document) {
    // Every script names the log, so each run of the scripted program appends one record there for
    // records() to read back.
    document["log"] = log_.string();
    test::write_file(script_path_, document.dump());
  }

  // Defaults to the built scripted driver; passing nullopt, a missing path or a folder is how the
  // missing-program test reaches that case.
  std::shared_ptr<CuaDriverEngine> make_engine(
      CuaDriverTimings timings = quick_timings(),
      std::optional<std::filesystem::path> program = std::filesystem::path(NRV_FAKE_CUA_DRIVER)) {
    return std::make_shared<CuaDriverEngine>(std::move(program), kBundleId, timings);
  }

  // start, stop and call each run one engine coroutine on io_ until it is done, so a test reads as
  // plain sequential steps.
  EngineStartResult start(CuaDriverEngine& engine) {
    return test::run_until_done(io_, engine.start_engine());
  }
  void stop(CuaDriverEngine& engine) { test::run_until_done(io_, engine.stop_engine()); }
  // The default token is never cancelled; the timeout test passes one cancelled beforehand.
  EngineResult call(CuaDriverEngine& engine, std::string tool, Json arguments = Json::object(),
                    CancellationToken cancel = {}) {
    return test::run_until_done(io_,
                                engine.call_tool(std::move(tool), std::move(arguments), cancel));
  }

  // Every run of the stand-in so far, in order. The stand-in writes each line in one write, yet
  // a read between the pages of that write sees the line cut: a line without its end is a run
  // still being written down, not yet one.
  std::vector<Json> records() const {
    std::vector<Json> found;
    std::ifstream in(log_);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // start marks where the next line begins; the loop takes each piece that ends in a newline, so
    // for "a\nb\nc" it keeps a and b and leaves c, a line still being written.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
      // Json::parse throws on a complete line that is not JSON, failing the test.
      found.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return found;
  }
  std::vector<Json> records_of(const std::string& role) const {
    std::vector<Json> found;
    for (auto& record : records()) {
      // args[0] is the first word of the run's command line: "serve", "call" or "--version".
      if (!record["args"].empty() && record["args"][0] == role) {
        found.push_back(record);
      }
    }
    return found;
  }
  // The calls of one tool (the readiness probes are calls too).
  std::vector<Json> calls_of(const std::string& tool) const {
    std::vector<Json> found;
    for (auto& record : records_of("call")) {
      // A call's command line is call, --socket, the socket path and the tool, so the tool sits at
      // index 3.
      if (record["args"].size() == 4 && record["args"][3] == tool) {
        found.push_back(record);
      }
    }
    return found;
  }
  pid_t server_pid(std::size_t index = 0) const {
    // at() throws when fewer server runs were logged than the index asks for, so a test that never
    // reached a server fails here.
    return records_of("serve").at(index)["pid"].get<pid_t>();
  }

  // Declared first: the engines made below are dropped before the runtime they used.
  asio::io_context io_;
  test::TempDir dir_;
  // Members are set up in declaration order, so these paths exist before the environment entries
  // below take pointers into them, and those pointers stay valid for the fixture's life.
  std::filesystem::path runtime_ = dir_ / "run";
  std::filesystem::path log_ = dir_ / "runs.log";
  std::filesystem::path script_path_ = dir_ / "script.json";
  test::ScopedEnv script_env_{"NRV_FAKE_CUA_DRIVER_SCRIPT", script_path_.c_str()};
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

TEST_F(CuaDriverEngineTest, StartRunsTheServerWithItsCommandLineAndStopEndsIt) {
  auto engine = make_engine();
  EXPECT_EQ(engine->engine_name(), "cua-driver");
  EXPECT_FALSE(engine->is_running());
  // A start that succeeds answers with the version the probe read from the program's output.
  EXPECT_EQ(start(*engine), "0.37.2");
  EXPECT_EQ(engine->version(), "0.37.2");
  ASSERT_TRUE(engine->is_running());

  const auto serves = records_of("serve");
  ASSERT_EQ(serves.size(), 1U);
  // The socket path is known only while a server runs; value() throws when there is none.
  const std::string socket = engine->socket_path().value();
  EXPECT_EQ(serves[0]["args"],
            Json({"serve", "--embedded", "--socket", socket, "--dangerously-bypass-approvals",
                  "--host-bundle-id", kBundleId}));
  // Telemetry is switched off in the environment of the server as well as of each call.
  EXPECT_EQ(serves[0]["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0");
  // The socket's name carries this process's id, in a folder only this user may enter.
  const std::filesystem::path socket_path(socket);
  EXPECT_EQ(socket_path.parent_path(), runtime_ / "ai.norvessa.desktop.cua");
  const std::string prefix = "norvessa-cua-" + std::to_string(::getpid()) + "-";
  const std::string name = socket_path.filename().string();
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // After the prefix only digits may follow, so the name holds nothing that depends on the
  // environment.
  EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
  struct stat info {};
  ASSERT_EQ(::stat(socket_path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  // The version probe, then readiness probes with an empty object on standard input.
  const auto versions = records_of("--version");
  ASSERT_EQ(versions.size(), 1U);
  EXPECT_EQ(versions[0]["args"], Json({"--version"}));
  const auto probes = calls_of("get_recording_state");
  ASSERT_FALSE(probes.empty());
  // The last probe is the one that answered; earlier ones may have found no server yet.
  EXPECT_EQ(probes.back()["args"], Json({"call", "--socket", socket, "get_recording_state"}));
  EXPECT_EQ(probes.back()["stdin"], "{}");
  EXPECT_EQ(probes.back()["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0");

  const pid_t server = server_pid();
  EXPECT_FALSE(test::process_dead(server));
  stop(*engine);
  EXPECT_FALSE(engine->is_running());
  // The stop does not return until the server process has died.
  EXPECT_TRUE(test::process_dead(server));
  // The version stays after a stop; a second stop does nothing.
  EXPECT_EQ(engine->version(), "0.37.2");
  stop(*engine);
}

TEST_F(CuaDriverEngineTest, VersionProbe) {
  struct Case {
    std::string name;
    Json version;
    EngineStartResult result;
  };
  // Every failed start reports the same text, whatever went wrong.
  const std::string fails(kEngineCouldNotStart);
  const std::vector<Case> cases = {
      {"name, version and build", {{"stdout", "cua-driver 0.37.2 (build 77)\n"}}, "0.37.2"},
      {"an empty part is skipped", {{"stdout", "1..2.3 foo 4.5.6"}}, "4.5.6"},
      {"two parts are no version", {{"stdout", "v1.2"}}, std::unexpected(fails)},
      {"the exit code is not looked at", {{"stdout", "cua-driver 1.2.3"}, {"exit", 2}}, "1.2.3"},
      {"only standard output counts",
       {{"stdout", ""}, {"stderr", "1.2.3"}},
       std::unexpected(fails)},
      {"a probe that hangs", {{"stdout", "1.2.3"}, {"hang", true}}, std::unexpected(fails)},
  };
  for (const auto& c : cases) {
    script({{"version", c.version}});
    // Only the hanging probe may meet a short limit: a probe that answers must never race it, as
    // a busy machine can take longer than that just to start the driver.
    CuaDriverTimings timings = quick_timings();
    // Without the hang the probe answers at once, so the hour-long default limit is never reached.
    if (c.version.value("hang", false)) timings.version_limit = 300ms;
    auto engine = make_engine(timings);
    EXPECT_EQ(start(*engine), c.result) << c.name;
    // A failed probe must leave no server running.
    EXPECT_EQ(engine->is_running(), c.result.has_value()) << c.name;
  }
}

TEST_F(CuaDriverEngineTest, MissingProgramIsAMissingComponent) {
  const std::vector<std::optional<std::filesystem::path>> programs = {
      std::nullopt, dir_ / "no-such-driver", dir_.path()};
  for (const auto& program : programs) {
    auto engine = make_engine(quick_timings(), program);
    // All three kinds of program count as missing, and a call afterwards finds no running engine.
    EXPECT_EQ(start(*engine), std::unexpected(std::string(kEngineMissing)));
    EXPECT_EQ(call(*engine, "click"), std::unexpected(std::string(kEngineNotRunning)));
  }
  // Nothing is run at all, not even the version probe, so the log stays empty.
  EXPECT_TRUE(records().empty());
}

TEST_F(CuaDriverEngineTest, ServerThatEndsDuringReadinessFailsTheStartThen) {
  // The deadline is an hour: only the server's end can finish this start.
  script({{"serve", {{"never_ready", true}, {"exit_after_ms", 300}, {"exit", 1}}}});
  auto engine = make_engine();
  EXPECT_EQ(start(*engine), std::unexpected(std::string(kEngineCouldNotStart)));
  EXPECT_FALSE(engine->is_running());
  // The failed start does not try a second server.
  EXPECT_EQ(records_of("serve").size(), 1U);
}

TEST_F(CuaDriverEngineTest, ServerNeverReadyIsKilledAtTheDeadline) {
  script({{"serve", {{"never_ready", true}}}});
  CuaDriverTimings timings = quick_timings();
  // With a 50 ms deadline the readiness loop gives up after a few probes and must kill the server
  // it started.
  timings.ready_deadline = 50ms;
  auto engine = make_engine(timings);
  EXPECT_EQ(start(*engine), std::unexpected(std::string(kEngineCouldNotStart)));
  EXPECT_FALSE(engine->is_running());
  EXPECT_TRUE(test::process_dead(server_pid()));
  // At least one readiness probe was sent before the deadline passed.
  EXPECT_FALSE(calls_of("get_recording_state").empty());
}

TEST_F(CuaDriverEngineTest, LateServerIsWaitedFor) {
  // The server answers probes only after 100 ms; the loop keeps retrying until then.
  script({{"serve", {{"ready_after_ms", 100}}}});
  auto engine = make_engine();
  EXPECT_EQ(start(*engine), "0.37.2");
  EXPECT_TRUE(engine->is_running());
}

TEST_F(CuaDriverEngineTest, StartWhileRunningStartsNothing) {
  auto engine = make_engine();
  ASSERT_EQ(start(*engine), "0.37.2");
  // A second start while the server runs answers with the known version and runs neither the probe
  // nor a server.
  const auto runs = records().size();
  EXPECT_EQ(start(*engine), "0.37.2");
  EXPECT_EQ(records().size(), runs);
}

TEST_F(CuaDriverEngineTest, TwoStartsAtOnceStartOneServer) {
  // The delay keeps the first start inside its readiness loop while the second one begins.
  script({{"serve", {{"ready_after_ms", 50}}}});
  auto engine = make_engine();
  std::vector<EngineStartResult> results;
  for (int i = 0; i < 2; ++i) {
    // Both starts are spawned before the loop runs, so the second sees the first still under way
    // and waits for its result instead of starting its own server.
    asio::co_spawn(io_, engine->start_engine(), [&](std::exception_ptr, EngineStartResult result) {
      results.push_back(std::move(result));
    });
  }
  io_.run();
  // An io_context whose run() has returned must be restarted before it can run again.
  io_.restart();
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0], "0.37.2");
  EXPECT_EQ(results[1], "0.37.2");
  EXPECT_EQ(records_of("serve").size(), 1U);
  EXPECT_EQ(records_of("--version").size(), 1U);
}

TEST_F(CuaDriverEngineTest, ServerKilledFromOutsideIsNoticedAndReplacedOnTheNextStart) {
  auto engine = make_engine();
  ASSERT_EQ(start(*engine), "0.37.2");
  const std::string first_socket = engine->socket_path().value();
  // SIGKILL from outside, not through the engine; the engine has to notice the death by itself.
  ASSERT_EQ(::kill(server_pid(), SIGKILL), 0);
  // eventually polls until the engine reports it is no longer running.
  ASSERT_TRUE(test::eventually([&] { return !engine->is_running(); }));
  EXPECT_EQ(call(*engine, "click", {{"x", 1}}), std::unexpected(std::string(kEngineNotRunning)));

  ASSERT_EQ(start(*engine), "0.37.2");
  ASSERT_EQ(records_of("serve").size(), 2U);
  // A new server gets a new socket name, so the dead server's socket is not reused.
  EXPECT_NE(engine->socket_path().value(), first_socket);
  auto answer = call(*engine, "click", {{"x", 1}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->is_error);
}

// A stop while a start is under way: the start gives up, kills what it started and fails; the
// stop does not wait for it. A stop from before the start began does not count.
TEST_F(CuaDriverEngineTest, StopDuringStartEndsTheStart) {
  struct Case {
    std::string name;
    Json script;
    std::string role_to_wait_for;  // the stop comes once this run of the stand-in has begun
    bool server_started;
  };
  const std::vector<Case> cases = {
      {"during the readiness loop", {{"serve", {{"ready_after_ms", 300}}}}, "serve", true},
      {"during the version probe", {{"version", {{"delay_ms", 200}}}}, "--version", false},
  };
  for (const auto& c : cases) {
    // Removing the log lets records_of see only the runs of this case.
    std::filesystem::remove(log_);
    script(c.script);
    auto engine = make_engine();  // the readiness deadline is an hour away
    std::optional<EngineStartResult> started;
    asio::co_spawn(io_, engine->start_engine(),
                   [&](std::exception_ptr, EngineStartResult result) { started = result; });
    bool stopped = false;
    // A second coroutine polls the log every 2 ms until the chosen run has begun, then stops the
    // engine while the start is still in progress.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          while (records_of(c.role_to_wait_for).empty()) {
            tick.expires_after(2ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_await engine->stop_engine();
          stopped = true;
          // The stop came back while the start still runs.
          EXPECT_FALSE(started) << c.name;
        },
        [](std::exception_ptr error) {
          // Rethrowing lets a failure inside the coroutine escape io_.run() and fail the test
          // instead of being lost.
          if (error) {
            std::rethrow_exception(error);
          }
        });
    io_.run();
    io_.restart();
    EXPECT_TRUE(stopped) << c.name;
    ASSERT_TRUE(started) << c.name;
    EXPECT_EQ(*started, std::unexpected(std::string(kEngineCouldNotStart))) << c.name;
    EXPECT_FALSE(engine->is_running()) << c.name;
    const auto serves = records_of("serve");
    // A stop during the version probe comes before any server is started.
    ASSERT_EQ(serves.size(), c.server_started ? 1U : 0U) << c.name;
    if (c.server_started) {
      EXPECT_TRUE(test::process_dead(server_pid())) << c.name;
    }
  }

  // A stop before the start: the start goes on.
  std::filesystem::remove(log_);
  script(Json::object());
  auto engine = make_engine();
  // A stop with no start in progress leaves nothing behind that would cancel a later start.
  stop(*engine);
  EXPECT_EQ(start(*engine), "0.37.2");
  EXPECT_TRUE(engine->is_running());
}

TEST_F(CuaDriverEngineTest, SocketPathTooLongFailsTheStart) {
  // 107 bytes is the most a socket path may hold.
  std::filesystem::path deep = runtime_;
  // Folders are added until the runtime path holds at least 100 bytes; the socket folder and
  // socket name then push the full path past the limit.
  while (deep.string().size() < 100) {
    deep /= "folder";
  }
  std::filesystem::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", deep.c_str());
  auto engine = make_engine();
  EXPECT_EQ(start(*engine), std::unexpected(std::string(kEngineCouldNotStart)));
  // The length is checked before the server is run, so no server record appears.
  EXPECT_TRUE(records_of("serve").empty());
}

TEST_F(CuaDriverEngineTest, CallSendsCompactSortedJsonOnStandardInput) {
  auto engine = make_engine();
  ASSERT_EQ(start(*engine), "0.37.2");
  // Keys given out of order, with a non-ASCII character and a newline inside a string.
  Json arguments = Json::parse(R"({"y": 1, "x": 2, "button": "left", "text": "é \n"})");
  auto answer = call(*engine, "click", arguments);
  ASSERT_TRUE(answer) << answer.error();
  const auto clicks = calls_of("click");
  ASSERT_EQ(clicks.size(), 1U);
  // The call sends compact JSON with sorted keys; the é goes as is and the newline is escaped.
  EXPECT_EQ(clicks[0]["stdin"], R"({"button":"left","text":"é \n","x":2,"y":1})");
  EXPECT_EQ(clicks[0]["args"], Json({"call", "--socket", *engine->socket_path(), "click"}));
  EXPECT_EQ(clicks[0]["env"]["CUA_DRIVER_RS_TELEMETRY_ENABLED"], "0");
  // A JSON answer becomes indented text plus its parsed value as the structured part, with no
  // picture and no error.
  EXPECT_EQ(*answer, (EngineOutcome{"{\n  \"ok\": true\n}", std::nullopt,
                                    Json::parse(R"({"ok":true})"), false}));
}

TEST_F(CuaDriverEngineTest, ShrunkScreenshotScalesLaterCoordinates) {
  // The scripted desktop read answers with a 2560 by 1440 picture, larger than the 1280 limit.
  script({{"tools",
           {{"get_desktop_state",
             {{"reply", {{"windows", Json::array()}}},
              {"picture", {{"prefix", "screenshot"}, {"width", 2560}, {"height", 1440}}}}}}}});
  auto engine = make_engine();
  ASSERT_EQ(start(*engine), "0.37.2");
  EXPECT_EQ(engine->screenshot_scale(), 1.0);

  auto desktop = call(*engine, "get_desktop_state");
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(desktop->image);
  // The picture is halved to 1280 by 720, and the engine keeps 2560 / 1280 = 2.0 as its scale.
  EXPECT_EQ(desktop->image->width, 1280U);
  EXPECT_EQ(desktop->image->height, 720U);
  EXPECT_EQ(desktop->image->mime_type, "image/png");
  EXPECT_EQ(engine->screenshot_scale(), 2.0);
  EXPECT_EQ(desktop->text.find("_b64"), std::string::npos);
  // The picture's data is taken out of the text, while the sizes the driver reported stay in it.
  EXPECT_NE(desktop->text.find("\"screenshot_width\": 2560"), std::string::npos);

  ASSERT_TRUE(call(*engine, "click", {{"x", 100}, {"y", 50}}));
  // The second click names an element, so its coordinates are sent unscaled.
  ASSERT_TRUE(call(*engine, "click", {{"x", 100}, {"y", 50}, {"element_token", "s0000000a:1"}}));
  // Other tools leave the scale alone.
  ASSERT_TRUE(call(*engine, "get_window_state", {{"max_dimension", 5000}}));
  EXPECT_EQ(engine->screenshot_scale(), 2.0);

  // A screenshot that needs no shrinking sets the scale back to 1.
  script({{"tools",
           {{"get_desktop_state",
             {{"picture", {{"prefix", "screenshot"}, {"width", 800}, {"height", 600}}}}}}}});
  auto small = call(*engine, "get_desktop_state");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->image->width, 800U);
  EXPECT_EQ(engine->screenshot_scale(), 1.0);
  ASSERT_TRUE(call(*engine, "click", {{"x", 100}, {"y", 50}}));

  const auto clicks = calls_of("click");
  ASSERT_EQ(clicks.size(), 3U);
  // 100 and 50 times the scale of 2.0 give 200.0 and 100.0, sent as doubles.
  EXPECT_EQ(clicks[0]["stdin"], R"({"x":200.0,"y":100.0})");
  EXPECT_EQ(clicks[1]["stdin"], R"({"element_token":"s0000000a:1","x":100,"y":50})");
  // After the scale is back at 1 the coordinates go out as the integers given.
  EXPECT_EQ(clicks[2]["stdin"], R"({"x":100,"y":50})");
  EXPECT_EQ(calls_of("get_window_state").at(0)["stdin"], R"({"max_dimension":1280})");
}

TEST_F(CuaDriverEngineTest, AnswersBecomeOutcomes) {
  // 2500 letters between leading spaces and a newline: trimmed, then cut to the 2000-character
  // limit.
  const std::string long_output = "  " + std::string(2500, 'o') + "\n";
  script({{"tools",
           {{"failed_effect", {{"reply", {{"isError", false}, {"effect", "failed"}}}}},
            {"snake_flag", {{"reply", {{"isError", false}, {"is_error", true}}}}},
            {"exit_three", {{"stdout", long_output}, {"exit", 3}}},
            {"plain_text", {{"stdout", "  done \n"}}},
            {"no_words", {{"exit", 1}}}}}});
  auto engine = make_engine();
  ASSERT_EQ(start(*engine), "0.37.2");
  struct Case {
    std::string tool;
    std::string text;
    bool structured;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"failed_effect", "{\n  \"effect\": \"failed\",\n  \"isError\": false\n}", true, true},
      {"snake_flag", "{\n  \"isError\": false,\n  \"is_error\": true\n}", true, false},
      {"exit_three", std::string(2000, 'o'), false, true},
      {"plain_text", "done", false, false},
      {"no_words", std::string(kCuaDriverNoAnswer), false, true},
  };
  for (const auto& c : cases) {
    auto outcome = call(*engine, c.tool);
    ASSERT_TRUE(outcome) << c.tool << ": " << outcome.error();
    EXPECT_EQ(outcome->text, c.text) << c.tool;
    EXPECT_EQ(outcome->structured.has_value(), c.structured) << c.tool;
    EXPECT_EQ(outcome->is_error, c.is_error) << c.tool;
    // None of these answers carries a picture.
    EXPECT_FALSE(outcome->image) << c.tool;
  }
}

TEST_F(CuaDriverEngineTest, CallsThatDoNotEndInTimeOrAreCancelledFail) {
  script({{"tools", {{"wait", {{"hang", true}}}}}});
  CuaDriverTimings timings = quick_timings();
  // The hanging tool meets the 200 ms limit and times out.
  timings.call_limit = 200ms;
  auto engine = make_engine(timings);
  ASSERT_EQ(start(*engine), "0.37.2");
  EXPECT_EQ(call(*engine, "wait"), std::unexpected(std::string(kCuaDriverTimedOut)));

  CancellationToken cancel;
  // A token cancelled before the call ends it as aborted rather than timed out.
  cancel.cancel();
  EXPECT_EQ(call(*engine, "wait", Json::object(), cancel),
            std::unexpected(std::string(kCuaDriverAborted)));
}

}  // namespace
}  // namespace nrv
