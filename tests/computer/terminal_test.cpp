/*
 * Tests the pure pieces behind running a shell command: how a requested working folder resolves
 * against a home folder, which program and arguments each platform uses, how the SHELL and HOME
 * variables are read, and how a run's end record becomes an outcome with text, an error mark and a
 * structured JSON value. Most tests walk a table of cases and name the failing case in the
 * message. Environment changes through test::ScopedEnv sit inside braces, so each setting covers
 * only its own block.
 */
#include "nrv/computer/terminal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/base/json.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

// An absent, empty or all-blank cwd gives the home folder. Only a "~" standing alone, or followed
// by "/" or "\", is replaced by home; anything after it is kept as written. So "~\\projects"
// becomes "/home/ann\\projects", while "~ann/x" and "~~" stay literal. Blanks around the path are
// trimmed, but blanks inside it are kept.
TEST(ResolveCommandFolder, FormsOfCwd) {
  const std::filesystem::path home = "/home/ann";
  struct Case {
    std::optional<std::string> cwd;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/home/ann"},
      {"", "/home/ann"},
      {"  \t\n", "/home/ann"},
      {"~", "/home/ann"},
      {"  ~ ", "/home/ann"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0~\xE3\x80\x80", "/home/ann"},
      {"~/projects/x", "/home/ann/projects/x"},
      {"~\\projects", "/home/ann\\projects"},
      {"~/", "/home/ann/"},
      {"~ann/x", "~ann/x"},
      {"~~", "~~"},
      {" /tmp/a b ", "/tmp/a b"},
      {"relative/dir", "relative/dir"},
      {"\xE2\x80\x83/srv\xE2\x80\x83", "/srv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_command_folder(c.cwd, home).string(), c.folder)
        << testing::PrintToString(c.cwd);
  }
}

// On Linux and Darwin the whole command goes as one argument after "-lc". When the shell is absent
// or empty, the default is bash on Linux and zsh on Darwin. Win32 ignores the shell it is given
// and always runs powershell.exe with its fixed flags.
TEST(ShellInvocation, ProgramAndArgumentsPerPlatform) {
  struct Case {
    Platform platform;
    std::optional<std::string> shell;
    std::string program;
    std::vector<std::string> args;
  };
  const std::string command = "echo 'a b' && ls \"$HOME\"";
  const std::vector<Case> cases = {
      {Platform::Linux, std::nullopt, "/bin/bash", {"-lc", command}},
      {Platform::Linux, "", "/bin/bash", {"-lc", command}},
      {Platform::Linux, "/usr/bin/fish", "/usr/bin/fish", {"-lc", command}},
      {Platform::Darwin, std::nullopt, "/bin/zsh", {"-lc", command}},
      {Platform::Darwin, "/bin/bash", "/bin/bash", {"-lc", command}},
      {Platform::Win32,
       "/bin/bash",
       "powershell.exe",
       {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command}},
  };
  for (const auto& c : cases) {
    const auto shell = shell_invocation(c.platform, command, c.shell);
    EXPECT_EQ(shell.program, c.program);
    EXPECT_EQ(shell.args, c.args);
  }
}

// A SHELL value holding a 0xFF byte is not valid UTF-8, so it reads as absent, just as an unset
// SHELL does. A valid value comes back unchanged.
TEST(ShellInvocation, ShellVariableThatIsNotUnicodeCountsAsAbsent) {
  {
    test::ScopedEnv shell("SHELL",
                          "/bin/\xFF"
                          "sh");
    EXPECT_EQ(shell_variable(), std::nullopt);
  }
  {
    test::ScopedEnv shell("SHELL", "/bin/dash");
    EXPECT_EQ(shell_variable(), "/bin/dash");
  }
  {
    test::ScopedEnv shell("SHELL", nullptr);
    EXPECT_EQ(shell_variable(), std::nullopt);
  }
}

// A non-empty HOME wins. When HOME is empty or unset, the expected value mirrors the fallback: the
// password database's directory for this user, or "." when that entry or its directory is missing
// or empty.
TEST(CommandHomeFolder, HomeThenPasswordDatabase) {
  {
    test::ScopedEnv home("HOME", "/srv/somewhere");
    EXPECT_EQ(command_home_folder(), "/srv/somewhere");
  }
  const passwd* entry = getpwuid(getuid());
  const std::string from_database =
      entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0' ? entry->pw_dir : ".";
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    test::ScopedEnv home("HOME", value);
    EXPECT_EQ(command_home_folder(), from_database);
  }
}

// Builds a normal end record for a process that exited at /home/ann with the given code and
// output. The cases below start from it and then clear exited or set the flags under test.
CommandRunEnd exited_with(std::optional<std::int32_t> code, std::string out = "",
                          std::string err = "") {
  CommandRunEnd end;
  end.cwd = "/home/ann";
  end.exited = true;
  end.exit_code = code;
  end.out = std::move(out);
  end.err = std::move(err);
  return end;
}

// The text opens with one status line. A stdout or stderr section is added only when that stream
// is non-empty. In "both" that gives "Exit code 3." + "\n\nstdout:\nout\n" + "\n\n" +
// "stderr:\nerr\n". Any nonzero or null code, and any run that did not exit, is marked as an
// error.
TEST(ComposeCommandOutcome, StatusLinesSectionsAndErrorMark) {
  CommandRunEnd timed_out = exited_with(std::nullopt, "partial\n");
  timed_out.exited = false;
  timed_out.timed_out = true;
  timed_out.timeout_seconds = 7;
  CommandRunEnd stopped = exited_with(std::nullopt);
  stopped.exited = false;
  // The run was stopped, but a code of 0 arrived later; the status still says it was stopped,
  // because exited is false.
  CommandRunEnd killed_then_ended = stopped;
  killed_then_ended.exit_code = 0;
  // When the wait itself fails, the run reads as not started, and the wait error is appended to
  // stderr on a new line.
  CommandRunEnd wait_failed = exited_with(std::nullopt, "", "some err");
  wait_failed.exited = false;
  wait_failed.wait_error = "No child processes";
  // The keeper's own end says nothing of the command, whatever the run saw first.
  CommandRunEnd keeper_lost = exited_with(0, "partial\n");
  keeper_lost.keeper_lost = true;
  CommandRunEnd keeper_lost_after_time_out = timed_out;
  keeper_lost_after_time_out.keeper_lost = true;

  struct Case {
    std::string name;
    CommandRunEnd end;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"silent success", exited_with(0), "Exit code 0.", false},
      {"stdout", exited_with(0, "hello\n"), "Exit code 0.\n\nstdout:\nhello\n", false},
      {"stderr only", exited_with(0, "", "warn\n"), "Exit code 0.\n\nstderr:\nwarn\n", false},
      {"both", exited_with(3, "out\n", "err\n"), "Exit code 3.\n\nstdout:\nout\n\n\nstderr:\nerr\n",
       true},
      {"negative code", exited_with(-1073741510), "Exit code -1073741510.", true},
      {"no code (signal)", exited_with(std::nullopt), "Exit code null.", true},
      {"timed out", timed_out, "Stopped after 7s (timeout).\n\nstdout:\npartial\n", true},
      {"stopped", stopped, "Stopped before it finished.", true},
      {"stopped, code known", killed_then_ended, "Stopped before it finished.", true},
      {"wait failed", wait_failed,
       "The command couldn't start.\n\nstderr:\nsome err\nNo child processes", true},
      {"keeper lost", keeper_lost, std::string(kKeeperLostText) + "\n\nstdout:\npartial\n", true},
      {"keeper lost after the time limit", keeper_lost_after_time_out,
       std::string(kKeeperLostText) + "\n\nstdout:\npartial\n", true},
  };
  for (const auto& c : cases) {
    const EngineOutcome outcome = compose_command_outcome(c.end);
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(outcome.is_error, c.is_error) << c.name;
    EXPECT_FALSE(outcome.image) << c.name;
  }
}

// Keys come out in sorted order. In the last case timed_out is still true and the code is 0, yet a
// lost keeper reports exitCode null and timedOut false.
TEST(ComposeCommandOutcome, StructuredValueHasSortedKeys) {
  CommandRunEnd end = exited_with(2, "o", "e");
  EXPECT_EQ(write_json(*compose_command_outcome(end).structured),
            R"({"cwd":"/home/ann","exitCode":2,"stderr":"e","stdout":"o","timedOut":false})");
  end.exited = false;
  end.timed_out = true;
  end.exit_code.reset();
  EXPECT_EQ(write_json(*compose_command_outcome(end).structured),
            R"({"cwd":"/home/ann","exitCode":null,"stderr":"e","stdout":"o","timedOut":true})");
  end.exit_code = 0;
  end.keeper_lost = true;
  EXPECT_EQ(write_json(*compose_command_outcome(end).structured),
            R"({"cwd":"/home/ann","exitCode":null,"stderr":"e","stdout":"o","timedOut":false})");
}

// The hint appears only on Win32, and only when stderr says "&&" or "||" is not a valid statement
// separator. The match ignores case, so the uppercase line counts. The same words in stdout, or a
// single "&", give no hint. The hint is joined to stderr after a newline, both in the structured
// value and at the end of the text.
TEST(ComposeCommandOutcome, PowerShellSeparatorHint) {
  const std::string hint =
      "This PC's PowerShell doesn't accept && or || between steps. Put ; between steps instead, "
      "or to stop at the first failure: first-step; if ($?) { next-step }";
  struct Case {
    Platform platform;
    std::string out;
    std::string err;
    bool hinted;
  };
  const std::vector<Case> cases = {
      {Platform::Win32, "", "The token '&&' is not a valid statement separator in this version.",
       true},
      {Platform::Win32, "", "THE TOKEN '||' IS NOT A VALID STATEMENT SEPARATOR", true},
      {Platform::Win32, "the token '&&' is not a valid statement separator", "", false},
      {Platform::Win32, "", "the token '&' is not a valid statement separator", false},
      {Platform::Linux, "", "the token '&&' is not a valid statement separator", false},
      {Platform::Darwin, "", "the token '||' is not a valid statement separator", false},
  };
  for (const auto& c : cases) {
    CommandRunEnd end = exited_with(1, c.out, c.err);
    end.platform = c.platform;
    const EngineOutcome outcome = compose_command_outcome(end);
    const std::string err_text = c.hinted ? c.err + "\n" + hint : c.err;
    EXPECT_EQ((*outcome.structured)["stderr"], err_text) << c.err;
    const bool text_hinted = outcome.text.ends_with("\n\nstderr:\n" + c.err + "\n" + hint);
    EXPECT_EQ(text_hinted, c.hinted) << c.err;
  }
}

// For ENOENT, stderr names the program as unavailable. For any other error number, the system
// message is used as it is. A missing folder puts one sentence in both the text and stderr, with a
// null exit code.
TEST(TerminalOutcomes, StartFailureAndMissingFolder) {
  const EngineOutcome missing_program = start_failure_outcome(
      "powershell.exe", SpawnError{ENOENT, "No such file or directory"}, "/w");
  EXPECT_EQ(missing_program.text,
            "The command couldn't start.\n\nstderr:\npowershell.exe isn't available on this "
            "computer.");
  EXPECT_TRUE(missing_program.is_error);
  EXPECT_EQ(write_json(*missing_program.structured),
            R"({"cwd":"/w","exitCode":null,"stderr":"powershell.exe isn't available on this )"
            R"(computer.","stdout":"","timedOut":false})");

  const EngineOutcome refused =
      start_failure_outcome("/bin/sh", SpawnError{EACCES, "Permission denied"}, "/w");
  EXPECT_EQ(refused.text, "The command couldn't start.\n\nstderr:\nPermission denied");
  EXPECT_EQ((*refused.structured)["stderr"], "Permission denied");

  const EngineOutcome missing_folder = missing_folder_outcome("/no/such");
  const std::string sentence =
      "The folder /no/such doesn't exist on this computer, so the command wasn't run.";
  EXPECT_EQ(missing_folder.text, sentence);
  EXPECT_TRUE(missing_folder.is_error);
  EXPECT_EQ(write_json(*missing_folder.structured),
            R"({"cwd":"/no/such","exitCode":null,"stderr":")" + sentence +
                R"(","stdout":"","timedOut":false})");
}

}  // namespace
}  // namespace nrv
