// Which engine the process gets from the engine settings, and where its helper programs are
// looked for.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "nrv/computer/engine_selection.hpp"
#include "nrv/computer/switching_engine.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using test::ScopedEnv;

// Checks two selection rules through their public functions. build_desktop_engine, fed by
// read_engine_env, gives a SwitchingEngine only when the choice variable is unset, empty or
// exactly "agent-desktop"; that engine's first engine is an AgentDesktopEngine and its second a
// CuaDriverEngine. Any other value gives a plain CuaDriverEngine. agent_desktop_program and
// cua_driver_program return an explicit path override ahead of a path built from the context's
// resources folder, and return no path when neither is given. Each case is a value-parameterized
// gtest row, and its name field becomes the test's name.
struct ChoiceCase {
  const char* name;
  const char* choice;  // NORVESSA_COMPUTER_ENGINE; nullptr: unset
  bool switching;
};

// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class EngineChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(EngineChoice, OnlyNoChoiceOrExactlyAgentDesktopBuildsTheSwitchingEngine) {
  const ChoiceCase& c = GetParam();
  // c.choice is passed through as is, so the nullptr row runs with the variable unset rather than
  // set to an empty string.
  ScopedEnv choice(std::string(kEngineChoiceVariable), c.choice);

  // The engine is only built here, never started, and the final check expects it not to be
  // running.
  const SharedEngine engine = build_desktop_engine(read_engine_env(), EngineContext{});

  ASSERT_NE(engine, nullptr);
  if (c.switching) {
    auto* switching = dynamic_cast<SwitchingEngine*>(engine.get());
    ASSERT_NE(switching, nullptr);
    EXPECT_NE(dynamic_cast<AgentDesktopEngine*>(switching->first().get()), nullptr);
    EXPECT_NE(dynamic_cast<CuaDriverEngine*>(switching->second().get()), nullptr);
    // A fresh switching engine starts out on its first engine, the agent-desktop one.
    EXPECT_EQ(switching->current_engine(), switching->first());
  } else {
    EXPECT_NE(dynamic_cast<CuaDriverEngine*>(engine.get()), nullptr);
  }
  EXPECT_FALSE(engine->is_running());
}

// The near misses (a capital letter, a leading or trailing blank) show that the match is exact and
// case-sensitive, with no trimming; the lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, EngineChoice,
                         ::testing::Values(ChoiceCase{"Unset", nullptr, true},
                                           ChoiceCase{"Empty", "", true},
                                           ChoiceCase{"AgentDesktop", "agent-desktop", true},
                                           ChoiceCase{"OtherCapitals", "Agent-desktop", false},
                                           ChoiceCase{"BlankBefore", " agent-desktop", false},
                                           ChoiceCase{"BlankAfter", "agent-desktop ", false},
                                           ChoiceCase{"CuaDriver", "cua-driver", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct ProgramCase {
  const char* name;
  EngineEnv env;
  EngineContext context;
  std::optional<std::filesystem::path> agent_desktop;
  std::optional<std::filesystem::path> cua_driver;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class HelperPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(HelperPrograms, AnOverrideWinsOverTheResourcesFolderAndNothingIsGuessed) {
  const ProgramCase& c = GetParam();
  EXPECT_EQ(agent_desktop_program(c.env, c.context), c.agent_desktop);
  EXPECT_EQ(cua_driver_program(c.env, c.context), c.cua_driver);
}

// In this installed layout, agent-desktop sits in its own folder under bin, while cua-driver sits
// directly in bin, as the expected paths below show.
const EngineContext kInstalled{.resources_dir = "/opt/nv/lib/norvessa/resources"};

// The last row shows that an override is returned verbatim: a relative path is not resolved and a
// path to a missing file is not checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperPrograms,
    ::testing::Values(ProgramCase{"NoResourcesNoOverrides", {}, {}, std::nullopt, std::nullopt},
                      ProgramCase{"ResourcesFolder",
                                  {},
                                  kInstalled,
                                  "/opt/nv/lib/norvessa/resources/bin/agent-desktop/agent-desktop",
                                  "/opt/nv/lib/norvessa/resources/bin/cua-driver"},
                      ProgramCase{"OverridesWin",
                                  {.agent_desktop_path = "/x/ad", .cua_driver_path = "/x/cd"},
                                  kInstalled,
                                  "/x/ad",
                                  "/x/cd"},
                      ProgramCase{
                          "OverridesWithoutResources",
                          {.agent_desktop_path = "relative/ad", .cua_driver_path = "/missing/cd"},
                          {},
                          "relative/ad",
                          "/missing/cd"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv
