// The private browser's start and proof, on a scripted browser system: which port is used, what
// is launched with which arguments, what chrome-direct.json holds, and every refusal.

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

constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";

class BrowserStartTest : public ::testing::Test {
 protected:
  BrowserStartTest() {
    test::write_file(dir_ / "agent-browser", "#!/bin/sh\n");
    config_.data_dir = dir_ / "data" / "browser";
    config_.agent_browser = dir_ / "agent-browser";
    config_.executable = fs::path(kChromium);
    config_.system = system_;
    config_.runner = std::make_shared<FakeBrowserRunner>();
    config_.start_lock = make_browser_start_lock();
    config_.platform = Platform::Linux;
    tuning_.start_wait = std::chrono::milliseconds(200);
    tuning_.round_pause = std::chrono::milliseconds(1);
    // Draws come from the test's list, then 0 (port 20000).
    tuning_.random = [this] {
      ++draws_;
      if (draws_ <= draw_values_.size()) {
        return draw_values_[draws_ - 1];
      }
      return std::uint64_t{0};
    };
  }

  fs::path profile() const { return config_.data_dir / "chrome-profile"; }
  fs::path port_file() const { return config_.data_dir / "chrome-direct.json"; }

  // A browser of ours, proven on the port with that process id.
  void our_browser(std::uint16_t port, std::uint32_t pid, std::string id = "b-1") {
    system_->listeners[port] = {"Chrome/120.0", {id}, pid};
    system_->processes[pid] = ProcessInfo{
        std::string(kChromium),
        {"--user-data-dir=" + profile().native(), "--remote-debugging-port=" + std::to_string(port),
         "--no-first-run", "--no-default-browser-check"}};
  }

  void store(const std::string& text) {
    fs::create_directories(config_.data_dir);
    chmod(config_.data_dir.c_str(), 0700);
    test::write_file(port_file(), text);
  }

  std::expected<BrowserSession, std::string> ensure(CancellationToken cancel = {}) {
    auto shared = std::make_shared<const BrowserConfig>(config_);
    return test::run_until_done(io_, ensure_browser(shared, std::move(cancel), tuning_));
  }

  test::TempDir dir_;
  std::shared_ptr<FakeBrowserSystem> system_ = std::make_shared<FakeBrowserSystem>();
  BrowserConfig config_;
  BrowserStartTuning tuning_;
  std::vector<std::uint64_t> draw_values_;
  std::size_t draws_ = 0;
  boost::asio::io_context io_;
};

TEST_F(BrowserStartTest, KeptPortWithOurBrowserIsReusedWithoutLaunchOrCleanUp) {
  store("{\"port\":21000}\n");
  our_browser(21000, 77, "abc-1");
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 21000);
  EXPECT_EQ(session->browser_id, "abc-1");
  EXPECT_EQ(session->helper_program, dir_ / "agent-browser");
  EXPECT_EQ(session->helper_settings, config_.data_dir / "agent-browser.json");
  EXPECT_TRUE(system_->launches.empty());
  EXPECT_TRUE(system_->closed_tabs.empty());
  EXPECT_EQ(test::read_file(port_file()), "{\"port\":21000,\"pid\":77}\n");
  EXPECT_EQ(test::read_file(config_.data_dir / "agent-browser.json"), "{}\n");
}

TEST_F(BrowserStartTest, LaunchWritesThePortFirstThenProvesAndClosesBlankTabs) {
  draw_values_ = {5000};  // 20000 + 5000
  std::string file_at_launch;
  system_->on_launch = [&](std::uint16_t port) {
    file_at_launch = test::read_file(port_file());
    our_browser(port, 4242, "fresh-id");
  };
  test::LogCapture log;
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 25000);
  EXPECT_EQ(session->browser_id, "fresh-id");
  ASSERT_EQ(system_->launches.size(), 1u);
  EXPECT_EQ(system_->launches[0].program, fs::path(kChromium));
  EXPECT_EQ(system_->launches[0].arguments,
            (std::vector<std::string>{"--user-data-dir=" + profile().native(),
                                      "--remote-debugging-port=25000", "--no-first-run",
                                      "--no-default-browser-check"}));
  EXPECT_TRUE(fs::is_directory(profile()));
  EXPECT_EQ(file_at_launch, "{\"port\":25000}\n");
  EXPECT_EQ(test::read_file(port_file()), "{\"port\":25000,\"pid\":4242}\n");
  EXPECT_EQ(system_->closed_tabs, std::vector<std::uint16_t>{25000});
  EXPECT_EQ(log.count("computer-browser-started port=25000"), 1u);
}

TEST_F(BrowserStartTest, KeptPortWhereNothingListensIsUsedAgain) {
  store("{\"port\":23456,\"pid\":1}\n");
  system_->on_launch = [&](std::uint16_t port) { our_browser(port, 9); };
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 23456);
  EXPECT_EQ(draws_, 0u);
}

TEST_F(BrowserStartTest, KeptPortHeldByAnotherProgramIsLeftForADrawnOne) {
  store("{\"port\":23456}\n");
  system_->busy.insert(23456);  // something not Chrome-like listens there
  draw_values_ = {100};
  system_->on_launch = [&](std::uint16_t port) { our_browser(port, 9); };
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 20100);
}

TEST_F(BrowserStartTest, KeptPortOfAnotherChromeIsWarnedAboutAndNeverDrawn) {
  store("{\"port\":20005}\n");
  // A Chrome-family browser with another profile answers on the kept port.
  system_->listeners[20005] = {"Chrome/120.0", {std::string("other")}, 55};
  system_->processes[55] = ProcessInfo{
      std::string(kChromium),
      {"--user-data-dir=/home/someone/.config/chromium", "--remote-debugging-port=20005"}};
  system_->busy.clear();
  draw_values_ = {5, 5 + 12001, 6};  // both first draws give 20005
  system_->on_launch = [&](std::uint16_t port) { our_browser(port, 9); };
  test::LogCapture log;
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 20006);
  EXPECT_EQ(draws_, 3u);
  EXPECT_EQ(log.count("computer-browser-port-not-ours port=20005"), 1u);
  for (auto port : system_->free_checks) {
    EXPECT_NE(port, 20005);
  }
}

TEST_F(BrowserStartTest, TwoHundredBusyDrawsGiveUpWithoutLaunching) {
  for (std::uint16_t port = 20000; port <= 32000; ++port) {
    system_->busy.insert(port);
  }
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "No free local port for the browser.");
  EXPECT_EQ(draws_, 200u);
  EXPECT_TRUE(system_->launches.empty());
}

TEST_F(BrowserStartTest, BrowserThatNeverAnswersEndsTheStartWait) {
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "The browser didn't start within 20 seconds.");
  EXPECT_EQ(system_->launches.size(), 1u);
  EXPECT_GE(system_->product_probes, 1);
}

TEST_F(BrowserStartTest, BrowserAnsweringAfterSomeRoundsIsProven) {
  // The launched browser's DevTools endpoint answers only from the fourth look on.
  system_->on_launch = [&](std::uint16_t port) {
    our_browser(port, 31);
    system_->listeners[port].silent_looks = 3;
  };
  tuning_.start_wait = std::chrono::milliseconds(60'000);
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(system_->product_probes, 4);
}

TEST_F(BrowserStartTest, CommandLineOfOurProfileIsFoundAndReused) {
  our_browser(24000, 66, "cmd-id");
  system_->command_lines = {std::string(kChromium) + " --type=renderer --user-data-dir=" +
                                profile().native() + " --remote-debugging-port=24000",
                            std::string(kChromium) + " --user-data-dir=" + profile().native() +
                                " --remote-debugging-port=24000 --no-first-run"};
  auto session = ensure();
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->port, 24000);
  EXPECT_EQ(session->browser_id, "cmd-id");
  EXPECT_TRUE(system_->launches.empty());
  EXPECT_EQ(test::read_file(port_file()), "{\"port\":24000,\"pid\":66}\n");
}

TEST_F(BrowserStartTest, CommandLineOfOurProfileWithoutAUsablePortIsRefused) {
  system_->command_lines = {std::string(kChromium) + " --user-data-dir=" + profile().native() +
                            " --no-first-run"};
  auto session = ensure();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            "The Norvessa's browser window is open without the connection it needs. Quit that "
            "window (the one Norvessa opened, not your everyday browser) and try again.");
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
  fs::create_directory_symlink(dir_ / "elsewhere", config_.data_dir);
  auto linked = ensure();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), open_folder.error());
}

TEST_F(BrowserStartTest, HelperSettingsAreRewrittenUnlessTheyAreEmpty) {
  system_->on_launch = [&](std::uint16_t port) { our_browser(port, 9); };
  const fs::path settings = config_.data_dir / "agent-browser.json";
  fs::create_directories(config_.data_dir);
  chmod(config_.data_dir.c_str(), 0700);
  test::write_file(settings, "{\"plugins\":[\"x\"]}");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(test::read_file(settings), "{}\n");
  test::write_file(settings, "  {}  \n\n");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(test::read_file(settings), "  {}  \n\n");
}

TEST_F(BrowserStartTest, CancelDuringTheStartWaitAnswersStoppedAtOnce) {
  // The browser is launched but never answers; the step is cancelled while it is awaited.
  CancellationToken cancel;
  system_->on_launch = [&](std::uint16_t) { cancel.cancel(); };
  tuning_.start_wait = std::chrono::milliseconds(3'600'000);
  tuning_.round_pause = std::chrono::milliseconds(3'600'000);
  auto session = ensure(cancel);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), "Stopped.");
  EXPECT_EQ(system_->launches.size(), 1u);

  // The lock went with the cancelled start: the next start finds the browser that came up.
  our_browser(system_->launches.empty() ? 0 : 20000, 12);
  auto next = ensure();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->port, 20000);
  EXPECT_EQ(system_->launches.size(), 1u);
}

TEST_F(BrowserStartTest, StoredPortFile) {
  const fs::path file = dir_ / "chrome-direct.json";
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"{\"port\":21000}\n", 21000},
      {"{\"port\":21000,\"pid\":5}", 21000},
      {"{\"pid\":5,\"port\":65535}", 65535},
      {"[21000]", 21000},
      {"{\"port\":20000}", 20000},
      {"{\"port\":19999}", std::nullopt},
      {"{\"port\":80}", std::nullopt},
      {"{\"port\":65536}", std::nullopt},
      {"{\"port\":-21000}", std::nullopt},
      {"{\"port\":\"21000\"}", std::nullopt},
      {"{\"port\":21000.5}", std::nullopt},
      {"{\"port\":21000,\"port\":21001}", std::nullopt},
      {"{}", std::nullopt},
      {"[21000,1]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(file, c.text);
    EXPECT_EQ(read_stored_port(file), c.port);
  }
  fs::remove(file);
  EXPECT_EQ(read_stored_port(file), std::nullopt);
  write_stored_port(file, 20001, std::nullopt);
  EXPECT_EQ(test::read_file(file), "{\"port\":20001}\n");
  write_stored_port(file, 20001, 123);
  EXPECT_EQ(test::read_file(file), "{\"port\":20001,\"pid\":123}\n");
  // The same again leaves the file untouched.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, long_ago);
  write_stored_port(file, 20001, 123);
  EXPECT_EQ(fs::last_write_time(file), long_ago);
  write_stored_port(file, 20001, 124);
  EXPECT_EQ(test::read_file(file), "{\"port\":20001,\"pid\":124}\n");
}

TEST_F(BrowserStartTest, ProofRules) {
  struct Case {
    const char* name;
    std::function<void(ProcessInfo&, FakeBrowserSystem::Listener&, BrowserConfig&)> change;
    bool proven;
  };
  const std::string profile_arg = "--user-data-dir=" + profile().native();
  const std::vector<Case> cases = {
      {"all checks pass", [](auto&, auto&, auto&) {}, true},
      {"a --type= argument",
       [](ProcessInfo& p, auto&, auto&) { p.arguments.push_back("--type=renderer"); }, false},
      {"a bare --type argument",
       [](ProcessInfo& p, auto&, auto&) { p.arguments.push_back("--type"); }, false},
      {"two profile arguments",
       [&](ProcessInfo& p, auto&, auto&) { p.arguments.push_back(profile_arg); }, false},
      {"port with a leading zero",
       [](ProcessInfo& p, auto&, auto&) { p.arguments[1] = "--remote-debugging-port=021000"; },
       false},
      {"another image", [](ProcessInfo& p, auto&, auto&) { p.image_path = "/usr/bin/chromium"; },
       false},
      {"image differing in case on linux",
       [](ProcessInfo& p, auto&, auto&) { p.image_path = "/USR/lib/chromium/chromium"; }, false},
      {"image differing in case on win32",
       [](ProcessInfo& p, auto&, BrowserConfig& c) {
         p.image_path = "/USR/lib/chromium/chromium";
         c.platform = Platform::Win32;
       },
       true},
      {"image not UTF-8", [](ProcessInfo& p, auto&, auto&) { p.image_path = "/usr/\xff"; }, false},
      {"id changes between the reads",
       [](auto&, FakeBrowserSystem::Listener& l, auto&) {
         l.ids = {"one", "two"};
       },
       false},
      {"no id", [](auto&, FakeBrowserSystem::Listener& l, auto&) { l.ids = {std::nullopt}; },
       false},
      {"no owner", [](auto&, FakeBrowserSystem::Listener& l, auto&) { l.owner.reset(); }, false},
      {"no browser configured", [](auto&, auto&, BrowserConfig& c) { c.executable.reset(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    our_browser(21000, 8);
    BrowserConfig config = config_;
    c.change(system_->processes[8], system_->listeners[21000], config);
    test::LogCapture log;
    auto proven = test::run_until_done(io_, prove_browser_port(config, profile(), 21000));
    EXPECT_EQ(proven.has_value(), c.proven);
    if (proven) {
      EXPECT_EQ(proven->pid, 8u);
      EXPECT_EQ(proven->port, 21000);
    }
    EXPECT_EQ(log.count("computer-browser-changed-during-proof port=21000"),
              std::string_view(c.name) == "id changes between the reads" ? 1u : 0u);
  }
}

TEST(BrowserStartHelpers, ProfileArgumentsAndValues) {
  const std::string needle = "--user-data-dir=/d/chrome-profile";
  EXPECT_TRUE(has_profile_arg("chrome " + needle, needle));
  EXPECT_TRUE(has_profile_arg(needle + " --x", needle));
  EXPECT_TRUE(has_profile_arg("chrome \"" + needle + "\"", needle));
  EXPECT_TRUE(has_profile_arg("chrome\t" + needle + "\t--x", needle));
  EXPECT_FALSE(has_profile_arg("chrome " + needle + "2", needle));
  EXPECT_FALSE(has_profile_arg("chrome x" + needle, needle));
  EXPECT_TRUE(has_profile_arg("chrome x" + needle + " " + needle, needle));

  EXPECT_EQ(arg_value({"--a=1", "--b=2"}, "--b"), "2");
  EXPECT_EQ(arg_value({"--a=1", "--a=2"}, "--a"), std::nullopt);
  EXPECT_EQ(arg_value({"--a"}, "--a"), std::nullopt);
  EXPECT_EQ(arg_value({"--a="}, "--a"), "");

  auto [program, args] = launch_command(
      Platform::Darwin, "/Applications/Google Chrome.app/Contents/MacOS/Chrome", {"--x"});
  EXPECT_EQ(program, "/usr/bin/open");
  EXPECT_EQ(args, (std::vector<std::string>{"-n", "-a", "/Applications/Google Chrome.app", "--args",
                                            "--x"}));
  auto [linux_program, linux_args] =
      launch_command(Platform::Linux, "/opt/x.app/Contents/MacOS/y", {"--x"});
  EXPECT_EQ(linux_program, "/opt/x.app/Contents/MacOS/y");
  EXPECT_EQ(linux_args, std::vector<std::string>{"--x"});
}

}  // namespace
}  // namespace nrv
