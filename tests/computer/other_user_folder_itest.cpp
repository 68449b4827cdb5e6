// The folder that tests give the unprivileged user: that user runs and reads the copies placed
// there even when the originals, and the temporary folder itself, lie behind a folder of mode
// 0700 (a checkout in root's home), and nothing of it stays once it goes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

// What this command prints when the unprivileged user runs it; its exit code last.
std::string as_nobody(const test::TempDir& scratch, std::vector<std::string> command) {
  std::vector<std::string> arguments{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  const fs::path output = scratch / "output.txt";
  test::Program program(
      test::Launch{.arguments = std::move(arguments), .folder = "/", .output = output});
  const auto status = program.wait_status(kHangGuard);
  const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return test::read_file(output) + "exit " + std::to_string(code);
}

TEST(OtherUserFolder, TheUnprivilegedUserRunsAndReadsCopiesOfWhatItCannotReach) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root runs programs as another user";
  }
  // The originals, and the temporary folder, behind folders of mode 0700.
  test::TempDir checkout;
  const fs::path tree = checkout / "resources";
  fs::create_directories(tree / "bin");
  test::write_file(tree / "bin" / "tool", "#!/bin/sh\necho \"ran as $(id -un)\"\n");
  fs::permissions(tree / "bin" / "tool", fs::perms::owner_all);
  test::write_file(tree / "page.html", "<p>page</p>\n");
  fs::permissions(tree / "page.html", fs::perms::owner_read | fs::perms::owner_write);
  test::TempDir private_temp;
  test::TempDir scratch;

  // The originals are out of the user's reach, so a run of them would fail.
  EXPECT_NE(as_nobody(scratch, {(tree / "bin" / "tool").native()}), "ran as nobody\nexit 0");

  fs::path folder_path;
  {
    const test::ScopedEnv temp("TMPDIR", private_temp.path().c_str());
    const test::OtherUserFolder folder;
    folder_path = folder.path();
    EXPECT_FALSE(folder_path.native().starts_with(private_temp.path().native() + "/"));
    EXPECT_TRUE(test::others_can_reach(folder_path));
    const fs::path placed = folder.place(tree, "resources");
    const fs::path program = folder.place(tree / "bin" / "tool", "tool");

    EXPECT_EQ(as_nobody(scratch, {(placed / "bin" / "tool").native()}), "ran as nobody\nexit 0");
    EXPECT_EQ(as_nobody(scratch, {program.native()}), "ran as nobody\nexit 0");
    EXPECT_EQ(as_nobody(scratch, {"cat", (placed / "page.html").native()}), "<p>page</p>\nexit 0");
    // Others may pass through the folder, not list it.
    EXPECT_EQ(as_nobody(scratch, {"ls", folder_path.native()}).find("exit 0"), std::string::npos)
        << "listed";
  }
  EXPECT_FALSE(fs::exists(folder_path));
}

TEST(OtherUserFolder, ReachIsJudgedOnEveryFolderOnTheWay) {
  const test::OtherUserFolder folder;
  const fs::path closed = folder / "closed";
  fs::create_directories(closed / "open");
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(closed / "open", fs::perms::all);
  EXPECT_TRUE(test::others_can_reach(folder.path()));
  EXPECT_FALSE(test::others_can_reach(closed / "open"));
  fs::permissions(closed, fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_TRUE(test::others_can_reach(closed / "open"));
  EXPECT_FALSE(test::others_can_reach(closed / "missing"));
}

}  // namespace
}  // namespace nrv
