// Launching the program again while it runs, as a person or the desktop's link handler does: the
// new process hands its arguments to the running one and ends with code 0. An open link shows
// its page in the running program's main window, a launch without a link brings the main window
// forward, and a "norvessa://" link that is no open link (or not alone) brings nothing forward.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../framework/gui_harness.hpp"
#include "links/link_routing.hpp"
#include "nrv/base/product.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv::app {
namespace {

using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::wait_for_report;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::have_desktop;
using nrv::test::read_file;
using nrv::test::wait_until;
using nrv::test::xdotool;

// The program as the user of `home` starts it, with the web app at `app_url` and `extra`
// arguments after the program path; its output goes to `output`.
nrv::test::Launch launch_of(const std::filesystem::path& home, const std::string& app_url,
                            const std::vector<std::string>& extra,
                            const std::filesystem::path& output) {
  nrv::test::Launch launch{.arguments = {NRV_APP_PROGRAM},
                           .environment = nrv::test::own_user_folders(home),
                           .output = output};
  launch.arguments.insert(launch.arguments.end(), extra.begin(), extra.end());
  launch.environment.emplace_back("NORVESSA_URL", app_url);
  return launch;
}

// How a program ended, as a test reads it.
std::string ending_of(const std::optional<int>& status) {
  if (!status) {
    return "still running";
  }
  if (WIFEXITED(*status)) {
    return fmt::format("exited with {}", WEXITSTATUS(*status));
  }
  return fmt::format("ended by signal {}", WTERMSIG(*status));
}

// The mapped windows of the process that carry the main window's title.
std::vector<std::string> visible_main_windows(pid_t pid) {
  std::vector<std::string> ids;
  const auto found = xdotool(
      fmt::format("search --all --onlyvisible --pid {} --name '^Norvessa$' 2>/dev/null", pid));
  if (!found) {
    return ids;
  }
  for (std::size_t start = 0; start < found->size();) {
    const std::size_t end = std::min(found->find('\n', start), found->size());
    if (end > start) {
      ids.push_back(found->substr(start, end - start));
    }
    start = end + 1;
  }
  return ids;
}

// The page loads of a route: the load watch's probes (HEAD) are not counted.
std::size_t page_loads(const FakeApiServer& server, std::string_view route) {
  const auto all = server.requests(route);
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [](const auto& request) { return request.method == "GET"; }));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

TEST(SecondLaunchGuiTest, LinksOpenInTheRunningWindowAndALaunchWithoutOneBringsItForward) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  FakeApiServer server;
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto output = home / "out.log";
  const auto second_output = dir / "second.log";
  server.set_fallback("/report", Answer::empty(204));
  // Every page of the app says where it is.
  const auto where =
      Answer::html(200, page("<script>report('at:' + location.pathname + location.search);"
                             "</script>"));
  server.set_fallback("/dashboard", where);
  server.set_fallback("/dashboard/settings/computer", where);
  const std::string app_url = server.url("/dashboard");

  nrv::test::Program running(launch_of(home, app_url, {}, output));
  ASSERT_GT(running.pid(), 0);
  ASSERT_EQ(wait_for_report(server, "at:"), "at:/dashboard") << read_file(output);

  // Each later launch is the same user's: it finds the running program and hands over to it.
  auto launch_again = [&](const std::vector<std::string>& extra) {
    nrv::test::Program again(launch_of(home, app_url, extra, second_output));
    return ending_of(again.wait_status(kGuiWait));
  };

  // An open link: the main window shows its page.
  EXPECT_EQ(launch_again({"norvessa://open?path=/dashboard/settings/computer"}), "exited with 0")
      << read_file(second_output);
  EXPECT_EQ(wait_for_report(server, "at:/dashboard/settings"), "at:/dashboard/settings/computer")
      << read_file(output);
  EXPECT_EQ(page_loads(server, "/dashboard/settings/computer"), 1u);

  // The person puts the main window away.
  std::vector<std::string> shown;
  ASSERT_TRUE(wait_until(kGuiWait,
                         [&] {
                           shown = visible_main_windows(running.pid());
                           return shown.size() == 1;
                         }))
      << shown.size() << " main windows";
  const std::string main = shown.front();
  ASSERT_TRUE(xdotool("windowunmap --sync " + main).has_value());
  ASSERT_TRUE(visible_main_windows(running.pid()).empty());

  // "norvessa://" links that are refused, or not alone, bring nothing forward; a refused one is
  // reported. Hand-overs are handled in the order they come, so each report also says that the
  // launches before it were handled.
  const std::string warning(kIgnoredLinkWarning);
  struct Refused {
    std::vector<std::string> extra;
    std::size_t warnings;  // reported so far
  };
  const Refused refused[] = {
      {{"norvessa://open?path=dashboard"}, 1},
      {{"norvessa://open?path=/dashboard", "--more"}, 1},
      {{"NORVESSA://elsewhere"}, 2},
  };
  for (const auto& [extra, warnings] : refused) {
    const std::string label = testing::PrintToString(extra);
    EXPECT_EQ(launch_again(extra), "exited with 0") << label << read_file(second_output);
    EXPECT_TRUE(
        wait_until(kGuiWait, [&] { return count_of(read_file(output), warning) == warnings; }))
        << label << read_file(output);
  }
  EXPECT_EQ(count_of(read_file(output), warning), 2u) << read_file(output);
  EXPECT_TRUE(visible_main_windows(running.pid()).empty());

  // Without a link: the same main window comes forward, still at its page.
  EXPECT_EQ(launch_again({}), "exited with 0") << read_file(second_output);
  EXPECT_TRUE(wait_until(kGuiWait,
                         [&] {
                           shown = visible_main_windows(running.pid());
                           return shown == std::vector<std::string>{main};
                         }))
      << shown.size() << " main windows";
  EXPECT_EQ(page_loads(server, "/dashboard"), 1u);
  EXPECT_TRUE(running.running()) << read_file(output);
}

// A runtime folder that others may use (mode 1777) where another user holds the program's
// lock, as that user's own running instance would: the program neither hands over to it nor ends,
// but keeps its lock in a private folder of its user's own, where a second launch still finds it.
TEST(SecondLaunchGuiTest, ASharedRuntimeFolderWhereAnotherUserHoldsTheLockStillGivesOneInstance) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to hold the lock as another user";
  }
  nrv::test::OtherUserFolder shared_parent;
  const auto shared = shared_parent / "runtime";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto lock = shared / (std::string(kIdentifier) + ".lock");
  nrv::test::Program holder(
      {.arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                     "umask 0; exec flock -o \"$0\" sleep 600", lock.string()},
       .own_group = true});
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    const nrv::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  })) << "the other user never held the lock";
  // Where the program's user keeps the lock instead: removed afterwards unless it was there.
  const auto own = std::filesystem::path("/tmp") / (std::string(kIdentifier) + "-0");
  const bool own_was_there = std::filesystem::exists(own);

  FakeApiServer server;
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto output = home / "out.log";
  const auto second_output = dir / "second.log";
  server.set_fallback("/report", Answer::empty(204));
  const auto where =
      Answer::html(200, page("<script>report('at:' + location.pathname + location.search);"
                             "</script>"));
  server.set_fallback("/dashboard", where);
  server.set_fallback("/dashboard/settings/computer", where);
  const std::string app_url = server.url("/dashboard");
  const auto launch_shared = [&](const std::vector<std::string>& extra,
                                 const std::filesystem::path& to) {
    auto launch = launch_of(home, app_url, extra, to);
    std::erase_if(launch.environment,
                  [](const auto& variable) { return variable.first == "XDG_RUNTIME_DIR"; });
    launch.environment.emplace_back("XDG_RUNTIME_DIR", shared.string());
    return launch;
  };
  {
    nrv::test::Program running(launch_shared({}, output));
    ASSERT_GT(running.pid(), 0);
    EXPECT_EQ(wait_for_report(server, "at:"), "at:/dashboard")
        << ending_of(running.wait_status(std::chrono::milliseconds(0))) << read_file(output);
    EXPECT_TRUE(running.running()) << read_file(output);
    EXPECT_NE(read_file(output).find("is not a private folder of this user"), std::string::npos)
        << read_file(output);

    nrv::test::Program again(
        launch_shared({"norvessa://open?path=/dashboard/settings/computer"}, second_output));
    EXPECT_EQ(ending_of(again.wait_status(kGuiWait)), "exited with 0") << read_file(second_output);
    EXPECT_EQ(wait_for_report(server, "at:/dashboard/settings"), "at:/dashboard/settings/computer")
        << read_file(output);
    EXPECT_TRUE(running.running()) << read_file(output);
  }
  holder.kill_now();
  if (!own_was_there) {
    std::filesystem::remove_all(own);
  }
}

// A link always reaches the running program: on a runtime folder too long for a socket's address
// (125 bytes, where the socket's path passes 107), and when whoever holds the lock cannot be
// reached the later launch says so on its standard error and still ends with 0.
TEST(SecondLaunchGuiTest, ALinkReachesTheRunningProgramOnALongRuntimeFolderOrTheLaunchSaysSo) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  FakeApiServer server;
  nrv::test::TempDir dir;
  server.set_fallback("/report", Answer::empty(204));
  const auto where =
      Answer::html(200, page("<script>report('at:' + location.pathname + location.search);"
                             "</script>"));
  server.set_fallback("/dashboard", where);
  server.set_fallback("/dashboard/settings/computer", where);
  const std::string app_url = server.url("/dashboard");
  const std::string link = "norvessa://open?path=/dashboard/settings/computer";

  // The long folder: private, the user's own.
  std::filesystem::path runtime = dir / "run-";
  while (runtime.native().size() < 125) {
    runtime += "r";
  }
  std::filesystem::create_directory(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  const auto home = dir / "home";
  const auto output = home / "out.log";
  const auto second_output = dir / "second.log";
  const auto with_runtime = [&](const std::vector<std::string>& extra,
                                const std::filesystem::path& to) {
    auto launch = launch_of(home, app_url, extra, to);
    std::erase_if(launch.environment,
                  [](const auto& variable) { return variable.first == "XDG_RUNTIME_DIR"; });
    launch.environment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    return launch;
  };
  {
    nrv::test::Program running(with_runtime({}, output));
    ASSERT_GT(running.pid(), 0);
    ASSERT_EQ(wait_for_report(server, "at:"), "at:/dashboard") << read_file(output);
    nrv::test::Program again(with_runtime({link}, second_output));
    EXPECT_EQ(ending_of(again.wait_status(kGuiWait)), "exited with 0") << read_file(second_output);
    EXPECT_EQ(wait_for_report(server, "at:/dashboard/settings"), "at:/dashboard/settings/computer")
        << read_file(output);
    EXPECT_EQ(read_file(output).find("single instance"), std::string::npos) << read_file(output);
  }

  // Whoever holds the lock has no socket (a program that lost it): nothing can be handed over.
  const auto lock = runtime / (std::string(kIdentifier) + ".lock");
  const nrv::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  std::filesystem::remove(runtime / (std::string(kIdentifier) + ".sock"));
  const auto unreached_output = dir / "unreached.log";
  nrv::test::Program unreached(with_runtime({link}, unreached_output));
  EXPECT_EQ(ending_of(unreached.wait_status(kGuiWait)), "exited with 0")
      << read_file(unreached_output);
  EXPECT_NE(read_file(unreached_output)
                .find("Norvessa is running but could not be reached; the link was not opened.\n"),
            std::string::npos)
      << read_file(unreached_output);
}

}  // namespace
}  // namespace nrv::app
