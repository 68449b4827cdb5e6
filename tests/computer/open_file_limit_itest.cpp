// The limit of open files: the program raises its own soft limit to the hard one at its start,
// and every child it starts (directly, under a keeper, tied to its life, the browser with its
// pipe) gets the limit the program found. Each run in a process of its own, since the limit and
// what was found are the whole process's.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include "browser/browser_pipe.hpp"
#include "nrv/base/file_text.hpp"
#include "nrv/base/open_files.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr rlim_t kFound = 1000;

std::string read_to_end(UniqueFd fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// What `ulimit -n` says in a child started that way.
std::string child_limit(bool keeper, bool die_with_parent) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "ulimit -n"};
  options.keeper = keeper;
  options.die_with_parent = die_with_parent;
  auto child = spawn_process(options);
  if (!child) {
    return "not started: " + child.error().message;
  }
  return read_to_end(child->take_stdout());
}

// Exits 0 when every child saw the limit found and this process runs with the hard one.
[[noreturn]] void check_children() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max <= kFound) {
    std::fprintf(stderr, "the hard limit is too low to test\n");
    std::_Exit(2);
  }
  limit.rlim_cur = kFound;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const auto found = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  int failures = 0;
  const auto expect = [&](bool held, const std::string& what) {
    if (!held) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  expect(found && found->rlim_cur == kFound, "the limit found is not the one set");
  expect(now.rlim_cur == now.rlim_max, "this process's soft limit was not raised");
  const std::string wanted = std::to_string(kFound) + "\n";
  const std::string direct = child_limit(false, false);
  expect(direct == wanted, "a child started directly saw " + direct);
  const std::string kept = child_limit(true, false);
  expect(kept == wanted, "a child under a keeper saw " + kept);
  const std::string tied = child_limit(false, true);
  expect(tied == wanted, "a child tied to this process's life saw " + tied);

  test::TempDir dir;
  const fs::path seen = dir / "seen";
  boost::asio::io_context io;
  auto browser =
      PipeBrowser::start(io.get_executor(), "/bin/sh",
                         {"-c", "ulimit -n > " + seen.native() + ".part && mv " + seen.native() +
                                    ".part " + seen.native() + "; cat <&3 >/dev/null"});
  expect(browser.has_value(), "the browser did not start");
  expect(test::wait_until(20s, [&] { return fs::exists(seen); }), "the browser said nothing");
  const std::string browser_saw = test::read_file(seen);
  expect(browser_saw == wanted, "the browser saw " + browser_saw);
  if (browser) {
    (*browser)->close();
  }
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(OpenFileLimit, ChildrenGetTheLimitTheProgramFoundWhileItRunsWithTheHardOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_children(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nrv
