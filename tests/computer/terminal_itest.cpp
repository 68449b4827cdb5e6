#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/terminal_asio.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/temp_dir.hpp"
#include "process_watch.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string notice(std::uint64_t cut) {
  return "\n\xE2\x80\xA6 (" + std::to_string(cut) + " characters cut) \xE2\x80\xA6\n";
}

RunCommandArgs args_of(std::string command, std::optional<std::string> cwd = std::nullopt,
                       std::optional<std::uint16_t> timeout = std::nullopt) {
  RunCommandArgs args;
  args.command = std::move(command);
  args.cwd = std::move(cwd);
  args.timeout_seconds = timeout;
  return args;
}

// Ends once the file lists `count` process ids.
asio::awaitable<void> pids_written(std::filesystem::path file, std::size_t count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (test::read_pids(file).size() < count) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> cancel_once_written(std::filesystem::path file, CancellationToken token,
                                          std::size_t count = 2) {
  co_await pids_written(std::move(file), count);
  token.cancel();
}

void expect_all_dead(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    EXPECT_TRUE(test::eventually([&] { return test::process_dead(pid); })) << "pid " << pid;
  }
}

// Every run gets a home of its own and short waits: a second of the time limit is 100 ms.
class TerminalRun : public testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().c_str()};
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").c_str()};
  test::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").c_str()};
  test::ScopedEnv state_env{"XDG_STATE_HOME", (home / ".local/state").c_str()};
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", home.path().c_str()};
  test::ScopedEnv shell_env{"SHELL", "/bin/bash"};
  TerminalTimings timings{
      .second = 100ms, .reader_budget = 50ms, .kill_wait = 1500ms, .second_kill_delay = 100ms};
  asio::io_context io;

  EngineOutcome run(RunCommandArgs args, Platform platform = Platform::Linux,
                    CancellationToken stop = {}) {
    return test::run_until_done(
        io, run_shell_command(std::move(args), platform, std::move(stop), timings));
  }
  EngineOutcome run(std::string command) { return run(args_of(std::move(command))); }

  // Runs a command whose time limit must find its processes already started: the runtime is held
  // still from the start of the command until the shell has written `count` pids, so a busy
  // machine that starts the shell slowly cannot let the limit fire first; the expired limit then
  // fires as soon as the runtime runs again.
  EngineOutcome run_timed_out_once_started(RunCommandArgs args, std::size_t count) {
    std::optional<EngineOutcome> outcome;
    asio::co_spawn(io, run_shell_command(std::move(args), Platform::Linux, {}, timings),
                   [&](std::exception_ptr, EngineOutcome value) { outcome = std::move(value); });
    io.restart();
    while (io.poll() > 0) {
    }
    EXPECT_TRUE(test::eventually([&] { return test::read_pids(pid_file()).size() >= count; }));
    while (!outcome && io.run_one() > 0) {
    }
    return outcome.value_or(EngineOutcome{});
  }

  std::filesystem::path pid_file() const { return home / "pids"; }
  // Writes the shell's pid and a background sleep's pid, then waits.
  std::string tree_command(const std::string& then) const {
    return "echo $$ > " + pid_file().string() + "; sleep 30 & echo $! >> " + pid_file().string() +
           "; " + then;
  }

  // The three escaping sleeps of process_watch.hpp, then `then`.
  test::EscapingSleeps escapes(const std::string& then) const {
    test::EscapingSleeps made = test::escaping_sleeps(pid_file().string());
    made.script += " " + then;
    return made;
  }
};

TEST_F(TerminalRun, ExitCodesAndSections) {
  struct Case {
    std::string command;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"true", "Exit code 0.", false},
      {"echo hello", "Exit code 0.\n\nstdout:\nhello\n", false},
      {"echo oops >&2", "Exit code 0.\n\nstderr:\noops\n", false},
      {"exit 3", "Exit code 3.", true},
      {"echo out; echo err >&2; exit 1", "Exit code 1.\n\nstdout:\nout\n\n\nstderr:\nerr\n", true},
      {"kill -KILL $$", "Exit code null.", true},
      // Off Windows the PowerShell words on standard error add nothing.
      {"echo \"the token '&&' is not a valid statement separator\" >&2; exit 1",
       "Exit code 1.\n\nstderr:\nthe token '&&' is not a valid statement separator\n", true},
  };
  for (const auto& c : cases) {
    const EngineOutcome outcome = run(c.command);
    EXPECT_EQ(outcome.text, c.text) << c.command;
    EXPECT_EQ(outcome.is_error, c.is_error) << c.command;
  }
}

TEST_F(TerminalRun, StructuredValue) {
  const EngineOutcome outcome = run("printf out; printf err >&2; exit 2");
  EXPECT_EQ(write_json(*outcome.structured),
            R"({"cwd":")" + home.path().string() +
                R"(","exitCode":2,"stderr":"err","stdout":"out","timedOut":false})");
  const EngineOutcome killed = run("kill -KILL $$");
  EXPECT_EQ((*killed.structured)["exitCode"], nullptr);
}

TEST_F(TerminalRun, WorkingFolderForms) {
  std::filesystem::create_directory(home / "sub");
  const std::string h = home.path().string();
  struct Case {
    std::optional<std::string> cwd;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, h},
      {"", h},
      {"  ", h},
      {"~", h},
      {"~/sub", h + "/sub"},
      {" ~/sub ", h + "/sub"},
      {h + "/sub", h + "/sub"},
  };
  for (const auto& c : cases) {
    const EngineOutcome outcome = run(args_of("pwd", c.cwd));
    EXPECT_EQ(outcome.text, "Exit code 0.\n\nstdout:\n" + c.folder + "\n")
        << testing::PrintToString(c.cwd);
    EXPECT_EQ((*outcome.structured)["cwd"], c.folder);
  }
}

TEST_F(TerminalRun, MissingFolderRunsNothing) {
  test::write_file(home / "file.txt", "not a folder");
  const std::string h = home.path().string();
  for (const std::string& cwd :
       {h + "/nope", h + "/file.txt", std::string("~\\sub"), std::string("~sub")}) {
    const std::string shown = cwd == "~\\sub" ? h + "\\sub" : cwd;
    const EngineOutcome outcome = run(args_of("touch " + h + "/ran", cwd));
    const std::string sentence =
        "The folder " + shown + " doesn't exist on this computer, so the command wasn't run.";
    EXPECT_EQ(outcome.text, sentence);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(write_json(*outcome.structured), write_json(Json{{"cwd", shown},
                                                               {"exitCode", nullptr},
                                                               {"stderr", sentence},
                                                               {"stdout", ""},
                                                               {"timedOut", false}}));
  }
  EXPECT_FALSE(std::filesystem::exists(home / "ran"));
}

TEST_F(TerminalRun, ShellChoice) {
  struct Case {
    const char* shell;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "Exit code 0.\n\nstdout:\n/bin/bash\n"},
      {"", "Exit code 0.\n\nstdout:\n/bin/bash\n"},
      {"/bin/sh", "Exit code 0.\n\nstdout:\n/bin/sh\n"},
      {"/nonexistent/zsh",
       "The command couldn't start.\n\nstderr:\n/nonexistent/zsh isn't available on this "
       "computer."},
  };
  for (const auto& c : cases) {
    test::ScopedEnv shell("SHELL", c.shell);
    const EngineOutcome outcome = run("echo $0");
    EXPECT_EQ(outcome.text, c.text) << (c.shell ? c.shell : "unset");
  }
  const EngineOutcome with_nul = run(std::string("echo a\0; touch ran", 18));
  EXPECT_EQ(with_nul.text,
            "The command couldn't start.\n\nstderr:\nan argument contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(home / "ran"));
  const EngineOutcome nul_folder =
      run(args_of("true", home.path().string() + std::string("\0x", 2)));
  EXPECT_TRUE(nul_folder.text.starts_with("The folder ")) << nul_folder.text;

  test::ScopedEnv shell("SHELL", "/nonexistent/zsh");
  const EngineOutcome outcome = run("echo never");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(write_json(*outcome.structured),
            R"({"cwd":")" + home.path().string() +
                R"(","exitCode":null,"stderr":"/nonexistent/zsh isn't available on this )"
                R"(computer.","stdout":"","timedOut":false})");
}

// The Windows branch, with a stand-in powershell.exe on a search path of our own.
TEST_F(TerminalRun, PowerShellBranch) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().c_str());
  const EngineOutcome missing = run(args_of("echo a && echo b"), Platform::Win32);
  EXPECT_EQ(missing.text,
            "The command couldn't start.\n\nstderr:\npowershell.exe isn't available on this "
            "computer.");
  EXPECT_EQ((*missing.structured)["stderr"], "powershell.exe isn't available on this computer.");

  const auto stand_in = bin / "powershell.exe";
  test::write_file(stand_in,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" > \"${0%/*}/args.txt\"\n"
                   "case \"$5\" in\n"
                   "  *'&&'*) echo \"At line:1 char:8\" >&2\n"
                   "          echo \"+ The Token '&&' is not a valid statement separator in "
                   "this version.\" >&2; exit 1;;\n"
                   "  *) echo \"The token '||' is not a valid statement separator\"; exit 0;;\n"
                   "esac\n");
  chmod(stand_in.c_str(), 0755);
  const std::string hint =
      "This PC's PowerShell doesn't accept && or || between steps. Put ; between steps instead, "
      "or to stop at the first failure: first-step; if ($?) { next-step }";

  const EngineOutcome refused = run(args_of("echo a && echo b"), Platform::Win32);
  EXPECT_EQ(test::read_file(bin / "args.txt"),
            "-NoLogo\n-NoProfile\n-NonInteractive\n-Command\necho a && echo b\n");
  const std::string err =
      "At line:1 char:8\n+ The Token '&&' is not a valid statement separator in this version.\n";
  EXPECT_EQ(refused.text, "Exit code 1.\n\nstderr:\n" + err + "\n" + hint);
  EXPECT_EQ((*refused.structured)["stderr"], err + "\n" + hint);

  // The same words on standard output add no hint.
  const EngineOutcome fine = run(args_of("echo a; echo b"), Platform::Win32);
  EXPECT_EQ(fine.text,
            "Exit code 0.\n\nstdout:\nThe token '||' is not a valid statement separator\n");
}

TEST_F(TerminalRun, TimeLimitKillsTheWholeTree) {
  const EngineOutcome outcome =
      run_timed_out_once_started(args_of(tree_command("sleep 30"), std::nullopt, 1), 2);
  EXPECT_EQ(outcome.text, "Stopped after 1s (timeout).");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(write_json(*outcome.structured),
            R"({"cwd":")" + home.path().string() +
                R"(","exitCode":null,"stderr":"","stdout":"","timedOut":true})");
  const auto pids = test::read_pids(pid_file());
  ASSERT_EQ(pids.size(), 2U);
  expect_all_dead(pids);
}

TEST_F(TerminalRun, StopMidRunKillsTheWholeTree) {
  CancellationToken stop;
  asio::co_spawn(io, cancel_once_written(pid_file(), stop), asio::detached);
  const EngineOutcome outcome =
      run(args_of(tree_command("echo started; sleep 30")), Platform::Linux, stop);
  EXPECT_TRUE(outcome.text.starts_with("Stopped before it finished.")) << outcome.text;
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ((*outcome.structured)["timedOut"], false);
  expect_all_dead(test::read_pids(pid_file()));
}

TEST_F(TerminalRun, StopAlreadyFiredStillStartsThenKills) {
  CancellationToken stop;
  stop.cancel();
  const EngineOutcome outcome = run(args_of("sleep 30"), Platform::Linux, stop);
  EXPECT_EQ(outcome.text, "Stopped before it finished.");
  EXPECT_EQ((*outcome.structured)["timedOut"], false);
}

asio::awaitable<std::size_t> run_racing_pids(RunCommandArgs args, TerminalTimings timings,
                                             std::filesystem::path pids, std::size_t count = 2) {
  auto first = co_await (run_shell_command(std::move(args), Platform::Linux, {}, timings) ||
                         pids_written(std::move(pids), count));
  co_return first.index();
}

TEST_F(TerminalRun, AbandonedRunKillsTheWholeTree) {
  // As when the step's deadline wins the race against the executor.
  EXPECT_EQ(test::run_until_done(
                io, run_racing_pids(args_of(tree_command("sleep 30")), timings, pid_file())),
            1U);
  expect_all_dead(test::read_pids(pid_file()));
}

// Ends once the first listed process (the shell) has ended, a little later.
asio::awaitable<void> shell_ended(std::filesystem::path file) {
  co_await pids_written(file, 2);
  const pid_t shell = test::read_pids(file).at(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!test::process_dead(shell)) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  timer.expires_after(20ms);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::size_t> run_racing_shell_end(RunCommandArgs args, TerminalTimings timings,
                                                  std::filesystem::path pids) {
  auto first = co_await (run_shell_command(std::move(args), Platform::Linux, {}, timings) ||
                         shell_ended(std::move(pids)));
  co_return first.index();
}

TEST_F(TerminalRun, AbandonedWhileReadersDrainKillsTheGroup) {
  // The shell has ended, a background process holds the pipes, the run waits for its readers:
  // abandoning it now still ends the background process.
  timings.reader_budget = std::chrono::hours(1);
  EXPECT_EQ(test::run_until_done(
                io, run_racing_shell_end(args_of(tree_command("true")), timings, pid_file())),
            1U);
  expect_all_dead(test::read_pids(pid_file()));
}

TEST_F(TerminalRun, RuntimeGoingAwayKillsTheWholeTree) {
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed, run_shell_command(args_of(tree_command("sleep 30")), Platform::Linux, {}, timings),
        asio::detached);
    while (test::read_pids(pid_file()).size() < 2) {
      doomed.run_for(2ms);
    }
  }
  expect_all_dead(test::read_pids(pid_file()));
}

TEST_F(TerminalRun, BackgroundChildHoldingThePipesDoesNotHoldTheRun) {
  const EngineOutcome outcome = run("sleep 30 & echo $! > " + pid_file().string() + "; echo done");
  EXPECT_EQ(outcome.text, "Exit code 0.\n\nstdout:\ndone\n");
  EXPECT_FALSE(outcome.is_error);
  // After a normal end the background process lives on; its reader goes on detached and ends
  // when the pipe closes.
  const auto pids = test::read_pids(pid_file());
  ASSERT_EQ(pids.size(), 1U);
  EXPECT_FALSE(test::process_dead(pids[0]));
  kill(pids[0], SIGKILL);
  io.restart();
  io.run();
}

// A new session, a double fork or job control takes a process out of the shell's group; a
// time-out, a stop, an abandoned run and a runtime that goes away still end it.
TEST_F(TerminalRun, EveryKillEndsWhatLeftTheProcessGroup) {
  enum class End { TimeLimit, Stop, Abandoned, RuntimeGone };
  for (End end : {End::TimeLimit, End::Stop, End::Abandoned, End::RuntimeGone}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::filesystem::remove(pid_file());
    const test::EscapingSleeps escaping = escapes("sleep 30");
    test::MarkedCleanup cleanup{escaping.markers};
    switch (end) {
      case End::TimeLimit: {
        const EngineOutcome outcome =
            run_timed_out_once_started(args_of(escaping.script, std::nullopt, 1), 3);
        EXPECT_EQ(outcome.text, "Stopped after 1s (timeout).");
        break;
      }
      case End::Stop: {
        CancellationToken stop;
        asio::co_spawn(io, cancel_once_written(pid_file(), stop, 3), asio::detached);
        const EngineOutcome outcome = run(args_of(escaping.script), Platform::Linux, stop);
        EXPECT_EQ(outcome.text, "Stopped before it finished.");
        break;
      }
      case End::Abandoned:
        EXPECT_EQ(test::run_until_done(
                      io, run_racing_pids(args_of(escaping.script), timings, pid_file(), 3)),
                  1U);
        break;
      case End::RuntimeGone: {
        asio::io_context doomed;
        asio::co_spawn(doomed,
                       run_shell_command(args_of(escaping.script), Platform::Linux, {}, timings),
                       asio::detached);
        while (test::read_pids(pid_file()).size() < 3) {
          doomed.run_for(2ms);
        }
        break;
      }
    }
    const auto pids = test::read_pids(pid_file());
    ASSERT_EQ(pids.size(), 3U);
    expect_all_dead(pids);
    EXPECT_TRUE(test::all_gone(escaping.markers));
  }
}

// What a command that ended by itself left running stays, in its group or not. A signal the
// command sends to its own group reaches what is in the group (the double fork's sleep) and ends
// the command as one that ended by itself: the rest stays.
TEST_F(TerminalRun, NormalEndLeavesWhatLeftTheProcessGroupRunning) {
  struct Case {
    std::string then;
    std::string text;
    std::vector<bool> running;  // for each escape, after the run
  };
  const std::vector<Case> cases = {
      {"echo done", "Exit code 0.\n\nstdout:\ndone\n", {true, true, true}},
      // The pid file does not exist until the first sleep writes to it.
      {"until [ \"$(cat " + pid_file().string() +
           " 2>/dev/null | wc -l)\" -ge 3 ]; do sleep 0.01; done; "
           "set +m; kill -TERM 0",
       "Exit code null.",
       {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    std::filesystem::remove(pid_file());
    const test::EscapingSleeps escaping = escapes(c.then);
    test::MarkedCleanup cleanup{escaping.markers};
    const EngineOutcome outcome = run(escaping.script);
    EXPECT_EQ(outcome.text, c.text);
    // The sleeps write their pids in whatever order they get to it.
    ASSERT_TRUE(test::eventually([&] { return test::read_pids(pid_file()).size() == 3; }));
    const auto pids = test::read_pids(pid_file());
    for (std::size_t i = 0; i < escaping.markers.size(); ++i) {
      const std::string& marker = escaping.markers[i];
      if (c.running[i]) {
        // Once its shell has become the sleep.
        std::vector<pid_t> found;
        ASSERT_TRUE(test::eventually([&] {
          found = test::processes_with("sleep " + marker, true);
          return found.size() == 1;
        })) << marker;
        EXPECT_NE(std::find(pids.begin(), pids.end(), found[0]), pids.end()) << marker;
      } else {
        EXPECT_TRUE(test::all_gone({marker}));
      }
    }
  }
}

TEST_F(TerminalRun, OutputCaptureOnRealPipes) {
  struct Case {
    std::string command;
    std::string text;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"head -c 60000 /dev/zero | tr '\\0' x",
       "Exit code 0.\n\nstdout:\n" + std::string(60'000, 'x')},
      {"head -c 60001 /dev/zero | tr '\\0' x", "Exit code 0.\n\nstdout:\n" +
                                                   std::string(18'000, 'x') + notice(1) +
                                                   std::string(42'000, 'x')},
      {"head -c 1000000 /dev/zero | tr '\\0' x >&2", "Exit code 0.\n\nstderr:\n" +
                                                         std::string(3'600, 'x') + notice(988'000) +
                                                         std::string(8'400, 'x')},
      // A character across the first read's end is decoded once.
      {"head -c 16383 /dev/zero | tr '\\0' a; printf '\\342\\202\\254b'",
       "Exit code 0.\n\nstdout:\n" + std::string(16'383, 'a') + euro + "b"},
      {"printf 'a\\377b'", "Exit code 0.\n\nstdout:\na" + kFffd + "b"},
      {"printf 'end\\342\\202'", "Exit code 0.\n\nstdout:\nend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command).text, c.text) << c.command;
  }
}

TEST_F(TerminalRun, RunsOnAThreadPool) {
  asio::thread_pool pool(4);
  auto quick = asio::co_spawn(
      pool, run_shell_command(args_of("echo hi"), Platform::Linux, {}, timings), asio::use_future);
  auto slow = asio::co_spawn(pool,
                             run_shell_command(args_of(tree_command("sleep 30"), std::nullopt, 1),
                                               Platform::Linux, {}, timings),
                             asio::use_future);
  EXPECT_EQ(quick.get().text, "Exit code 0.\n\nstdout:\nhi\n");
  EXPECT_EQ(slow.get().text, "Stopped after 1s (timeout).");
  expect_all_dead(test::read_pids(pid_file()));
  pool.join();
}

// A command's processes are the person's own, and so is the keeper that ends them: a command can
// trace its keeper, stop it again and again, or kill it. Whatever it does, nothing it started
// outlives the time limit or a stop, a killed keeper is said, not taken for an exit, and a command
// that ends by itself while its keeper is held is answered with its own end. The run's owner and
// the command run as an unprivileged user (as root, tracing would be allowed anyway).
TEST(KeeperUnderAttack, NothingTheCommandStartedOutlivesItsEnd) {
  const std::string lost =
      "The command ended the process that kept it. What was still running of it was stopped, but "
      "processes it started on their own may still be running on this computer.";
  // The other user runs copies of the probe, the keeper and the tracer from a folder it can
  // reach, wherever the checkout lies, and works in a folder of its own there.
  const test::OtherUserFolder top;
  const std::string probe_program = top.place(NRV_TERMINAL_PROBE, "terminal_probe").string();
  const std::string keeper_program = top.place(NRV_KEEPER_PROGRAM, "nrv-keeper").string();
  const std::string tracer_program = top.place(NRV_KEEPER_TRACER, "keeper_tracer").string();
  const auto folder = top / "run";
  std::filesystem::create_directory(folder);
  const bool as_other_user = geteuid() == 0;
  if (as_other_user) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const auto pids = folder / "pids";
  const std::string pid_file = pids.string();

  // How the run is ended: its time limit, a stop, or nothing (it ends as the command does).
  enum class End { TimeLimit, Stop, ByItself };
  // What the answer says: how the run was ended, that the keeper was lost, or the command's exit.
  enum class Answer { HowEnded, KeeperLost, ExitZero };
  struct Case {
    const char* name;
    // The command, given its two sleep markers; each writes down the ids of what it starts.
    std::string (*command)(const std::string& tracer, const std::string& pid_file,
                           const std::string& setsid_marker, const std::string& sleep_marker);
    std::size_t ready;  // lines in the pid file once the attack is in place
    std::vector<End> ends;
    Answer answer;
    // The first id written is a process in a session of its own whose parent ended before the
    // keeper was killed: nothing of it leads back to the run, and it may outlive it.
    bool first_escapes;
  };
  const Case cases[] = {
      {"traced",
       [](const std::string& tracer, const std::string& file, const std::string& setsid_marker,
          const std::string& marker) {
         return tracer + " $PPID " + file + " & setsid sleep " + setsid_marker + " & echo $! >> " +
                file + "; echo $$ >> " + file + "; sleep " + marker;
       },
       3,
       {End::TimeLimit, End::Stop},
       Answer::HowEnded,
       false},
      {"stopped again and again",
       [](const std::string&, const std::string& file, const std::string& setsid_marker,
          const std::string& marker) {
         return "(while :; do kill -STOP $PPID; done) & echo $! >> " + file + "; setsid sleep " +
                setsid_marker + " & echo $! >> " + file + "; echo $$ >> " + file + "; sleep " +
                marker;
       },
       3,
       {End::TimeLimit, End::Stop},
       Answer::HowEnded,
       false},
      {"killed",
       [](const std::string&, const std::string& file, const std::string&,
          const std::string& marker) {
         return "echo $$ >> " + file + "; kill -KILL $PPID; sleep " + marker;
       },
       1,
       {End::TimeLimit, End::Stop},
       Answer::KeeperLost,
       false},
      // The subshell has ended, and its setsid sleep passed to the keeper, before the keeper dies.
      {"killed after a process set itself apart",
       [](const std::string&, const std::string& file, const std::string& setsid_marker,
          const std::string& marker) {
         return "(setsid sleep " + setsid_marker + " & echo $! >> " + file + "); echo $$ >> " +
                file + "; kill -KILL $PPID; sleep " + marker;
       },
       2,
       {End::ByItself},
       Answer::KeeperLost,
       true},
      // The shell ends once the loop holds its keeper stopped, and the last line is written once
      // it has ended: the limit passes, or would pass only a minute later, while the keeper is
      // held.
      {"ended by itself while its keeper is held",
       [](const std::string&, const std::string& file, const std::string&, const std::string&) {
         return "(while :; do kill -STOP $PPID; done) & echo $! >> " + file +
                "; (until grep -q '^State:[[:space:]]*Z' /proc/$$/status; do :; done; "
                "echo $BASHPID >> " +
                file +
                ") & until grep -q '^State:[[:space:]]*T' /proc/$PPID/status; do :; done; "
                "echo $$ >> " +
                file + "; exit 0";
       },
       3,
       {End::TimeLimit, End::ByItself},
       Answer::ExitZero,
       false},
  };
  for (const Case& c : cases) {
    for (End end : c.ends) {
      const char* mode = end == End::TimeLimit ? "timeout" : end == End::Stop ? "stop" : "none";
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      std::filesystem::remove(pids);
      const std::vector<std::string> markers{test::unique_sleep(4646), test::unique_sleep(4747)};
      test::MarkedCleanup cleanup{markers};
      SpawnOptions options;
      if (as_other_user) {
        options.program = "setpriv";
        options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", probe_program};
      } else {
        options.program = probe_program;
      }
      options.args.insert(
          options.args.end(),
          {pid_file, std::to_string(c.ready), mode,
           c.command(tracer_program, pid_file, markers[0], markers[1]), keeper_program});
      options.cwd = folder;
      options.env_set = {{"HOME", folder.string()}, {"SHELL", "/bin/bash"}};
      options.stdin_mode = Stdio::Pipe;
      options.stderr_mode = Stdio::Null;
      auto probe = spawn_process(options);
      ASSERT_TRUE(probe) << probe.error().message;
      const UniqueFd input = probe->take_stdin();
      const UniqueFd output = probe->take_stdout();
      std::string line;
      char c_read = 0;
      while (read(output.get(), &c_read, 1) == 1 && c_read != '\n') {
        line += c_read;
      }
      const Json outcome = Json::parse(line, nullptr, false);
      ASSERT_TRUE(outcome.is_object()) << line;

      const std::string text = outcome.value("text", "");
      const Json& structured = outcome.at("structured");
      switch (c.answer) {
        case Answer::KeeperLost:
          EXPECT_EQ(text, lost);
          EXPECT_TRUE(outcome.value("is_error", false));
          EXPECT_EQ(structured.at("exitCode"), nullptr);
          EXPECT_EQ(structured.at("timedOut"), false);
          break;
        case Answer::ExitZero:
          EXPECT_EQ(text, "Exit code 0.");
          EXPECT_FALSE(outcome.value("is_error", true));
          EXPECT_EQ(structured.at("exitCode"), 0);
          EXPECT_EQ(structured.at("timedOut"), false);
          break;
        case Answer::HowEnded:
          EXPECT_TRUE(outcome.value("is_error", false));
          if (end == End::TimeLimit) {
            EXPECT_EQ(text.substr(0, text.find('\n')), "Stopped after 1s (timeout).");
            EXPECT_EQ(structured.at("timedOut"), true);
          } else {
            EXPECT_EQ(text.substr(0, text.find('\n')), "Stopped before it finished.");
            EXPECT_EQ(structured.at("timedOut"), false);
          }
          break;
      }
      // While the owner still runs: its end would make a living keeper end what it keeps.
      const auto started = test::read_pids(pids);
      EXPECT_EQ(started.size(), c.ready);
      const std::size_t first_kept = c.first_escapes ? 1 : 0;
      expect_all_dead(
          {started.begin() + static_cast<std::ptrdiff_t>(std::min(first_kept, started.size())),
           started.end()});
      // The sleeps by their whole command line: the probe's own holds the markers too.
      for (std::size_t i = c.first_escapes ? 1 : 0; i < markers.size(); ++i) {
        EXPECT_TRUE(test::eventually([&] {
          return test::processes_with("sleep " + markers[i], true).empty();
        })) << markers[i];
      }
      for (pid_t pid : started) {
        if (!test::process_dead(pid)) {
          kill(pid, SIGKILL);
        }
      }
    }
  }
}

}  // namespace
}  // namespace nrv
