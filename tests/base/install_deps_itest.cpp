// The setup script while another program holds the package manager's lock, as a desktop's
// automatic updates do: apt-get updates package lists of the test's own (the system's are only
// read) and an install is only simulated, so that nothing of the machine changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "nrv/base/unique_fd.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript =
    fs::path(NRV_TESTDATA_DIR).parent_path().parent_path() / "scripts" / "install-deps";

TEST(InstallDeps, WaitsForThePackageManagersLockRatherThanFailing) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/apt-get")) {
    GTEST_SKIP() << "needs root and apt-get";
  }
  TempDir dir;
  const auto lists = dir / "lists";
  fs::create_directories(lists / "partial");
  fs::create_directories(dir / "sources.list.d");
  write_file(dir / "sources.list", "");
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "apt-get",
             "#!/bin/sh\n"
             "case \" $* \" in\n"
             "  *\" update \"*) exec /usr/bin/apt-get -o Dir::State::Lists='" +
                 lists.string() + "' -o Dir::Etc::SourceList='" + (dir / "sources.list").string() +
                 "' -o Dir::Etc::SourceParts='" + (dir / "sources.list.d").string() +
                 "' \"$@\" ;;\n"
                 "  *) exec /usr/bin/apt-get -s \"$@\" ;;\n"
                 "esac\n");
  fs::permissions(dir / "bin" / "apt-get", fs::perms(0755));
  // The pinned helper is there already: nothing is fetched.
  std::smatch version;
  const std::string script = read_file(kScript);
  ASSERT_TRUE(std::regex_search(script, version, std::regex("agent_browser_version=(\\S+)")));
  const auto helper = dir / "deps" / ("agent-browser-" + version[1].str()) / "package" / "bin" /
                      "agent-browser-linux-x64";
  fs::create_directories(helper.parent_path());
  write_file(helper, "");

  // The lists' lock, held as apt-get holds it.
  UniqueFd lock(::open((lists / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(lock);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock.get(), F_SETLK, &whole), 0);

  const auto output = dir / "out.txt";
  const char* path = std::getenv("PATH");
  Program run({.arguments = {"bash", kScript.string()},
               .environment = {{"PATH", (dir / "bin").string() + ":" + (path ? path : "")},
                               {"NRV_DEPS_DIR", (dir / "deps").string()},
                               {"NRV_APT_LOCK_PAUSE", "0.1"}},
               .output = output});
  EXPECT_TRUE(wait_until(std::chrono::seconds(60), [&] {
    return read_file(output).find("trying again") != std::string::npos || !run.running();
  }));
  EXPECT_TRUE(run.running()) << read_file(output);
  lock.reset();
  const auto status = run.wait_status(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << read_file(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(output);
  EXPECT_NE(read_file(output).find("Could not get lock"), std::string::npos) << read_file(output);
}

}  // namespace
}  // namespace nrv::test
