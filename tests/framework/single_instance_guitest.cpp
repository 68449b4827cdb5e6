// One running instance per user: a second launch hands its arguments and working folder to the
// first and ends with 0; once the first is killed, the next launch starts as the first; a local
// process that connects and never finishes holds neither the windows nor later hand-overs.
// Real processes of a small program on the window backend, each test with its own folders.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "gui_harness.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/framework/permissions.hpp"
#include "nrv/framework/plugins/single_instance.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::framework::testing {
namespace {

using nrv::test::Program;
using nrv::test::wait_until;

Program spawn_probe(const std::vector<std::string>& arguments, const std::filesystem::path& cwd) {
  std::vector<std::string> all{NRV_WINDOW_PROBE};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return Program({.arguments = all, .folder = cwd});
}

// The exit code, or -1 when it did not end in time (it is then killed).
int wait_exit(Program& program) {
  const auto status = program.wait_status(kGuiWait);
  if (!status) {
    program.kill_now();
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::vector<nrv::Json> handed_over(const std::filesystem::path& folder) {
  std::vector<nrv::Json> out;
  std::ifstream in(folder / "handed-over");
  std::string line;
  while (std::getline(in, line)) {
    if (auto parsed = nrv::read_json(line)) {
      out.push_back(*parsed);
    }
  }
  return out;
}

TEST(SingleInstanceGuiTest, SecondLaunchHandsOverAndAKilledFirstLeavesNoTrace) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display: run under xvfb-run";
  }
  GuiEnvironment environment;
  const auto reports = environment.root / "reports";
  const auto elsewhere = environment.root / "elsewhere";
  std::filesystem::create_directories(reports);
  std::filesystem::create_directories(elsewhere);
  const auto ready = [&](pid_t pid) {
    return std::filesystem::exists(reports / ("ready-" + std::to_string(pid)));
  };

  Program first = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return ready(first.pid()); }))
      << "the first instance did not start";

  Program second = spawn_probe({reports.string(), "norvessa://open?x=1"}, elsewhere);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_FALSE(ready(second.pid()));
  ASSERT_TRUE(wait_until(kGuiWait, [&] { return !handed_over(reports).empty(); }));
  const auto got = handed_over(reports);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["args"], (nrv::Json{NRV_WINDOW_PROBE, reports.string(), "norvessa://open?x=1"}));
  EXPECT_EQ(got[0]["cwd"], elsewhere.string());

  // Killed outright: its lock goes with it, and its socket file stays behind, unused.
  first.kill_now();
  Program third = spawn_probe({reports.string()}, environment.root.path());
  ASSERT_GT(third.pid(), 0);
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return ready(third.pid()); }))
      << "a stale socket blocked the launch";
  third.end();
}

// A process of the same user that connects to the running instance and sends it a byte every so
// often without ever finishing; when its connection is dropped it opens another. From its first
// connection until stop() there is always one such connection, or one about to be made.
class StallingSender {
 public:
  static constexpr std::chrono::milliseconds kByteEvery{20};

  explicit StallingSender(std::filesystem::path socket)
      : thread_([this, socket = std::move(socket)] { run(socket); }) {}
  ~StallingSender() { stop(); }
  StallingSender(const StallingSender&) = delete;
  StallingSender& operator=(const StallingSender&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::size_t bytes_sent() const { return bytes_; }
  std::size_t connections() const { return connections_; }

 private:
  void run(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    while (!stopping_) {
      const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::this_thread::sleep_for(kByteEvery);
        continue;
      }
      ++connections_;
      // The start of a hand-over, then spaces: never a whole one.
      for (char byte = '{'; !stopping_; byte = ' ') {
        if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
          break;  // dropped by the running instance
        }
        ++bytes_;
        std::this_thread::sleep_for(kByteEvery);
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// How many page calls the application has answered; awaited from another thread.
class CallCount {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::size_t now() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool reaches(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuiWait, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The program in this process, with a window whose page calls it.
class SingleInstancePageGuiTest : public WindowGuiTest {};

TEST_F(SingleInstancePageGuiTest, AStallingLocalSenderHoldsNeitherPageCallsNorTheNextHandOver) {
  server.set_fallback("/report", nrv::test::Answer::empty(204));
  // The page calls the application without pause, as a page polling its status does.
  server.set_fallback("/main", nrv::test::Answer::html(200, page(R"(<script>
var n = 0;
function next() {
  window.__NRV_INTERNALS__.invoke('ping', {n: n++}).then(function () { setTimeout(next, 5); });
}
next();
</script>)")));
  const auto reports = environment.root / "reports";
  std::filesystem::create_directories(reports);

  AppContext context = gui_app_context();
  context.config.identifier = "ai.norvessa.probe";  // the window probe's: it is the second launch
  context.permissions.emplace(std::string(kAppModule), app_permission_manifest({"ping"}));
  context.grants.allowed["ping"] = {
      CommandGrant{GrantContext::remote(server.base_url() + "/*"), {"main"}, {}, std::nullopt}};

  auto backend = make_platform_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  CallCount calls;
  Awaited<std::vector<std::string>> received;
  AppBuilder builder(*backend);
  builder.plugin(std::make_shared<SingleInstancePlugin>(
      [&](const App&, const std::vector<std::string>& arguments, const std::filesystem::path&) {
        received.set(arguments);
      }));
  builder.invoke_handler([&](const PageCommand& command) {
    calls.add();
    command.resolve("pong");
    return true;
  });
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    auto window = app.build_window(WindowBuilder("main", server.url("/main")));
    if (!window) {
      return std::unexpected(window.error());
    }
    return {};
  });
  auto application = std::move(builder).build(std::move(context));
  ASSERT_TRUE(application.has_value()) << application.error().message;

  const auto code = run_driven(std::move(*application), [&](const App&) {
    ASSERT_TRUE(calls.reaches(1)) << "the page never called";
    StallingSender sender(environment.root / "runtime" / "ai.norvessa.probe.sock");
    ASSERT_TRUE(wait_until(kGuiWait, [&] { return sender.bytes_sent() >= 3; }))
        << "the sender could not connect";

    // While the sender stalls, the page's calls are answered...
    const std::size_t before = calls.now();
    EXPECT_TRUE(calls.reaches(before + 3)) << "page calls were held by a stalling sender";

    // ...and a second launch still hands over.
    Program second =
        spawn_probe({reports.string(), "norvessa://open?x=2"}, environment.root.path());
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(wait_exit(second), 0);
    const auto arguments = received.wait();
    EXPECT_EQ(arguments,
              (std::vector<std::string>{NRV_WINDOW_PROBE, reports.string(), "norvessa://open?x=2"}))
        << "the hand-over after a stalling one did not arrive";
    EXPECT_GE(sender.connections(), 1U);
    sender.stop();
  });
  ASSERT_TRUE(code.has_value()) << code.error();
}

TEST(SingleInstanceGuiTest,
     RestartIntoAnotherProgramStartsItWithTheSameArgumentsAsTheRunningInstance) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display: run under xvfb-run";
  }
  GuiEnvironment environment;
  const auto reports = environment.root / "reports";
  std::filesystem::create_directories(reports);
  // The program put in place of the running one (as an update does): it records how it was
  // started, then becomes the probe again, which must find itself the running instance.
  const auto replacement = environment.root / "replacement";
  nrv::test::write_file(replacement,
                        "#!/bin/sh\n"
                        "echo \"$0 $*\" > \"$1/restarted\"\n"
                        "exec " NRV_WINDOW_PROBE " \"$1/after\"\n");
  std::filesystem::permissions(replacement, std::filesystem::perms(0755));
  std::filesystem::create_directories(reports / "after");

  const std::string restart = "--restart-into=" + replacement.string();
  Program probe = spawn_probe({reports.string(), restart}, environment.root.path());
  ASSERT_GT(probe.pid(), 0);
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    return std::filesystem::exists(reports / "after" / ("ready-" + std::to_string(probe.pid())));
  })) << "the program did not start again as the running instance";
  EXPECT_EQ(nrv::test::read_file(reports / "restarted"),
            replacement.string() + " " + reports.string() + " " + restart + "\n");
}

// Launches of an unprivileged user (nobody) whose runtime folder is of no use to them (the shared
// temporary folder), where another unprivileged user (www-data) made the name of the lock's
// private folder in the temporary folder first, as whatever it could be: the first launch runs,
// and a second one still hands its link over to it and ends with 0. So too when that user's name
// goes away while the first runs, and the second launch could make the folder itself.
TEST(SingleInstanceGuiTest, AnotherUsersNameAtTheFallbackLockStillGivesOneInstance) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the launches and the other user as other users";
  }
  const passwd* found = ::getpwnam("nobody");
  ASSERT_NE(found, nullptr);
  const passwd nobody_entry = *found;  // the next look-up overwrites what `found` points at
  const passwd* nobody = &nobody_entry;
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups"};
  const std::vector<std::string> as_other{"setpriv", "--reuid=www-data", "--regid=www-data",
                                          "--clear-groups"};
  const auto run_as = [](std::vector<std::string> user, std::vector<std::string> command) {
    user.insert(user.end(), command.begin(), command.end());
    Program program({.arguments = std::move(user), .folder = "/"});
    return wait_exit(program);
  };
  const nrv::test::OtherUserFolder folder;
  const auto probe = folder.place(NRV_WINDOW_PROBE, "probe");
  const auto own = folder / "nobody";
  std::filesystem::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto others = folder / "www-data";
  std::filesystem::create_directory(others);
  const passwd* other = ::getpwnam("www-data");
  ASSERT_NE(other, nullptr);
  const uid_t other_uid = other->pw_uid;
  ASSERT_EQ(::chown(others.c_str(), other_uid, other->pw_gid), 0);

  // A display of nobody's own: the test's display lets no other user in.
  Program display({.arguments =
                       [&] {
                         auto arguments = as_nobody;
                         arguments.insert(
                             arguments.end(),
                             {"sh", "-c",
                              "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 "
                              "3>\"$0\" 2>/dev/null",
                              (own / "display").string()});
                         return arguments;
                       }(),
                   .folder = "/"});
  std::string number;
  ASSERT_TRUE(wait_until(kGuiWait, [&] {
    number = nrv::test::read_file(own / "display");
    return number.ends_with("\n");
  })) << "no display";
  number.pop_back();

  // The name of the lock's private folder in the temporary folder (TMPDIR unset: /tmp).
  const std::filesystem::path name =
      std::filesystem::path("/tmp") / ("ai.norvessa.probe-" + std::to_string(nobody->pw_uid));
  const struct {
    const char* what;
    const char* make;  // run by www-data with the name as $0 and its own folder as $1
    bool goes_away;
  } cases[] = {
      {"a folder open to all", "mkdir -m 0777 \"$0\"", false},
      {"a folder closed to others", "mkdir -m 0700 \"$0\"", false},
      {"a file", "umask 0; : > \"$0\"", false},
      {"a link to a folder of its own", "ln -s \"$1\" \"$0\"", false},
      {"a FIFO", "mkfifo -m 0666 \"$0\"", false},
      {"a socket",
       "exec /usr/bin/python3 -c 'import socket,sys; "
       "socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
       "\"$0\"",
       false},
      {"a folder that goes away once the first launch runs", "mkdir -m 0777 \"$0\"", true},
  };
  int round = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    std::filesystem::remove_all(name);
    ASSERT_EQ(run_as(as_other, {"sh", "-c", each.make, name.string(), others.string()}), 0);
    // A user of its own for each case: HOME and XDG folders, none of them shared.
    const auto home = own / ("home-" + std::to_string(++round));
    const auto reports = home / "reports";
    auto environment = nrv::test::own_user_folders(home);
    std::filesystem::create_directories(reports);
    for (const auto& item : std::filesystem::recursive_directory_iterator(home)) {
      ASSERT_EQ(::chown(item.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::erase_if(environment, [](const auto& variable) {
      return variable.first == "XDG_RUNTIME_DIR" || variable.first == "XDG_STATE_HOME";
    });
    environment.emplace_back("XDG_RUNTIME_DIR", "/tmp");
    // Where nobody's own fallback goes: made by the first launch.
    environment.emplace_back("XDG_STATE_HOME", (home / "state").string());
    environment.emplace_back("DISPLAY", ":" + number);
    environment.emplace_back("NO_AT_BRIDGE", "1");
    environment.emplace_back("GSETTINGS_BACKEND", "memory");
    environment.emplace_back("GIO_USE_VFS", "local");
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
    const auto launch = [&](std::vector<std::string> arguments, const std::string& output) {
      auto all = as_nobody;
      all.push_back(probe.string());
      all.push_back(reports.string());
      all.insert(all.end(), arguments.begin(), arguments.end());
      return nrv::test::Launch{.arguments = all,
                               .environment = environment,
                               .unset = {"TMPDIR", "XAUTHORITY"},
                               .folder = home,
                               .output = home / output};
    };
    const auto ready = [&](pid_t pid) {
      return std::filesystem::exists(reports / ("ready-" + std::to_string(pid)));
    };

    Program first(launch({}, "first.txt"));
    ASSERT_TRUE(wait_until(kGuiWait, [&] { return ready(first.pid()); }))
        << "the first launch did not start: " << nrv::test::read_file(home / "first.txt");
    if (each.goes_away) {
      std::filesystem::remove_all(name);
    }
    Program second(launch({"norvessa://open?x=1"}, "second.txt"));
    EXPECT_EQ(wait_exit(second), 0) << nrv::test::read_file(home / "second.txt");
    EXPECT_FALSE(ready(second.pid())) << "a second instance ran";
    EXPECT_TRUE(wait_until(kGuiWait, [&] { return !handed_over(reports).empty(); }))
        << nrv::test::read_file(home / "first.txt");
    const auto got = handed_over(reports);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["args"], (nrv::Json{probe.string(), reports.string(), "norvessa://open?x=1"}));
    first.end();
    if (!each.goes_away) {
      struct stat info {};
      ASSERT_EQ(::lstat(name.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, other_uid) << "the other user's name was taken";
    }
  }
  std::filesystem::remove_all(name);
}

}  // namespace
}  // namespace nrv::framework::testing
