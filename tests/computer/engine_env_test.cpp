// The engine settings read from the environment, and where the helper programs are looked for.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "nrv/computer/engine_env.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using test::ScopedEnv;

// One value for a variable and what read_engine_env should give for it. A read of nullopt means
// the setting counts as absent.
struct VariableCase {
  const char* name;
  const char* value;  // nullptr: unset
  std::optional<std::string> read;
};

// Lets gtest name a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const VariableCase& c, std::ostream* out) { *out << c.name; }

class EngineEnvVariables : public ::testing::TestWithParam<VariableCase> {};

// For each of the four variables in turn: clear all four, set only this one, and expect an
// EngineEnv equal to the default with just the matching field set. Paths are compared as
// filesystem paths and the choice as a string.
TEST_P(EngineEnvVariables, EachVariableIsReadAsItIsOrCountsAsAbsent) {
  const VariableCase& c = GetParam();
  for (std::string_view variable : {kAgentDesktopPathVariable, kCuaDriverPathVariable,
                                    kAgentBrowserPathVariable, kEngineChoiceVariable}) {
    SCOPED_TRACE(variable);
    ScopedEnv agent_desktop(std::string(kAgentDesktopPathVariable), nullptr);
    ScopedEnv cua_driver(std::string(kCuaDriverPathVariable), nullptr);
    ScopedEnv agent_browser(std::string(kAgentBrowserPathVariable), nullptr);
    ScopedEnv choice(std::string(kEngineChoiceVariable), nullptr);
    // A nullptr value unsets the variable. Declared after the four clears, it overrides the one of
    // them that matches.
    ScopedEnv set(std::string(variable), c.value);

    const EngineEnv env = read_engine_env();

    const std::optional<std::filesystem::path> as_path =
        c.read ? std::optional<std::filesystem::path>(*c.read) : std::nullopt;
    EngineEnv expected;
    if (variable == kAgentDesktopPathVariable) {
      expected.agent_desktop_path = as_path;
    } else if (variable == kCuaDriverPathVariable) {
      expected.cua_driver_path = as_path;
    } else if (variable == kAgentBrowserPathVariable) {
      expected.agent_browser_path = as_path;
    } else {
      expected.engine_choice = c.read;
    }
    EXPECT_EQ(env, expected);
  }
}

// Empty values, bytes that are not UTF-8 and an encoded lone surrogate all count as absent. Any
// other value is kept byte for byte, blanks and capitals included, and a path is not checked for
// existence.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineEnvVariables,
    ::testing::Values(
        VariableCase{"Unset", nullptr, std::nullopt}, VariableCase{"Empty", "", std::nullopt},
        VariableCase{"NotUtf8", "/opt/\xff\xfe/helper", std::nullopt},
        VariableCase{"LoneSurrogate", "/opt/\xed\xa0\x80", std::nullopt},
        VariableCase{"KeptWithBlanksAndCapitals", " Agent-Desktop ",
                     std::string(" Agent-Desktop ")},
        VariableCase{"MissingPathKeptUnchecked", "/no/such/helper", std::string("/no/such/helper")},
        VariableCase{"Unicode", "/opt/n\xc3\xb8rvessa/h", std::string("/opt/n\xc3\xb8rvessa/h")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With no resources_dir there is no path. Otherwise the helper sits at resources_dir/bin/name.
TEST(ResourceHelperPath, JoinsBinAndTheNameUnderTheResourcesFolderOrGivesNothing) {
  EngineContext context;
  EXPECT_EQ(resource_helper_path(context, "agent-desktop"), std::nullopt);

  context.resources_dir = "/opt/norvessa/lib/norvessa/resources";
  EXPECT_EQ(resource_helper_path(context, "agent-desktop"),
            std::filesystem::path("/opt/norvessa/lib/norvessa/resources/bin/agent-desktop"));
  EXPECT_EQ(resource_helper_path(context, "agent-browser"),
            std::filesystem::path("/opt/norvessa/lib/norvessa/resources/bin/agent-browser"));
}

}  // namespace
}  // namespace nrv
