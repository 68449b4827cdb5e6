// Children started to die with this process: they are started like every other child, and the
// system kills them when this process ends without dropping them (a crash).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/test/temp_dir.hpp"
#include "process_watch.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kPidFileVariable = "NRV_PARENT_DEATH_PID_FILE";
constexpr const char* kDieVariable = "NRV_PARENT_DEATH_DIE";

SpawnOptions dying(std::string program, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.die_with_parent = true;
  return options;
}

CollectedOutput run_to_end(const SpawnOptions& options, std::optional<std::string> input = {}) {
  asio::io_context io;
  auto child = spawn_process(options);
  if (!child) {
    throw std::runtime_error("spawn failed: " + child.error().message);
  }
  if (input) {
    asio::co_spawn(io, write_and_close(child->take_stdin(), *input), asio::detached);
  }
  auto collected = test::run_until_done(io, collect_output(*child));
  if (!collected) {
    throw std::runtime_error("wait failed: " + collected.error());
  }
  return *collected;
}

TEST(ParentDeathSpawn, StartsLikeEveryOtherChild) {
  test::TempDir folder;
  test::ScopedEnv removed("NRV_PD_OLD", "1");
  auto options = dying("sh", {"-c",
                              "pwd; cat; echo \"$NRV_PD_SET${NRV_PD_OLD:-gone}\" >&2; "
                              "exit 4"});
  options.cwd = folder.path();
  options.stdin_mode = Stdio::Pipe;
  options.env_remove_prefixes = {"NRV_PD_"};
  options.env_set = {{"NRV_PD_SET", "set-"}};
  const auto out = run_to_end(options, "input");
  EXPECT_EQ(out.stdout_bytes, folder.path().string() + "\ninput");
  EXPECT_EQ(out.stderr_bytes, "set-gone\n");
  EXPECT_EQ(out.status.code, 4);
}

TEST(ParentDeathSpawn, OwnGroupCleanSignalsOnlyItsStreams) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGUSR1, &ignore, &old);
  const int leaked = open("/dev/null", O_RDONLY);
  const auto status = run_to_end(dying("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  const auto fds = run_to_end(dying("ls", {"/proc/self/fd"}));
  const auto stat = run_to_end(dying("cat", {"/proc/self/stat"}));
  close(leaked);
  sigaction(SIGUSR1, &old, nullptr);
  unsigned long long blocked = 1;
  unsigned long long ignored = 1;
  ASSERT_EQ(
      std::sscanf(status.stdout_bytes.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
      2)
      << status.stdout_bytes;
  EXPECT_EQ(blocked, 0U);
  EXPECT_EQ(ignored & 0x7FFFFFFFULL, 0U);
  EXPECT_EQ(fds.stdout_bytes, "0\n1\n2\n3\n");
  // "pid (comm) state ppid pgrp ...": the child leads its own group.
  int pid = 0;
  int pgid = -1;
  ASSERT_EQ(std::sscanf(stat.stdout_bytes.c_str(), "%d (cat) %*c %*d %d", &pid, &pgid), 2);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, getpgrp());
}

TEST(ParentDeathSpawn, StartFailuresAreReported) {
  auto missing = spawn_process(dying("nrv-no-such-program", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  test::TempDir folder;
  test::write_file(folder / "plain.txt", "just text");
  auto refused = spawn_process(dying((folder / "plain.txt").string(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);

  auto options = dying("true", {});
  options.cwd = folder / "missing";
  auto bad_folder = spawn_process(options);
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().code, ENOENT);
}

// The system sends the signal when the *thread* that started the child ends: a child asked for
// on a short-lived thread must live on after it.
TEST(ParentDeathSpawn, OutlivesTheThreadThatAskedForIt) {
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = gettid();
    auto options = dying("cat", {});
    options.stdin_mode = Stdio::Pipe;
    if (auto started = spawn_process(options)) {
      child.emplace(std::move(*started));
    }
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is gone from the system, a signal for its end would already be pending.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists(task); }));
  asio::io_context io;
  asio::co_spawn(io, write_and_close(child->take_stdin(), "still here"), asio::detached);
  auto collected = test::run_until_done(io, collect_output(*child));
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(collected->stdout_bytes, "still here");
  EXPECT_EQ(collected->status.code, 0);
}

// Run only as the middle process of the test below: starts a sleeper, writes down its id and
// ends at once, as a crash would, without dropping the child.
TEST(ParentDeathSpawn, DISABLED_MiddleProcess) {
  const char* pid_file = std::getenv(kPidFileVariable);
  const char* die = std::getenv(kDieVariable);
  if (pid_file == nullptr || die == nullptr) {
    GTEST_SKIP();
  }
  auto options = dying("sleep", {"300"});
  options.die_with_parent = std::string(die) == "1";
  auto child = spawn_process(options);
  if (!child) {
    std::_Exit(2);
  }
  {
    std::ofstream out(std::string(pid_file) + ".part");
    out << child->pid() << "\n";
  }
  std::rename((std::string(pid_file) + ".part").c_str(), pid_file);
  std::_Exit(0);
}

TEST(ParentDeathSpawn, ChildEndsWhenItsParentProcessEnds) {
  struct Case {
    bool die_with_parent;
    bool ends;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    test::TempDir folder;
    const auto pid_file = folder / "pid";
    SpawnOptions middle;
    middle.program = "/proc/self/exe";
    middle.args = {"--gtest_filter=ParentDeathSpawn.DISABLED_MiddleProcess",
                   "--gtest_also_run_disabled_tests"};
    middle.env_set = {{kPidFileVariable, pid_file.string()},
                      {kDieVariable, c.die_with_parent ? "1" : "0"}};
    const auto out = run_to_end(middle);
    ASSERT_EQ(out.status.code, 0) << out.stdout_bytes << out.stderr_bytes;
    const auto pids = test::read_pids(pid_file);
    ASSERT_EQ(pids.size(), 1U);
    if (c.ends) {
      EXPECT_TRUE(test::eventually([&] { return test::process_dead(pids[0]); }));
    } else {
      // Without the option the orphan lives on (and is ended here).
      EXPECT_FALSE(test::process_dead(pids[0]));
      kill(pids[0], SIGKILL);
    }
  }
}

}  // namespace
}  // namespace nrv
