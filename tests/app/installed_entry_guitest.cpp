// The desktop entry that `cmake --install` writes starts the installed program as a desktop's
// menu does (GIO reads the entry and runs its Exec with the link it is given), with the prefix's
// bin folder not on PATH: into a prefix whose path holds characters the entry must quote, and
// through a DESTDIR staging folder whose tree is then moved to its prefix, as a package does.
// The link handler that the running program registers then hands a second link to it.

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nrv::test::read_file;

// Only guard against a hang.
constexpr auto kInstallWait = 300s;
constexpr auto kGuiWait = 30s;
// How long a started program asked to end gets before it is killed.
constexpr auto kEndWait = 30s;
// How often an ending program is looked at.
constexpr auto kEndPoll = 50ms;

// A program that GIO started, in a process group of its own: ended with everything it started.
class Launched {
 public:
  explicit Launched(pid_t pid) : pid_(pid) {}
  ~Launched() { end(); }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  // Its wait status once it has ended, or nothing after `limit`.
  std::optional<int> wait_status(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(kEndPoll);
      }
    }
    return status_;
  }

  void end() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGTERM);
    if (!wait_status(kEndWait)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // What it started in its group.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Starts the entry as a desktop does, with `uri` and exactly the variables given over this
// process's own; its output goes to `output`. -1 when GIO could not start it.
pid_t launch_entry(const fs::path& entry, const std::string& uri,
                   const nrv::test::Environment& environment, const fs::path& output,
                   std::string& error_text) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) {
    error_text = "not a desktop entry GIO can read: " + entry.string();
    return -1;
  }
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [name, value] : environment) {
    g_app_launch_context_setenv(context, name.c_str(), value.c_str());
  }
  GList uris{};
  uris.data = const_cast<char*>(uri.c_str());
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = -1;
  GError* error = nullptr;
  const bool started = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, &uris, context,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      [](gpointer) { ::setpgid(0, 0); }, nullptr,
      [](GDesktopAppInfo*, GPid launched, gpointer data) { *static_cast<pid_t*>(data) = launched; },
      &pid, -1, out, out, &error);
  ::close(out);
  if (!started) {
    error_text = error != nullptr ? error->message : "GIO did not start it";
    g_clear_error(&error);
    pid = -1;
  }
  g_object_unref(context);
  g_object_unref(info);
  return pid;
}

// `path` as an argument of a desktop entry's Exec key, as the entry rules quote it.
std::string exec_word(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";  // escaped inside the quotes, that escape escaped in the string
    }
    if (c == '\\') {
      quoted += "\\\\\\";
    }
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return quoted + "\"";
}

struct EntryCase {
  const char* name;
  const char* prefix_folder;  // the prefix: this folder of the test's own
  bool staged;                // installed under DESTDIR, then moved to the prefix
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class InstalledEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(InstalledEntry, StartsTheInstalledProgramWithItsLinkWhileItsBinFolderIsNotOnPath) {
  if (!nrv::test::have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  const EntryCase& c = GetParam();
  nrv::test::TempDir dir;
  const fs::path prefix = dir / c.prefix_folder;
  const fs::path stage = dir / "stage";

  nrv::test::Launch install{
      .arguments = {NRV_CMAKE_COMMAND, "--install", NRV_BUILD_DIR, "--prefix", prefix.string()},
      .output = dir / "install.txt"};
  if (c.staged) {
    install.environment.emplace_back("DESTDIR", stage.string());
  }
  {
    nrv::test::Program installing(install);
    const auto status = installing.wait_status(kInstallWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << read_file(dir / "install.txt");
  }
  if (c.staged) {
    ASSERT_FALSE(fs::exists(prefix));
    fs::rename(fs::path(stage.string() + prefix.string()), prefix);
  }

  const fs::path entry = prefix / "share" / "applications" / "ai.norvessa.desktop.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=" + exec_word((prefix / "bin" / "norvessa").string()) + " %u\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(stage.string()), std::string::npos) << text;

  nrv::test::FakeApiServer server;
  for (const char* path : {"/dashboard", "/dashboard/started", "/dashboard/handed"}) {
    server.set_fallback(path, nrv::test::Answer::html(200, "<title>Norvessa</title>"));
  }
  const fs::path home = dir / "home";
  nrv::test::Environment environment = nrv::test::own_user_folders(home);
  environment.emplace_back("NORVESSA_URL", server.base_url() + "/dashboard");
  environment.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");

  std::string error;
  const pid_t first_pid = launch_entry(entry, "norvessa://open?path=%2Fdashboard%2Fstarted",
                                       environment, dir / "first.txt", error);
  ASSERT_GT(first_pid, 0) << error;
  Launched first(first_pid);
  EXPECT_TRUE(server.wait_for_requests("/dashboard/started", 1, kGuiWait))
      << "the installed program did not start at its link: " << read_file(dir / "first.txt");

  // The running program made its own handler entry the default for its links; that entry runs
  // the installed program too, which hands the link over to the running one.
  const fs::path handler = home / "data" / "applications" / "norvessa-handler.desktop";
  ASSERT_TRUE(nrv::test::wait_until(kGuiWait, [&] {
    return read_file(home / "config" / "mimeapps.list")
               .find("x-scheme-handler/norvessa=norvessa-handler.desktop") != std::string::npos;
  })) << read_file(dir / "first.txt");
  EXPECT_NE(
      read_file(handler).find(
          "\nExec=" + exec_word((prefix / "lib" / "norvessa" / "norvessa").string()) + " %u\n"),
      std::string::npos)
      << read_file(handler);
  const pid_t second_pid = launch_entry(handler, "norvessa://open?path=%2Fdashboard%2Fhanded",
                                        environment, dir / "second.txt", error);
  ASSERT_GT(second_pid, 0) << error;
  Launched second(second_pid);
  const auto status = second.wait_status(kGuiWait);
  ASSERT_TRUE(status.has_value()) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir / "second.txt");
  EXPECT_TRUE(server.wait_for_requests("/dashboard/handed", 1, kGuiWait))
      << "the link was not handed to the running program: " << read_file(dir / "first.txt");
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledEntry,
                         ::testing::Values(EntryCase{"PrefixWithABlankAQuoteAndADollar",
                                                     "Ann's $1 apps", false},
                                           EntryCase{"StagedUnderDestdir", "final apps", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv::app
