// How the real program ends: a session's logout (SIGTERM), a terminal's interrupt or hang-up
// (SIGINT, SIGHUP) and the tray's Quit each end it in order, with exit code 0, and it leaves
// nothing of its own behind in the temporary folder or in the runtime folder.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "../framework/gui_harness.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "program_tray_menu.hpp"

namespace nrv::app {
namespace {

using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::wait_for_report;
using nrv::test::Answer;

// The names in a folder, "<name>/" for folders; nothing for a folder that is not there.
std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : " ") + name;
  }
  return text.empty() ? "(nothing)" : text;
}

bool holds_tray_pictures(const std::set<std::string>& names) {
  for (const auto& name : names) {
    if (name.starts_with("nrv-tray-")) {
      return true;
    }
  }
  return false;
}

struct EndCase {
  const char* name;
  int signal;  // 0: Quit chosen in the tray
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEnd, EndsInOrderAndLeavesNothingBehind) {
  if (!nrv::test::have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  const EndCase& c = GetParam();
  nrv::test::DisplayKeysLock keys;
  nrv::test::FakeApiServer server;
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<script>report('dashboard');</script>")));
  server.set_fallback("/report", Answer::empty(204));
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto temporary = dir / "tmp";
  std::filesystem::create_directories(temporary);
  auto environment = nrv::test::own_user_folders(home);
  environment.emplace_back("TMPDIR", temporary.string());
  environment.emplace_back("NORVESSA_URL", server.url("/dashboard"));
  const auto runtime = home / "runtime";
  const auto out = dir / "out.log";
  const auto output = [&] { return nrv::test::read_file(out); };

  nrv::test::Program run({.arguments = {NRV_APP_PROGRAM},
                          .environment = environment,
                          .output = out,
                          .own_group = true});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(wait_for_report(server, "dashboard")) << output();
  // The tray's pictures are kept in the runtime folder, which the session clears, while it runs.
  EXPECT_TRUE(
      nrv::test::wait_until(kGuiWait, [&] { return holds_tray_pictures(entries_of(runtime)); }))
      << "runtime folder: " << listed(entries_of(runtime))
      << "; temporary folder: " << listed(entries_of(temporary));

  if (c.signal != 0) {
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
  } else {
    test::TrayMenu tray(run.pid());
    ASSERT_TRUE(tray.click("Quit Norvessa"));
  }
  const auto status = run.wait_status(kGuiWait);
  ASSERT_TRUE(status) << "the program did not end: " << output();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << output();
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << output();

  EXPECT_EQ(listed(entries_of(temporary)), "(nothing)");
  // What stays in the runtime folder is not the program's to remove: the single-instance lock
  // file (a lock file removed on the way out would let a second instance start beside a first
  // that has just opened it) and the desktop settings service's own folder.
  std::set<std::string> left = entries_of(runtime);
  left.erase("ai.norvessa.desktop.lock");
  left.erase("dconf/");
  EXPECT_EQ(listed(left), "(nothing)");
}

INSTANTIATE_TEST_SUITE_P(ProgramExitGuiTest, ProgramEnd,
                         ::testing::Values(EndCase{"BySigterm", SIGTERM},
                                           EndCase{"BySigint", SIGINT}, EndCase{"BySighup", SIGHUP},
                                           EndCase{"ByTheTraysQuit", 0}),
                         [](const ::testing::TestParamInfo<EndCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace nrv::app
