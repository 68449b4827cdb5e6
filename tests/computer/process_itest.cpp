#include "nrv/computer/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/process_asio.hpp"
#include "nrv/test/temp_dir.hpp"
#include "process/keeper_protocol.hpp"
#include "process_watch.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

SpawnOptions command(std::string program, std::vector<std::string> args, bool keeper = false) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.keeper = keeper;
  return options;
}

Child spawn_or_fail(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) {
    throw std::runtime_error("spawn failed: " + child.error().message);
  }
  return std::move(*child);
}

CollectedOutput run_to_end(const SpawnOptions& options, std::optional<std::string> input = {}) {
  asio::io_context io;
  Child child = spawn_or_fail(options);
  if (input) {
    asio::co_spawn(io, write_and_close(child.take_stdin(), *input), asio::detached);
  }
  auto collected = test::run_until_done(io, collect_output(child));
  if (!collected) {
    throw std::runtime_error("wait failed: " + collected.error());
  }
  return *collected;
}

// Every case runs the program directly and under a keeper: the keeper changes nothing the
// program or the child's owner can see, but what a kill reaches.
class Process : public testing::TestWithParam<bool> {
 protected:
  SpawnOptions command(std::string program, std::vector<std::string> args) const {
    return nrv::command(std::move(program), std::move(args), GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Start, Process, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Keeper" : "Direct";
                         });

TEST_P(Process, ArgumentsReachTheProgramAsTheyAre) {
  // No shell in between: quotes, dollars and blanks arrive untouched, empty arguments too; and
  // nothing is taken for an option or a count of the keeper's.
  const auto out = run_to_end(command(
      "printf", {"[%s]", "a b", "$HOME", "'q' \"d\"", "", ";ls", "--", "1", "0", "--help"}));
  EXPECT_EQ(out.stdout_bytes, "[a b][$HOME]['q' \"d\"][][;ls][--][1][0][--help]");
  EXPECT_EQ(out.status.code, 0);
}

TEST_P(Process, StandardInputIsTheNullDeviceUnlessGiven) {
  EXPECT_EQ(run_to_end(command("readlink", {"/proc/self/fd/0"})).stdout_bytes, "/dev/null\n");
  EXPECT_EQ(run_to_end(command("cat", {})).stdout_bytes, "");

  auto piped = command("cat", {});
  piped.stdin_mode = Stdio::Pipe;
  const std::string input(300'000, 'i');  // more than a pipe holds: written while cat reads
  EXPECT_EQ(run_to_end(piped, input).stdout_bytes, input);
}

TEST_P(Process, InputToAChildThatDoesNotReadIsNoFailure) {
  auto options = command("true", {});
  options.stdin_mode = Stdio::Pipe;
  const auto out = run_to_end(options, std::string(1'000'000, 'x'));
  EXPECT_EQ(out.status.code, 0);
}

TEST_P(Process, EnvironmentEdits) {
  test::ScopedEnv removed("NRV_TEST_OLD", "1");
  test::ScopedEnv replaced("NRV_TEST_SET", "old");
  test::ScopedEnv lower("nrv_test_lower", "kept");
  test::ScopedEnv other("NRV_OTHER", "kept");
  auto options = command("env", {});
  options.env_remove_prefixes = {"NRV_TEST_"};
  options.env_set = {{"NRV_TEST_SET", "new"}, {"NRV_ADDED", "a=b"}};
  const std::string env = run_to_end(options).stdout_bytes;
  EXPECT_EQ(env.find("NRV_TEST_OLD="), std::string::npos);
  EXPECT_EQ(env.find("NRV_TEST_SET=old"), std::string::npos);
  EXPECT_NE(env.find("\nNRV_TEST_SET=new\n"), std::string::npos);
  EXPECT_NE(env.find("\nNRV_ADDED=a=b\n"), std::string::npos);
  EXPECT_NE(env.find("nrv_test_lower=kept\n"), std::string::npos);
  EXPECT_NE(env.find("NRV_OTHER=kept\n"), std::string::npos);

  // Without edits the environment is inherited as it is.
  EXPECT_NE(run_to_end(command("env", {})).stdout_bytes.find("NRV_TEST_OLD=1\n"),
            std::string::npos);
}

TEST_P(Process, WorkingFolder) {
  test::TempDir folder;
  auto options = command("pwd", {});
  options.cwd = folder.path();
  EXPECT_EQ(run_to_end(options).stdout_bytes, folder.path().string() + "\n");
}

TEST_P(Process, StartFailures) {
  auto missing_program = spawn_process(command("nrv-no-such-program", {}));
  ASSERT_FALSE(missing_program);
  EXPECT_TRUE(missing_program.error().not_found());
  EXPECT_FALSE(missing_program.error().message.empty());

  auto missing_path = spawn_process(command("/nonexistent/bin/sh", {}));
  ASSERT_FALSE(missing_path);
  EXPECT_TRUE(missing_path.error().not_found());

  test::TempDir folder;
  const auto not_executable = folder / "plain.txt";
  test::write_file(not_executable, "just text");
  auto refused = spawn_process(command(not_executable.string(), {}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().not_found());
  EXPECT_EQ(refused.error().code, EACCES);

  // A NUL byte would cut the argument short: refused rather than run as something else.
  auto with_nul = spawn_process(command("echo", {std::string("a\0b", 3)}));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().code, EINVAL);

  auto options = command("true", {});
  options.cwd = folder / "missing";
  auto bad_folder = spawn_process(options);
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().code, ENOENT);
}

TEST_P(Process, BothPipesAreReadAtOnce) {
  // Each stream gets far more than a pipe holds, in turns: reading one stream to its end before
  // the other would leave the child blocked for ever.
  const auto out = run_to_end(
      command("sh", {"-c",
                     "i=0; while [ $i -lt 20 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                     "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"}));
  EXPECT_EQ(out.stdout_bytes, std::string(20 * 65536, 'o'));
  EXPECT_EQ(out.stderr_bytes, std::string(20 * 65536, 'e'));
}

TEST_P(Process, ExitStatus) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    const auto out = run_to_end(command("sh", {"-c", c.script}));
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
  }
}

TEST_P(Process, ChildLeadsItsOwnGroupWithCleanSignalsAndOnlyItsStreams) {
  Child child = spawn_or_fail(command("sleep", {"30"}));
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_NE(getpgid(child.pid()), getpgrp());

  // An ignored signal and a descriptor without close-on-exec in this process reach no child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGUSR1, &ignore, &old);
  const int leaked = open("/dev/null", O_RDONLY);
  const auto status = run_to_end(command("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  const auto fds = run_to_end(command("ls", {"/proc/self/fd"}));
  close(leaked);
  sigaction(SIGUSR1, &old, nullptr);
  // Nothing blocked; none of the standard signals ignored (the C library keeps its own two
  // internal real-time signals ignored across posix_spawn).
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  ASSERT_EQ(
      std::sscanf(status.stdout_bytes.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
      2)
      << status.stdout_bytes;
  EXPECT_EQ(blocked, 0U);
  EXPECT_EQ(ignored & 0x7FFFFFFFULL, 0U);  // signals 1 to 31
  // 3 is the folder ls itself opens to list.
  EXPECT_EQ(fds.stdout_bytes, "0\n1\n2\n3\n");
}

TEST_P(Process, DroppingARunningChildKillsItsWholeGroup) {
  test::TempDir folder;
  const auto pid_file = folder / "pids";
  auto options = command("sh", {"-c", "echo $$ > \"$1\"; sleep 30 & echo $! >> \"$1\"; wait", "sh",
                                pid_file.string()});
  options.second_kill_delay = 20ms;
  std::vector<pid_t> pids;
  {
    Child child = spawn_or_fail(options);
    ASSERT_TRUE(test::eventually([&] { return (pids = test::read_pids(pid_file)).size() == 2; }));
  }
  for (pid_t pid : pids) {
    EXPECT_TRUE(test::eventually([&] { return test::process_dead(pid); })) << pid;
  }
  // The leader is reaped once the second kill is done.
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pids[0]) == 0; }));
}

TEST_P(Process, LeaderStaysUnreapedUntilTheSecondKill) {
  auto options = command("sleep", {"30"});
  options.second_kill_delay = 400ms;
  pid_t pid = 0;
  {
    Child child = spawn_or_fail(options);
    pid = child.pid();
  }
  ASSERT_TRUE(test::eventually([&] { return test::process_state(pid) == 'Z'; }));
  // Held as a zombie, so no new process or group can take its id while a kill may still come;
  // reaped after the second kill.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::process_state(pid), 'Z');
  EXPECT_TRUE(test::eventually([&] { return test::process_state(pid) == 0; }));
}

TEST_P(Process, NormalEndLeavesBackgroundProcessesAlone) {
  test::TempDir folder;
  const auto pid_file = folder / "pids";
  asio::io_context io;
  pid_t background = 0;
  {
    Child child = spawn_or_fail(command(
        "sh", {"-c", "sleep 30 > /dev/null 2>&1 & echo $! > \"$1\"", "sh", pid_file.string()}));
    auto status = test::run_until_done(io, wait_for_exit(child));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    background = test::read_pids(pid_file).at(0);
  }
  EXPECT_FALSE(test::process_dead(background));
  kill(background, SIGKILL);
}

TEST_P(Process, LaterKillArrivesOnItsOwn) {
  asio::io_context io;
  Child child = spawn_or_fail(command("sleep", {"30"}));
  child.kill_tree_later(10ms);
  auto status = test::run_until_done(io, wait_for_exit(child));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->code, std::nullopt);
}

asio::awaitable<int> exit_or_timer(Child& child, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (wait_for_exit(child) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(first.index());
}

TEST_P(Process, WaitingLosesARaceAndCanWaitAgain) {
  asio::io_context io;
  Child child = spawn_or_fail(command("sleep", {"30"}));
  EXPECT_EQ(test::run_until_done(io, exit_or_timer(child, 5ms)), 1);
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  child.kill_tree();
  EXPECT_EQ(test::run_until_done(io, exit_or_timer(child, std::chrono::hours(1))), 0);
  EXPECT_EQ(child.try_wait().value()->signal, SIGKILL);
}

// The three escaping sleeps of process_watch.hpp, then `then`, in bash under a keeper.
struct Escapes {
  std::vector<std::string> markers;
  SpawnOptions options;
};
Escapes escapes(const std::filesystem::path& pid_file, const std::string& then) {
  test::EscapingSleeps sleeps = test::escaping_sleeps(pid_file.string());
  Escapes made{sleeps.markers, command("bash", {"-c", sleeps.script + " " + then}, true)};
  made.options.second_kill_delay = 20ms;
  return made;
}

TEST(Keeper, EveryKillEndsWhatLeftTheProcessGroup) {
  enum class End { Dropped, Killed, KilledLater };
  for (End end : {End::Dropped, End::Killed, End::KilledLater}) {
    SCOPED_TRACE(static_cast<int>(end));
    test::TempDir folder;
    const auto pid_file = folder / "pids";
    const Escapes escaping = escapes(pid_file, "sleep 30");
    test::MarkedCleanup cleanup{escaping.markers};
    {
      asio::io_context io;
      Child child = spawn_or_fail(escaping.options);
      ASSERT_TRUE(test::eventually([&] { return test::read_pids(pid_file).size() == 3; }));
      if (end == End::Killed) {
        child.kill_tree();
      } else if (end == End::KilledLater) {
        child.kill_tree_later(10ms);
      }
      if (end != End::Dropped) {
        // The keeper ends as the program did: by the kill.
        auto status = test::run_until_done(io, wait_for_exit(child));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, SIGKILL);
      }
    }
    for (pid_t pid : test::read_pids(pid_file)) {
      EXPECT_TRUE(test::eventually([&] { return test::process_dead(pid); })) << pid;
    }
    EXPECT_TRUE(test::all_gone(escaping.markers));
  }
}

// A command that stops its whole group stops its keeper too (SIGSTOP cannot be blocked); a kill
// still ends everything.
TEST(Keeper, EndsEverythingAfterTheCommandStoppedItsGroup) {
  test::TempDir folder;
  const auto pid_file = folder / "pids";
  const Escapes escaping =
      escapes(pid_file, "until [ \"$(wc -l < \"" + pid_file.string() +
                            "\")\" -ge 3 ]; do sleep 0.01; done; set +m; kill -STOP 0");
  test::MarkedCleanup cleanup{escaping.markers};
  Child child = spawn_or_fail(escaping.options);
  ASSERT_TRUE(test::eventually([&] { return test::process_state(child.pid()) == 'T'; }));
  child.kill_tree();
  EXPECT_TRUE(test::eventually([&] {
    auto seen = child.try_wait();
    return seen && *seen && (*seen)->signal == SIGKILL;
  }));
  EXPECT_TRUE(test::all_gone(escaping.markers));
}

// The owner dies without letting go of its child (a crash): the keeper notices, ends everything
// below it, then itself.
TEST(Keeper, EndsEverythingWhenItsOwnerDies) {
  test::TempDir folder;
  const auto pid_file = folder / "pids";
  const auto keeper_file = folder / "keeper";
  const Escapes escaping = escapes(pid_file, "sleep 30");
  test::MarkedCleanup cleanup{escaping.markers};
  SpawnOptions owner_options =
      command(NRV_KEEPER_OWNER, {keeper_file.string(), "bash", "-c", escaping.options.args.at(1)});
  owner_options.stdout_mode = Stdio::Null;
  owner_options.stderr_mode = Stdio::Null;
  Child owner = spawn_or_fail(owner_options);
  ASSERT_TRUE(test::eventually([&] { return test::read_pids(pid_file).size() == 3; }));
  ASSERT_TRUE(test::eventually([&] { return test::read_pids(keeper_file).size() == 1; }));
  const pid_t keeper = test::read_pids(keeper_file).at(0);
  EXPECT_FALSE(test::process_dead(keeper));

  kill(owner.pid(), SIGKILL);
  asio::io_context io;
  ASSERT_TRUE(test::run_until_done(io, wait_for_exit(owner)));
  for (pid_t pid : test::read_pids(pid_file)) {
    EXPECT_TRUE(test::eventually([&] { return test::process_dead(pid); })) << pid;
  }
  EXPECT_TRUE(test::all_gone(escaping.markers));
  EXPECT_TRUE(test::eventually([&] { return test::process_dead(keeper); }));
}

// The keeper is a program of its own, started without a copy of its owner's memory.
TEST(Keeper, IsTheKeeperProgramNotACopyOfItsOwner) {
  Child child = spawn_or_fail(command("sleep", {"30"}, true));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe"),
            std::filesystem::canonical(keeper_program()));
}

// Sets the keeper program for one scope.
class KeeperProgramFor {
 public:
  explicit KeeperProgramFor(std::filesystem::path program) : kept_(keeper_program()) {
    set_keeper_program(std::move(program));
  }
  ~KeeperProgramFor() { set_keeper_program(kept_); }
  KeeperProgramFor(const KeeperProgramFor&) = delete;
  KeeperProgramFor& operator=(const KeeperProgramFor&) = delete;

 private:
  std::filesystem::path kept_;
};

// Without a keeper program that starts, a start under a keeper fails and says why, never as the
// program's own failure; the program is not run another way.
TEST(Keeper, StartFailsClearlyWithoutItsProgram) {
  test::TempDir folder;
  const auto plain = folder / "plain-keeper";
  test::write_file(plain, "not a program");
  struct Case {
    std::filesystem::path program;
    int code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"", ENOENT, "no keeper program is set"},
      {folder / "nrv-keeper", ENOENT,
       "the keeper program " + (folder / "nrv-keeper").string() +
           " couldn't start: No such file or directory"},
      {plain, EACCES,
       "the keeper program " + plain.string() + " couldn't start: Permission denied"},
  };
  const auto marker = folder / "ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    KeeperProgramFor keeper(c.program);
    auto started = spawn_process(command("touch", {marker.string()}, true));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().keeper);
    EXPECT_FALSE(started.error().not_found());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.said);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The thread that started a keeper ending is no owner dying: the parent-death signal comes all
// the same, and the keeper must go on.
TEST(Keeper, OutlivesTheThreadThatStartedIt) {
  test::TempDir folder;
  const auto go = folder / "go";
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = gettid();
    child.emplace(spawn_or_fail(command(
        "sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 7", "sh", go.string()},
        true)));
  });
  starter.join();
  // Gone from the task list: the signal was sent as the thread left.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists(task); }));
  test::write_file(go, "");
  asio::io_context io;
  auto status = test::run_until_done(io, wait_for_exit(*child));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
}

// Whether a signal sent to the whole process waits in its pending set (/proc status ShdPnd).
bool signal_pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

// The keeper ends what it keeps when its owner asks, and only then: a signal queued by a process
// of the same user (the command's own) that names the owner as its sender is taken and ignored,
// and the command ends with its own code. A kill, or a pidfd signal without information, from
// the owner ends it all before the command could.
TEST(Keeper, ObeysItsOwnersEndButNoQueuedSignalThatClaimsToComeFromIt) {
  enum class Sent { Queued, Killed, ThroughPidfd };
  for (Sent sent : {Sent::Queued, Sent::Killed, Sent::ThroughPidfd}) {
    SCOPED_TRACE(static_cast<int>(sent));
    test::TempDir folder;
    const auto go = folder / "go";
    Child child = spawn_or_fail(command(
        "sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 4", "sh", go.string()},
        true));
    if (sent == Sent::Queued) {
      siginfo_t forged{};
      forged.si_signo = detail::kKeeperEndSignal;
      forged.si_code = SI_QUEUE;
      forged.si_pid = getpid();
      forged.si_uid = getuid();
      ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, child.pid(), detail::kKeeperEndSignal, &forged), 0);
      // The keeper takes its signals one at a time, the lower first: a SIGHUP sent once the
      // queued signal was taken is taken only after the keeper is done with that one. Ignored as
      // well (the owner lives), it says the keeper went on; only then may the command end.
      ASSERT_TRUE(test::eventually([&] {
        return test::process_dead(child.pid()) ||
               !signal_pending(child.pid(), detail::kKeeperEndSignal);
      }));
      kill(child.pid(), SIGHUP);
      ASSERT_TRUE(test::eventually(
          [&] { return test::process_dead(child.pid()) || !signal_pending(child.pid(), SIGHUP); }));
      test::write_file(go, "");
    } else if (sent == Sent::Killed) {
      ASSERT_EQ(kill(child.pid(), detail::kKeeperEndSignal), 0);
    } else {
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
      ASSERT_GE(pidfd, 0);
      EXPECT_EQ(syscall(SYS_pidfd_send_signal, pidfd, detail::kKeeperEndSignal, nullptr, 0), 0);
      close(pidfd);
    }
    asio::io_context io;
    auto status = test::run_until_done(io, wait_for_exit(child));
    ASSERT_TRUE(status);
    if (sent == Sent::Queued) {
      EXPECT_EQ(status->code, 4);
    } else {
      EXPECT_EQ(status->signal, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace nrv
