// The process's engine as built from the engine settings, run for real against the stand-in
// agent-desktop helper and cua-driver program: which engine a start picks, the fallback record,
// the switch back once the permissions are granted, and the texts of a start that cannot work.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/engine_selection.hpp"
#include "nrv/computer/switching_engine.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFallbackRecord =
    "[nrv_computer::engine][INFO] computer-engine-fallback engine=cua-driver";
const std::string kNotRunningReason = "The desktop's accessibility service isn't running.";

Json permissions_reply(const std::string& state, std::optional<std::string> message = {}) {
  Json accessibility = {{"state", state}};
  if (message) {
    accessibility["message"] = *message;
  }
  return Json{{"commands",
               {{"permissions",
                 {{"reply", {{"ok", true}, {"data", {{"accessibility", accessibility}}}}}}}}}};
}

class EngineSelection : public ::testing::Test {
 protected:
  EngineSelection() {
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    desktop_script(Json::object());
  }

  // What the stand-in agent-desktop helper answers from now on.
  void desktop_script(const Json& document) {
    test::write_file(desktop_script_path_, document.dump());
  }

  static DesktopEngineTimings timings() {
    DesktopEngineTimings timings;
    timings.driver.probe_retry = 5ms;
    return timings;
  }

  std::shared_ptr<SwitchingEngine> switching(const EngineEnv& env,
                                             const EngineContext& context = {}) {
    auto engine =
        std::dynamic_pointer_cast<SwitchingEngine>(build_desktop_engine(env, context, timings()));
    EXPECT_NE(engine, nullptr);
    return engine;
  }

  EngineStartResult start(ComputerEngine& engine) {
    return test::run_until_done(io_, engine.start_engine());
  }
  void stop(ComputerEngine& engine) { test::run_until_done(io_, engine.stop_engine()); }

  // Declared first: the engines made below are dropped before the runtime they used.
  boost::asio::io_context io_;
  test::TempDir dir_;
  fs::path runtime_ = dir_ / "run";
  fs::path desktop_script_path_ = dir_ / "agent-desktop.json";
  test::ScopedEnv desktop_script_env_{"NRV_FAKE_AGENT_DESKTOP_SCRIPT",
                                      desktop_script_path_.c_str()};
  test::ScopedEnv driver_script_env_{"NRV_FAKE_CUA_DRIVER_SCRIPT", nullptr};
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  test::LogCapture log_;

  const EngineEnv stand_ins_{.agent_desktop_path = fs::path(NRV_FAKE_AGENT_DESKTOP),
                             .cua_driver_path = fs::path(NRV_FAKE_CUA_DRIVER)};
};

TEST_F(EngineSelection, NotGrantedStartsTheDriverAndGrantedLaterStopsItBeforeTheFirstStarts) {
  auto engine = switching(stand_ins_);
  ASSERT_NE(engine, nullptr);
  const SharedEngine driver = engine->second();

  // The stand-in's default reply carries no accessibility state: not granted.
  EXPECT_EQ(start(*engine), EngineStartResult("0.37.2"));
  EXPECT_EQ(engine->engine_name(), "cua-driver");
  EXPECT_TRUE(driver->is_running());
  EXPECT_EQ(log_.count(kFallbackRecord), 1u) << log_.text();

  desktop_script(permissions_reply("granted"));
  EXPECT_EQ(start(*engine), EngineStartResult("1.4.0"));
  EXPECT_EQ(engine->engine_name(), "agent-desktop");
  EXPECT_FALSE(driver->is_running()) << "the driver's server was not stopped";
  EXPECT_TRUE(engine->is_running());
  EXPECT_EQ(log_.count(kFallbackRecord), 1u);

  // Revoked again: back to the driver at the next start, the agent-desktop engine stopped.
  desktop_script(permissions_reply("Granted"));
  EXPECT_EQ(start(*engine), EngineStartResult("0.37.2"));
  EXPECT_EQ(engine->engine_name(), "cua-driver");
  EXPECT_FALSE(engine->first()->is_running());
  stop(*engine);
  EXPECT_FALSE(driver->is_running());
}

TEST_F(EngineSelection, TheSettingsAreReadOnceAndLaterChangesHaveNoEffect) {
  desktop_script(permissions_reply("granted"));
  test::ScopedEnv helper(std::string(kAgentDesktopPathVariable), NRV_FAKE_AGENT_DESKTOP);
  test::ScopedEnv choice(std::string(kEngineChoiceVariable), nullptr);
  const SharedEngine engine = build_desktop_engine(read_engine_env(), {}, timings());

  test::ScopedEnv moved(std::string(kAgentDesktopPathVariable), "/no/such/agent-desktop");
  test::ScopedEnv chosen(std::string(kEngineChoiceVariable), "cua-driver");
  EXPECT_EQ(start(*engine), EngineStartResult("1.4.0"));
  EXPECT_EQ(engine->engine_name(), "agent-desktop");
}

// Starts that cannot work, and the text each gives.
struct FailedStart {
  const char* name;
  EngineEnv env;
  // Copies the stand-in helper into the resources folder as agent-desktop (no cua-driver).
  bool helper_in_resources;
  Json helper_script;
  std::string error;
  bool fallback_record;
};

void PrintTo(const FailedStart& c, std::ostream* out) { *out << c.name; }

class FailedStarts : public EngineSelection, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStarts, AnswerTheTextThatNamesTheCause) {
  const FailedStart& c = GetParam();
  desktop_script(c.helper_script);
  EngineContext context;
  if (c.helper_in_resources) {
    context.resources_dir = dir_ / "resources";
    const fs::path helper = *resource_helper_path(context, "agent-desktop") / "agent-desktop";
    fs::create_directories(helper.parent_path());
    fs::copy_file(NRV_FAKE_AGENT_DESKTOP, helper);
  }
  const SharedEngine engine = build_desktop_engine(c.env, context, timings());

  EXPECT_EQ(start(*engine), EngineStartResult(std::unexpected(c.error)));
  EXPECT_EQ(engine->engine_name(), "cua-driver");
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(log_.count(kFallbackRecord), c.fallback_record ? 1u : 0u) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStarts,
    ::testing::Values(
        // Neither helper has a path: the fallback, and the reinstall text.
        FailedStart{
            "NoResourcesNoOverrides", {}, false, Json::object(), std::string(kEngineMissing), true},
        // The driver engine alone, its program named but not there.
        FailedStart{"DriverChosenAtAMissingPath",
                    {.cua_driver_path = "/no/such/cua-driver", .engine_choice = "cua-driver"},
                    false,
                    Json::object(),
                    std::string(kEngineMissing),
                    false},
        // The helper refuses with its reason and no driver is installed: the reason, not the
        // reinstall text.
        FailedStart{"HelperReasonWithoutDriver",
                    {},
                    true,
                    permissions_reply("denied", kNotRunningReason),
                    kNotRunningReason,
                    true},
        FailedStart{"HelperReasonWithoutDriverByOverride",
                    {.agent_desktop_path = fs::path(NRV_FAKE_AGENT_DESKTOP)},
                    false,
                    permissions_reply("denied", kNotRunningReason),
                    kNotRunningReason,
                    true},
        // An error reply is the helper's reason too.
        FailedStart{"HelperErrorWithoutDriver",
                    {},
                    true,
                    Json{{"commands",
                          {{"permissions",
                            {{"reply",
                              {{"ok", false},
                               {"data", nullptr},
                               {"error",
                                {{"code", "NO_DISPLAY"},
                                 {"message", "No X display could be opened."}}}}}}}}}},
                    "No X display could be opened.",
                    true},
        // A refusal without a reason leaves the text as it was.
        FailedStart{"HelperWithoutReason",
                    {},
                    true,
                    permissions_reply("denied"),
                    std::string(kEngineMissing),
                    true},
        // A helper that cannot run gives no reason of its own.
        FailedStart{"HelperThatCrashes",
                    {},
                    true,
                    Json{{"commands", {{"permissions", {{"stderr", "boom"}, {"exit", 3}}}}}},
                    std::string(kEngineMissing),
                    true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv
