/*
 * Checks how `machine_name_from` turns `hostname` output into a name, and how `machine_name` runs
 * a scripted `hostname` found only through PATH.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "nrv/test/temp_dir.hpp"
#include "setup/machine_name.hpp"

namespace nrv::app {
namespace {

// White space is trimmed before ".local" is stripped, and the suffix check is case-sensitive.
// Repeated suffixes go too. Empty, blank, missing or invalid output falls back. The result is cut
// to 80 characters, not bytes, as the last case shows.
TEST(MachineName, FromHostnameOutput) {
  const std::string hundred(100, 'n');
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"MYPC\n", "MYPC"},
      {"studio.local", "studio"},
      {"a.local.local", "a"},
      {"host.LOCAL", "host.LOCAL"},
      {".local", "This computer"},
      {"  host.local \n", "host"},
      {"host .local", "host "},
      {"\xE2\x80\x83wide\xE2\x80\x83", "wide"},  // Unicode white space is trimmed too
      {"", "This computer"},
      {" \n\t", "This computer"},
      {"bad\xFF", "This computer"},
      {std::nullopt, "This computer"},
      {hundred, std::string(80, 'n')},
      {std::string(79, 'x') + "\xC3\xA9\xC3\xA9", std::string(79, 'x') + "\xC3\xA9"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(machine_name_from(output), expected) << (output ? *output : "(none)");
  }
}

class MachineNameProgram : public ::testing::Test {
 protected:
  nrv::test::TempDir bin;
  // Members are built in order, so `bin` exists before PATH is pointed at it. Only the scripted
  // `hostname` can then be found.
  nrv::test::ScopedEnv path{"PATH", bin.path().c_str()};

  void write_hostname(const std::string& script) {
    const auto file = bin.path() / "hostname";
    nrv::test::write_file(file, "#!/bin/sh\n" + script);
    // Owner permissions make the script runnable.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
};

TEST_F(MachineNameProgram, RunsHostnameFromThePath) {
  // The exit status of 3 is ignored, and the printed output is still used.
  write_hostname("printf 'studio.local\\n'\nexit 3\n");
  EXPECT_EQ(machine_name(), "studio");
}

// With no program on PATH there is no output at all. A silent program gives an empty string. Both
// fall back.
TEST_F(MachineNameProgram, NoHostnameOrNoOutputIsThisComputer) {
  EXPECT_FALSE(run_for_output("hostname").has_value());
  EXPECT_EQ(machine_name(), "This computer");
  write_hostname("exit 0\n");
  EXPECT_EQ(run_for_output("hostname"), std::optional<std::string>(""));
  EXPECT_EQ(machine_name(), "This computer");
}

}  // namespace
}  // namespace nrv::app
