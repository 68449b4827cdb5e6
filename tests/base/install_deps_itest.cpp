// The setup script while another program holds the package manager's lock, as a desktop's
// automatic updates do: apt-get updates package lists of the test's own (the system's are only
// read) and an install is only simulated, so that nothing of the machine changes. And the two
// sets it installs, seen by an apt-get that only records what it was asked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nrv/base/unique_fd.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::test {
namespace {

namespace fs = std::filesystem;

// The script is scripts/install-deps, two directory levels above NRV_TESTDATA_DIR.
const fs::path kScript =
    fs::path(NRV_TESTDATA_DIR).parent_path().parent_path() / "scripts" / "install-deps";

TEST(InstallDeps, WaitsForThePackageManagersLockRatherThanFailing) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/apt-get")) {
    GTEST_SKIP() << "needs root and apt-get";
  }
  TempDir dir;
  const auto lists = dir / "lists";
  // The empty sources.list, the empty sources.list.d and the lists directory with its partial
  // subdirectory give the real apt-get a state of the test's own, so an update writes no list file
  // of the system.
  fs::create_directories(lists / "partial");
  fs::create_directories(dir / "sources.list.d");
  write_file(dir / "sources.list", "");
  fs::create_directories(dir / "bin");
  // The wrapper comes first on PATH. Any command that has update as a whole word (the spaces
  // around $* make that match exact) goes to the real apt-get with its lists and sources
  // redirected into the temporary directory. Every other command runs with -s, which only
  // simulates.
  write_file(dir / "bin" / "apt-get",
             "#!/bin/sh\n"
             "case \" $* \" in\n"
             "  *\" update \"*) exec /usr/bin/apt-get -o Dir::State::Lists='" +
                 lists.string() + "' -o Dir::Etc::SourceList='" + (dir / "sources.list").string() +
                 "' -o Dir::Etc::SourceParts='" + (dir / "sources.list.d").string() +
                 "' \"$@\" ;;\n"
                 "  *) exec /usr/bin/apt-get -s \"$@\" ;;\n"
                 "esac\n");
  // Without the execute bits, the shell would not run the wrapper from PATH.
  fs::permissions(dir / "bin" / "apt-get", fs::perms(0755));
  // The pinned helper is there already: nothing is fetched.
  std::smatch version;
  const std::string script = read_file(kScript);
  // The version comes from the script's own assignment, so the path built below follows whatever
  // version the script pins.
  ASSERT_TRUE(std::regex_search(script, version, std::regex("agent_browser_version=(\\S+)")));
  const auto helper = dir / "deps" / ("agent-browser-" + version[1].str()) / "package" / "bin" /
                      "agent-browser-linux-x64";
  fs::create_directories(helper.parent_path());
  write_file(helper, "");

  // The lists' lock, held as apt-get holds it.
  UniqueFd lock(::open((lists / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(lock);
  // The empty initializer leaves l_start and l_len at zero, which locks the whole file. F_SETLK
  // fails at once rather than waiting if the lock is already held elsewhere.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock.get(), F_SETLK, &whole), 0);

  const auto output = dir / "out.txt";
  const char* path = std::getenv("PATH");
  // PATH is prefixed with the wrapper's directory, so the script reaches the wrapper rather than
  // /usr/bin/apt-get.
  Program run({.arguments = {"bash", kScript.string()},
               .environment = {{"PATH", (dir / "bin").string() + ":" + (path ? path : "")},
                               {"NRV_DEPS_DIR", (dir / "deps").string()},
                               {"NRV_APT_LOCK_PAUSE", "0.1"}},
               .output = output});
  // Waits for the script to report a retry or to exit. An exit here means it gave up instead of
  // waiting, which the next check reports together with its output.
  EXPECT_TRUE(wait_until(std::chrono::seconds(60), [&] {
    return read_file(output).find("trying again") != std::string::npos || !run.running();
  }));
  EXPECT_TRUE(run.running()) << read_file(output);
  // Releasing the lock lets the waiting script go on. It must then finish with status 0, and its
  // output must still hold the lock error it retried after.
  lock.reset();
  const auto status = run.wait_status(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << read_file(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(output);
  EXPECT_NE(read_file(output).find("Could not get lock"), std::string::npos) << read_file(output);
}

// The packages of one `install-deps` run with these arguments, as its apt-get install was given
// them, or its output when it failed.
struct InstallRun {
  int exit_code = -1;
  std::set<std::string> installed;
  std::string output;
};

// Runs the script with a fake apt-get that only appends its arguments, one line per call, to
// apt-get.txt. It then takes every word after " install " that does not start with '-' as a
// package name. exit_code stays -1 if the script does not exit within 60 seconds or is ended by a
// signal.
InstallRun run_install_deps(const std::vector<std::string>& arguments) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  const auto record = dir / "apt-get.txt";
  write_file(dir / "bin" / "apt-get", "#!/bin/sh\necho \"$*\" >> '" + record.string() + "'\n");
  fs::permissions(dir / "bin" / "apt-get", fs::perms(0755));
  std::smatch version;
  const std::string script = read_file(kScript);
  EXPECT_TRUE(std::regex_search(script, version, std::regex("agent_browser_version=(\\S+)")));
  const auto helper = dir / "deps" / ("agent-browser-" + version[1].str()) / "package" / "bin" /
                      "agent-browser-linux-x64";
  fs::create_directories(helper.parent_path());
  write_file(helper, "");
  std::vector<std::string> command{"bash", kScript.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const char* path = std::getenv("PATH");
  Program run({.arguments = command,
               .environment = {{"PATH", (dir / "bin").string() + ":" + (path ? path : "")},
                               {"NRV_DEPS_DIR", (dir / "deps").string()}},
               .output = dir / "out.txt"});
  InstallRun result;
  const auto status = run.wait_status(std::chrono::seconds(60));
  result.output = read_file(dir / "out.txt");
  if (status && WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  }
  std::istringstream lines(read_file(record));
  for (std::string line; std::getline(lines, line);) {
    // Lines without an install command, such as an update, add no package.
    if (line.find(" install ") == std::string::npos) {
      continue;
    }
    // 9 is the length of " install ", so the words start right after it.
    std::istringstream words(line.substr(line.find(" install ") + 9));
    for (std::string word; words >> word;) {
      if (!word.starts_with("-")) {
        result.installed.insert(word);
      }
    }
  }
  return result;
}

// Compares the --app-only run with the full run. Every listed package must be in the full set, and
// it must be in the app set exactly when for_the_app is true.
TEST(InstallDeps, TheRunCommandsSetLeavesOutWhatOnlyTheTestsUse) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the script asks sudo otherwise";
  }
  const InstallRun app = run_install_deps({"--app-only"});
  const InstallRun all = run_install_deps({});
  ASSERT_EQ(app.exit_code, 0) << app.output;
  ASSERT_EQ(all.exit_code, 0) << all.output;
  struct Package {
    const char* name;
    bool for_the_app;
  };
  const Package packages[] = {
      {"libgtk-3-dev", true},
      {"libwebkit2gtk-4.1-dev", true},
      {"chromium", true},
      {"xvfb", true},
      {"libgtest-dev", false},
      {"libbenchmark-dev", false},
      {"mousepad", false},
      {"libreoffice-calc", false},
      {"gimp", false},
      {"openbox", false},
      {"xdotool", false},
      {"gdb", false},
      {"clang-format-16", false},
  };
  for (const auto& package : packages) {
    EXPECT_EQ(app.installed.contains(package.name), package.for_the_app) << package.name;
    EXPECT_TRUE(all.installed.contains(package.name)) << package.name;
  }
  // The test command's set holds the run command's whole.
  for (const auto& name : app.installed) {
    EXPECT_TRUE(all.installed.contains(name)) << name;
  }
  // Strictly fewer packages, so the app set is a proper subset of the full set, not an equal one.
  EXPECT_LT(app.installed.size(), all.installed.size());
}

TEST(InstallDeps, AnUnknownArgumentInstallsNothing) {
  // An unknown option must end the script with status 2 and a usage text, and no apt-get install
  // call may be recorded.
  const InstallRun run = run_install_deps({"--app"});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_TRUE(run.installed.empty());
  EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace nrv::test
