// Building the application alone (the README's `cmake --build --preset ci --target norvessa`)
// builds every program of ours that it starts: the build's own dependency graph is asked, so no
// second build is needed to see it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::app {
namespace {

namespace fs = std::filesystem;

// Every file that building `target` needs, as the build tool names them (relative to the build
// folder when they lie in it).
std::set<std::string> inputs_of(const std::string& target) {
  nrv::test::TempDir dir;
  const fs::path listed = dir / "inputs";
  nrv::test::Program ninja(nrv::test::Launch{
      .arguments = {NRV_MAKE_PROGRAM, "-C", NRV_BUILD_DIR, "-t", "inputs", target},
      .output = listed});
  const auto status = ninja.wait_status(std::chrono::seconds(60));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << nrv::test::read_file(listed);
  std::set<std::string> files;
  std::istringstream lines(nrv::test::read_file(listed));
  for (std::string line; std::getline(lines, line);) {
    files.insert(line);
  }
  return files;
}

TEST(ProgramBuild, BuildingTheApplicationBuildsEveryProgramItStarts) {
  if (std::string(NRV_GENERATOR) != "Ninja") {
    GTEST_SKIP() << "asks Ninja's dependency graph; this build uses " << NRV_GENERATOR;
  }
  const std::set<std::string> inputs = inputs_of("norvessa");
  ASSERT_FALSE(inputs.empty());
  const std::vector<fs::path> started = {NRV_BUILT_KEEPER, NRV_BUILT_AGENT_DESKTOP,
                                         NRV_BUILT_PAGE_BRIDGE};
  for (const fs::path& program : started) {
    const std::string named = program.lexically_relative(NRV_BUILD_DIR).string();
    EXPECT_TRUE(inputs.contains(named)) << named << " is not built with the application";
  }
}

}  // namespace
}  // namespace nrv::app
