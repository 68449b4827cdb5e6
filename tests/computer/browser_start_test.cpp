// The private browser's start, on a scripted browser system: when a browser is launched and with
// which arguments, when the running one is used again, and every refusal.

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "browser_fakes.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using test::FakeBrowserRunner;
using test::FakeBrowserSystem;

// This path serves as the configured browser, as the expected launch program, and as the first
// word of the scripted process command lines.
constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";

// Each test gets a fresh temporary folder, fake system, configuration and io_context.
class BrowserStartTest : public ::testing::Test {
 protected:
  BrowserStartTest() {
    // The helper must exist as a regular file; the refusal cases below replace it with a folder or
    // a missing path.
    test::write_file(dir_ / "agent-browser", "#!/bin/sh\n");
    config_.data_dir = dir_ / "data" / "browser";
    config_.agent_browser = dir_ / "agent-browser";
    config_.executable = fs::path(kChromium);
    config_.system = system_;
    config_.runner = std::make_shared<FakeBrowserRunner>();
    config_.start_lock = make_browser_start_lock();
    config_.platform = Platform::Linux;
    // A 200 ms wait and a 1 ms pause keep the never-answers test short; its error still says 20
    // seconds, so that text does not follow start_wait.
    tuning_.start_wait = std::chrono::milliseconds(200);
    tuning_.round_pause = std::chrono::milliseconds(1);
  }

  fs::path profile() const { return config_.data_dir / "chrome-profile"; }
  // A browser answering over its pipe, with that id, behind the endpoint on the port.
  void our_browser(std::uint16_t port, std::string id = "b-1") {
    // A single scripted id, for the look made on this port.
    system_->listeners[port].ids = {std::move(id)};
  }

  // Each call copies config_ into a new shared configuration, so edits to config_ between calls
  // take effect, and runs ensure_browser on io_ until it finishes.
  std::expected<BrowserSession, std::string> ensure(CancellationToken cancel = {}) {
    auto shared = std::make_shared<const BrowserConfig>(config_);
    return test::run_until_done(io_, ensure_browser(shared, std::move(cancel), tuning_));
  }

  test::TempDir dir_;
  std::shared_ptr<FakeBrowserSystem> system_ = std::make_shared<FakeBrowserSystem>();
  BrowserConfig config_;
  BrowserStartTuning tuning_;
  boost::asio::io_context io_;
};

TEST_F(BrowserStartTest, LaunchWithThePipeWaitsForTheAnswerAndClosesBlankTabs) {
  // No browser is found before the launch, so ensure_browser has to start one.
  system_->none_running = true;
  system_->on_launch = [&](std::uint16_t port) {
    our_browser(port, "fresh-id");
    // Three silent looks followed by one answering look give the four id_looks checked below.
    system_->listeners[port].silent_looks = 3;  // still starting for three looks
  };
  test::LogCapture log;
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 41000);
  EXPECT_EQ(session->browser_id, "fresh-id");
  EXPECT_EQ(session->key, "test-key");
  EXPECT_EQ(session->helper_program, dir_ / "agent-browser");
  EXPECT_EQ(session->helper_settings, config_.data_dir / "agent-browser.json");
  ASSERT_EQ(system_->launches.size(), 1u);
  EXPECT_EQ(system_->launches[0].program, fs::path(kChromium));
  // The browser is driven over a pipe rather than a debugging port, with its profile under the
  // data folder.
  EXPECT_EQ(system_->launches[0].arguments,
            (std::vector<std::string>{"--user-data-dir=" + profile().native(),
                                      "--remote-debugging-pipe", "--password-store=basic",
                                      "--no-first-run", "--no-default-browser-check"}));
  EXPECT_EQ(system_->id_looks, 4);
  EXPECT_TRUE(fs::is_directory(profile()));
  // No chrome-direct.json is left in the data folder.
  EXPECT_FALSE(fs::exists(config_.data_dir / "chrome-direct.json"));
  // Blank tabs are closed only on the freshly launched browser's port.
  EXPECT_EQ(system_->closed_tabs, std::vector<std::uint16_t>{41000});
  EXPECT_EQ(log.count("computer-browser-started port=41000"), 1u);
  // A fresh start writes the helper settings as an empty object.
  EXPECT_EQ(test::read_file(config_.data_dir / "agent-browser.json"), "{}\n");
}

// A browser already answering is used again, and its tabs are left alone.
TEST_F(BrowserStartTest, RunningBrowserIsUsedAgainWithoutLaunchOrCleanUp) {
  our_browser(41000, "abc-1");
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 41000);
  EXPECT_EQ(session->browser_id, "abc-1");
  EXPECT_TRUE(system_->launches.empty());
  EXPECT_TRUE(system_->closed_tabs.empty());
}

TEST_F(BrowserStartTest, BrowserThatNeverAnswersEndsTheStartWait) {
  system_->none_running = true;
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "The browser didn't start within 20 seconds.");
  EXPECT_EQ(system_->launches.size(), 1u);
  EXPECT_GE(system_->id_looks, 1);
}

TEST_F(BrowserStartTest, BrowserThatEndsBeforeItAnswersWasNotStarted) {
  system_->none_running = true;
  // The launched browser disappears before it answers, which reads as a failed start rather than a
  // timeout.
  system_->on_launch = [&](std::uint16_t) { system_->none_running = true; };
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "The browser couldn't be started.");
}

TEST_F(BrowserStartTest, LaunchFailuresAreTold) {
  system_->none_running = true;
  // The launch error's text is passed through word for word.
  for (std::string_view text :
       {"The browser couldn't be started.", "No free local port for the browser."}) {
    system_->launch_error = std::string(text);
    auto session = ensure();
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), text);
  }
}

TEST_F(BrowserStartTest, AnotherBrowserOfOurProfileIsRefused) {
  system_->none_running = true;
  // Chromium's own helper processes of the profile do not count.
  system_->command_lines = {std::string(kChromium) +
                            " --type=renderer --user-data-dir=" + profile().native()};
  system_->on_launch = [&](std::uint16_t port) { our_browser(port); };
  ASSERT_TRUE(ensure().has_value());

  // Set again so the second start finds no browser of its own to reuse and looks for other holders
  // of the profile.
  system_->none_running = true;
  system_->launches.clear();
  system_->command_lines = {std::string(kChromium) + " --user-data-dir=" + profile().native() +
                            " --remote-debugging-port=24000 --no-first-run"};
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            "The Norvessa's browser profile is held by chromium (process 4000), which Norvessa "
            "can't reach. Quit chromium (process 4000) and try again.");
  // The refusal comes before any launch.
  EXPECT_TRUE(system_->launches.empty());
}

TEST_F(BrowserStartTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(BrowserConfig&)> change;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"root", [](BrowserConfig& c) { c.root_user = true; },
       "The private browser doesn't run as the root user."},
      {"no helper", [](BrowserConfig& c) { c.agent_browser.reset(); },
       "The computer-control component is missing from this install. Reinstall Norvessa."},
      {"helper is a folder", [&](BrowserConfig& c) { c.agent_browser = dir_.path(); },
       "The computer-control component is missing from this install. Reinstall Norvessa."},
      {"helper missing", [&](BrowserConfig& c) { c.agent_browser = dir_ / "nothing"; },
       "The computer-control component is missing from this install. Reinstall Norvessa."},
      {"no data folder", [](BrowserConfig& c) { c.data_dir.clear(); },
       "Couldn't prepare the browser's folder."},
      {"no browser", [](BrowserConfig& c) { c.executable.reset(); },
       "Google Chrome, Microsoft Edge or Chromium isn't installed on this computer."},
      {"no browser on win32",
       [](BrowserConfig& c) {
         c.executable.reset();
         c.platform = Platform::Win32;
       },
       "Google Chrome or Microsoft Edge isn't installed on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // config_ is restored after each case, so every case changes only its own field.
    BrowserConfig saved = config_;
    c.change(config_);
    auto session = ensure();
    config_ = saved;
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.text);
    EXPECT_TRUE(system_->launches.empty());
  }
}

TEST_F(BrowserStartTest, FolderOpenToOthersOrNotAFolderIsRefused) {
  fs::create_directories(config_.data_dir);
  // Group and others may read the folder, so it is refused and nothing is written into it.
  chmod(config_.data_dir.c_str(), 0755);
  auto open_folder = ensure();
  ASSERT_FALSE(open_folder.has_value());
  EXPECT_EQ(open_folder.error(),
            "The browser's folder is open to other users or isn't this user's own, so it isn't "
            "used.");
  EXPECT_FALSE(fs::exists(config_.data_dir / "agent-browser.json"));

  fs::remove(config_.data_dir);
  fs::create_directories(dir_ / "elsewhere");
  chmod((dir_ / "elsewhere").c_str(), 0700);
  // The link leads to a private folder, yet the data folder is still refused with the same text.
  fs::create_directory_symlink(dir_ / "elsewhere", config_.data_dir);
  auto linked = ensure();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), open_folder.error());
}

TEST_F(BrowserStartTest, HelperSettingsAreRewrittenUnlessTheyAreEmpty) {
  our_browser(41000);
  const fs::path settings = config_.data_dir / "agent-browser.json";
  fs::create_directories(config_.data_dir);
  chmod(config_.data_dir.c_str(), 0700);
  test::write_file(settings, "{\"plugins\":[\"x\"]}");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(test::read_file(settings), "{}\n");
  // A file holding only an empty object plus whitespace counts as empty and is kept byte for byte;
  // any other content is rewritten.
  test::write_file(settings, "  {}  \n\n");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(test::read_file(settings), "  {}  \n\n");
}

TEST_F(BrowserStartTest, CancelDuringTheStartWaitAnswersStoppedAtOnce) {
  // The browser is launched but never answers; the step is cancelled while it is awaited.
  system_->none_running = true;
  CancellationToken cancel;
  // The cancel fires from inside the launch, while the start is waiting for the browser to answer.
  system_->on_launch = [&](std::uint16_t) { cancel.cancel(); };
  // Both the wait and the pause are set to one hour, so only the cancel can end the wait.
  tuning_.start_wait = std::chrono::milliseconds(3'600'000);
  tuning_.round_pause = std::chrono::milliseconds(3'600'000);
  auto session = ensure(cancel);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "Stopped.");
  EXPECT_EQ(system_->launches.size(), 1u);

  // The lock went with the cancelled start: the next start finds the browser that came up.
  our_browser(41000);
  auto next = ensure();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->port, 41000);
  EXPECT_EQ(system_->launches.size(), 1u);
}

// The profile argument matches only as a whole word: it may follow a space, tab or quote, or start
// the line, and it fails with a "2" after it or an "x" before it, though a later whole copy still
// matches.
TEST(BrowserStartHelpers, ProfileArgumentsAndValues) {
  const std::string needle = "--user-data-dir=/d/chrome-profile";
  EXPECT_TRUE(has_profile_arg("chrome " + needle, needle));
  EXPECT_TRUE(has_profile_arg(needle + " --x", needle));
  EXPECT_TRUE(has_profile_arg("chrome \"" + needle + "\"", needle));
  EXPECT_TRUE(has_profile_arg("chrome\t" + needle + "\t--x", needle));
  EXPECT_FALSE(has_profile_arg("chrome " + needle + "2", needle));
  EXPECT_FALSE(has_profile_arg("chrome x" + needle, needle));
  EXPECT_TRUE(has_profile_arg("chrome x" + needle + " " + needle, needle));
}

}  // namespace
}  // namespace nrv
