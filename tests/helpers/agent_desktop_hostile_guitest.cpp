// The desktop helper on desktops that work against it: an app that claims more children than
// any app has, a window that names another process as its own, an app that inherited another
// app's launcher, and a process environment that points nowhere. Every
// command answers one envelope, bounded, within its budget.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

class HostileDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{.window_manager = true});
  }
  static void TearDownTestSuite() { desktop_.reset(); }
  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  PrivateDesktop& desktop() { return *desktop_; }

  // An unruly app with these arguments, and the id of its window with this title.
  std::pair<std::unique_ptr<Program>, std::string> unruly(const std::string& title,
                                                          std::vector<std::string> args) {
    std::vector<std::string> arguments{NRV_UNRULY_APP, "--title", title};
    arguments.insert(arguments.end(), args.begin(), args.end());
    auto program = desktop().start(arguments);
    const auto window = desktop().wait_for_window(title);
    EXPECT_TRUE(window.has_value())
        << title << " never showed; its output: " << read_file(desktop().home() / "programs.out")
        << "; the helper's errors: " << helper_errors()
        << "; listed: " << desktop().helper({"list-windows"}).stdout_text;
    return {std::move(program), window ? window->value("id", "") : std::string()};
  }

  // What the helper's runs wrote to standard error.
  std::string helper_errors() {
    std::ifstream in(desktop().home() / "helper.err");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::unique_ptr<PrivateDesktop> desktop_;
};
std::unique_ptr<PrivateDesktop> HostileDesktopTest::desktop_;

TEST_F(HostileDesktopTest, AnAppClaimingBillionsOfChildrenIsReadWithinTheBudget) {
  auto [program, id] = unruly("Claims Plenty", {"--claims", "2147483647"});
  ASSERT_FALSE(id.empty());
  const HelperRun found =
      desktop().helper({"find", "--window-id", id, "--state", "focused=true", "--timeout-ms",
                        "2000", "--limit", "1", "--session", "norvessa"});
  ASSERT_TRUE(found.envelope.is_object()) << found.exit_code << " " << helper_errors();
  ASSERT_EQ(found.envelope.value("ok", false), true) << found.stdout_text;
  EXPECT_EQ(found.envelope.at("data").at("truncated"), true);
  EXPECT_EQ(found.envelope.at("data").at("matches"), Json::array());

  const HelperRun read = desktop().helper(
      {"snapshot", "--window-id", id, "--session", "norvessa", "--max-nodes", "300"});
  ASSERT_EQ(read.envelope.value("ok", false), true) << read.stdout_text.substr(0, 2000);
  EXPECT_EQ(read.envelope.at("data").at("truncated"), true);
  EXPECT_LE(read.envelope.at("data").at("node_count").get<int>(), 300);
}

// The window's element never answers a question: the read says so rather than showing a
// complete, empty window, and every command keeps to the deadline it was given. The budget is
// shortened so that a command that overran its deadline would meet its alarm and answer TIMEOUT.
TEST_F(HostileDesktopTest, AnAppThatNeverAnswersReadsAsCutShortWithinItsDeadline) {
  auto [program, id] = unruly("Never Answers", {"--silent"});
  ASSERT_FALSE(id.empty());
  const Environment short_budget{{"NRV_AGENT_DESKTOP_BUDGET_MS", "4000"}};
  const HelperRun read = desktop().helper(
      {"snapshot", "--window-id", id, "--session", "norvessa", "--timeout-ms", "1500"},
      short_budget);
  ASSERT_EQ(read.envelope.value("ok", false), true) << read.stdout_text << helper_errors();
  const Json& data = read.envelope.at("data");
  EXPECT_TRUE(data.value("truncated", false) || data.contains("tree_unavailable")) << data;
  EXPECT_EQ(data.at("tree").value("name", ""), "Never Answers") << data;

  const HelperRun found = desktop().helper({"find", "--window-id", id, "--state", "focused=true",
                                            "--session", "norvessa", "--timeout-ms", "1500"},
                                           short_budget);
  ASSERT_EQ(found.envelope.value("ok", false), true) << found.stdout_text << helper_errors();
  EXPECT_EQ(found.envelope.at("data").at("truncated"), true) << found.stdout_text;
  EXPECT_EQ(found.envelope.at("data").at("matches"), Json::array());
}

TEST_F(HostileDesktopTest, AWindowIsTheProcessTheServerKnowsNotTheOneItNames) {
  auto [program, id] = unruly("Borrowed Pid", {"--claimed-pid", "1"});
  ASSERT_FALSE(id.empty());
  const auto window = desktop().wait_for_window("Borrowed Pid");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->value("pid", Json()), program->pid());
}

TEST_F(HostileDesktopTest, AnAppIsNamedByItsOwnLauncherNotByThatOfItsParent) {
  TempDir entries;
  write_file(entries / "wrong-terminal.desktop",
             "[Desktop Entry]\nType=Application\nName=Wrong Terminal\nExec=true\n");
  const std::string file = (entries / "wrong-terminal.desktop").string();
  struct Case {
    std::string title;
    std::string launcher_pid;  // as the shell substitutes it
    bool named_by_entry;
  };
  for (const auto& c :
       std::vector<Case>{{"Inherited Launcher", "1", false}, {"Own Launcher", "$$", true}}) {
    SCOPED_TRACE(c.title);
    // The shell's own pid is the app's: exec keeps it.
    auto program = desktop().start(
        {"sh", "-c",
         "GIO_LAUNCHED_DESKTOP_FILE_PID=" + c.launcher_pid + " exec \"$0\" --title \"$1\"",
         NRV_UNRULY_APP, c.title},
        {{"GIO_LAUNCHED_DESKTOP_FILE", file}});
    const auto window = desktop().wait_for_window(c.title);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->value("app_name", "") == "Wrong Terminal", c.named_by_entry) << *window;
  }
}

TEST_F(HostileDesktopTest, EveryCommandAnswersAnEnvelopeWhateverItsEnvironmentHolds) {
  auto [program, id] = unruly("Odd Environment", {});
  ASSERT_FALSE(id.empty());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"snapshot", "--window-id", id, "--session", "norvessa"},
           {"list-windows"},
           {"find", "--window-id", id, "--state", "focused=true", "--session", "norvessa"}}) {
    SCOPED_TRACE(args.front());
    const HelperRun run = desktop().helper(
        args, {{"TMPDIR", (desktop().home() / "no-such-folder").string()}}, {"XDG_RUNTIME_DIR"});
    EXPECT_TRUE(run.envelope.is_object()) << run.stdout_text << " exit " << run.exit_code;
    EXPECT_TRUE(run.envelope.contains("ok")) << run.stdout_text;
  }
}

// Windows whose titles run to megabytes: a window manager would read them all before the test
// could, so the desktop has none.
class HugeTitlesTest : public ::testing::Test {
 protected:
  static constexpr int kWindows = 40;
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{});
    if (!desktop_->ready()) {
      return;
    }
    app_ = desktop_->start({NRV_UNRULY_APP, "--title", "Huge Title", "--windows",
                            std::to_string(kWindows), "--title-bytes", std::to_string(4 << 20)});
    wait_until(kComeUpLimit, [] { return listed_windows() == kWindows; });
  }
  static void TearDownTestSuite() {
    app_.reset();
    desktop_.reset();
  }
  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  static int listed_windows() {
    const HelperRun run = desktop_->helper({"list-windows"});
    int count = 0;
    for (const auto& window : run.envelope.value("data", Json::array())) {
      count += window.value("title", "").starts_with("Huge Title") ? 1 : 0;
    }
    return count;
  }

  static std::unique_ptr<PrivateDesktop> desktop_;
  static std::unique_ptr<Program> app_;
};
std::unique_ptr<PrivateDesktop> HugeTitlesTest::desktop_;
std::unique_ptr<Program> HugeTitlesTest::app_;

TEST_F(HugeTitlesTest, ListWindowsCapsEveryTitle) {
  const HelperRun run = desktop_->helper({"list-windows"});
  ASSERT_EQ(run.envelope.value("ok", false), true) << run.stdout_text.substr(0, 2000);
  int huge = 0;
  for (const auto& window : run.envelope.at("data")) {
    const std::string title = window.value("title", "");
    if (title.starts_with("Huge Title")) {
      ++huge;
      EXPECT_EQ(title.size(), 1000U);
    }
  }
  EXPECT_EQ(huge, kWindows);
  EXPECT_LT(run.stdout_text.size(), 200'000U);
}

// A reply past the whole reply's bound is an error that says so, never a reply cut anywhere.
TEST_F(HugeTitlesTest, AReplyPastTheBoundAnswersThatItIsTooLarge) {
  const HelperRun small = desktop_->helper({"list-windows"});
  ASSERT_EQ(small.envelope.value("ok", false), true);
  const std::string bound = std::to_string(small.stdout_text.size() / 2);
  const HelperRun run =
      desktop_->helper({"list-windows"}, {{"NRV_AGENT_DESKTOP_MAX_REPLY_BYTES", bound}});
  ASSERT_TRUE(run.envelope.is_object()) << run.stdout_text.substr(0, 2000);
  EXPECT_EQ(run.envelope.value("ok", true), false);
  EXPECT_EQ(run.envelope.value("/error/code"_json_pointer, ""), "REPLY_TOO_LARGE");
  EXPECT_LT(run.stdout_text.size(), 1000U);
  EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
}  // namespace nrv::test
