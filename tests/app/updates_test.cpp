// When update checks run, what each outcome shows, and the install after "Restart now", on the
// in-memory backend with the updater behind a seam.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../framework/fake_app.hpp"
#include "log_capture.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/test/wait.hpp"
#include "tray/menu_handler.hpp"
#include "tray/tray.hpp"
#include "updater/update_loop.hpp"
#include "updater/updates.hpp"

namespace nrv::app {
namespace {

using framework::MessageDialog;

constexpr std::string_view kSomeKey = "RWQ-some-key-text";

// A non-blank pubkey, so the default fixture counts as having updates set up; its content is never
// checked by these tests.
struct UpdatesFixture {
  framework::testing::FakeApp t;
  // The fixture's fakes replace the check, restart and spawn hooks, and the services object is
  // handed to the app with manage() in the constructor.
  std::shared_ptr<UpdateServices> services = std::make_shared<UpdateServices>();
  // The default outcome is an empty optional, meaning the check found no newer version; failure
  // cases set an unexpected string instead.
  std::expected<std::optional<OfferedUpdate>, std::string> outcome = std::optional<OfferedUpdate>();
  int checks = 0;
  int installs = 0;
  // Each offer's install returns whatever this holds when the install runs. A path is passed on to
  // restart, while an error string stands for a failed install.
  std::expected<std::filesystem::path, std::string> install_result =
      std::filesystem::path("/opt/prefix/lib/norvessa/norvessa");
  // An optional hook run inside each install before it returns, so a test can act while an install
  // is under way.
  std::function<void()> during_install;
  std::vector<std::filesystem::path> restarts;

  // By default the config gets an updater entry with a pubkey; passing nullopt leaves the updater
  // entry out altogether.
  explicit UpdatesFixture(std::optional<nrv::Json> updater_entry = nrv::Json{
                              {"pubkey", std::string(kSomeKey)}}) {
    auto context = framework::testing::small_context();
    if (updater_entry) {
      context.config.plugins["updater"] = *updater_entry;
    }
    t.build({std::make_shared<framework::DialogPlugin>()}, {}, {}, context);
    // Counts the calls and returns the current outcome, so a test can change outcome between
    // checks.
    services->check = [this](const framework::App&) {
      ++checks;
      return outcome;
    };
    services->restart = [this](const framework::App&, const std::filesystem::path& program) {
      restarts.push_back(program);
    };
    // Runs each task at once on the calling thread, so checks and installs finish before the call
    // that spawned them returns and tests can assert right after.
    services->spawn = [](std::function<void()> task) { task(); };
    t.app->manage(services);
  }

  // The install lambda captures this, so install_result and during_install are read when the
  // install runs, not when the offer is made.
  OfferedUpdate offer(std::string version) {
    OfferedUpdate update;
    update.version = std::move(version);
    update.download_and_install = [this] {
      ++installs;
      if (during_install) {
        during_install();
      }
      return install_result;
    };
    return update;
  }

  // Pumps the fake first so dialogs queued by the code under test are listed. The reference stays
  // live, and later calls may grow it.
  std::vector<framework::FakeDialog>& dialogs() {
    t.fake->pump();
    return t.fake->dialogs;
  }
};

void expect_message(const framework::FakeDialog& shown, std::string_view text) {
  EXPECT_EQ(shown.dialog.title, "Norvessa");
  EXPECT_EQ(shown.dialog.message, text);
  EXPECT_EQ(shown.dialog.kind, MessageDialog::Kind::Info);
  EXPECT_EQ(shown.dialog.buttons, MessageDialog::Buttons::Ok);
}

// Each entry lacks a usable string pubkey: missing, not an object, non-string, empty or
// whitespace, including no-break spaces. Every one counts as not set up, so the check service is
// never called and nothing is logged. A fresh fixture per mode keeps dialogs and counts apart.
TEST(UpdateCheck, UpdatesThatAreNotSetUpAreToldOnlyWhenAsked) {
  const std::vector<std::pair<std::string, std::optional<nrv::Json>>> entries = {
      {"no updater entry", std::nullopt},
      {"updater not an object", nrv::Json("text")},
      {"no pubkey", nrv::Json::object()},
      {"empty pubkey", nrv::Json{{"pubkey", ""}}},
      {"blank pubkey", nrv::Json{{"pubkey", " \t\n "}}},
      {"no-break spaces", nrv::Json{{"pubkey", "\xC2\xA0\xE3\x80\x80"}}},
      {"pubkey a number", nrv::Json{{"pubkey", 42}}},
      {"pubkey an object", nrv::Json{{"pubkey", nrv::Json{{"key", "RWQ"}}}}},
  };
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    test::LogCapture log;
    UpdatesFixture silent(entry);
    check_for_updates(*silent.t.app, false);
    EXPECT_TRUE(silent.dialogs().empty());
    EXPECT_EQ(silent.checks, 0);

    UpdatesFixture asked(entry);
    check_for_updates(*asked.t.app, true);
    ASSERT_EQ(asked.dialogs().size(), 1U);
    expect_message(asked.dialogs()[0], "Updates aren't set up in this build yet.");
    EXPECT_EQ(asked.checks, 0);
    EXPECT_EQ(log.lines(), "");
  }
}

// A failed check logs a WARN in both modes but shows a message only when asked; being on the
// latest version is silent unless asked.
TEST(UpdateCheck, EachOutcomeIsShownAsThePartSays) {
  struct Case {
    std::string name;
    bool interactive;
    std::expected<std::optional<OfferedUpdate>, std::string> outcome;
    std::vector<std::string> messages;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"failed, silent",
       false,
       std::unexpected(std::string("no route to host")),
       {},
       "[norvessa_desktop_lib::updater][WARN] update check: no route to host\n"},
      {"failed, asked",
       true,
       std::unexpected(std::string("no route to host")),
       {"Couldn't check for updates. Check your connection and try again."},
       "[norvessa_desktop_lib::updater][WARN] update check: no route to host\n"},
      {"latest, silent", false, std::optional<OfferedUpdate>(), {}, ""},
      {"latest, asked",
       true,
       std::optional<OfferedUpdate>(),
       {"You're on the latest version of Norvessa."},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    UpdatesFixture f;
    f.outcome = c.outcome;
    check_for_updates(*f.t.app, c.interactive);
    EXPECT_EQ(f.checks, 1);
    ASSERT_EQ(f.dialogs().size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      expect_message(f.dialogs()[i], c.messages[i]);
    }
    EXPECT_EQ(log.lines(), c.log);
  }
}

// A newer version is offered even by a silent check, in an unparented OK/Cancel dialog, and
// nothing installs until it is answered.
TEST(UpdateCheck, ANewerVersionIsOfferedInBothModes) {
  for (const bool interactive : {false, true}) {
    UpdatesFixture f;
    f.outcome = std::optional<OfferedUpdate>(f.offer("1.2.3"));
    check_for_updates(*f.t.app, interactive);
    ASSERT_EQ(f.dialogs().size(), 1U);
    const auto& shown = f.dialogs()[0];
    EXPECT_EQ(shown.dialog.title, "Update available");
    EXPECT_EQ(shown.dialog.message, "Norvessa 1.2.3 is available. Download it and restart?");
    EXPECT_EQ(shown.dialog.kind, MessageDialog::Kind::Info);
    EXPECT_EQ(shown.dialog.buttons, MessageDialog::Buttons::OkCancel);
    EXPECT_EQ(shown.dialog.ok_label, "Restart now");
    EXPECT_EQ(shown.dialog.cancel_label, "Later");
    EXPECT_EQ(shown.dialog.parent, std::nullopt);
    EXPECT_EQ(shown.parent_label, std::nullopt);
    EXPECT_EQ(f.installs, 0);
  }
}

// Declining with "Later" installs nothing and is not remembered: the next check, started from the
// menu, calls the service again and offers the same version.
TEST(UpdateCheck, LaterThenTheMenuItemOffersTheSameVersionAgain) {
  UpdatesFixture f;
  f.outcome = std::optional<OfferedUpdate>(f.offer("1.2.3"));
  check_for_updates(*f.t.app, false);
  ASSERT_EQ(f.dialogs().size(), 1U);
  f.dialogs()[0].answer(false);
  EXPECT_EQ(f.installs, 0);
  EXPECT_TRUE(f.restarts.empty());

  // The menu item goes through the tray's services, as a click does.
  auto tray = std::make_shared<TrayServices>(default_tray_services(*f.t.app));
  f.t.app->manage(tray);
  on_menu_event(*f.t.app, {"check-for-updates"});
  ASSERT_EQ(f.dialogs().size(), 2U);
  EXPECT_EQ(f.dialogs()[1].dialog.message, "Norvessa 1.2.3 is available. Download it and restart?");
  EXPECT_EQ(f.checks, 2);
}

TEST(UpdateInstall, RestartNowInstallsAndStartsTheInstalledProgram) {
  UpdatesFixture f;
  f.outcome = std::optional<OfferedUpdate>(f.offer("1.2.3"));
  check_for_updates(*f.t.app, true);
  ASSERT_EQ(f.dialogs().size(), 1U);
  // Accepting installs once and restarts with exactly the path the install returned.
  f.dialogs()[0].answer(true);
  EXPECT_EQ(f.installs, 1);
  EXPECT_EQ(f.restarts, std::vector<std::filesystem::path>{"/opt/prefix/lib/norvessa/norvessa"});
}

TEST(UpdateInstall, AFailedInstallIsLoggedAndShownAndTheNextOfferMayInstall) {
  test::LogCapture log;
  UpdatesFixture f;
  f.install_result =
      std::unexpected(std::string("the update package does not match its signature"));
  // install_update is called directly here, with no check and no offer dialog.
  install_update(*f.t.app, f.offer("1.2.3"));
  ASSERT_EQ(f.dialogs().size(), 1U);
  expect_message(f.dialogs()[0], "The update couldn't be installed. Try again later.");
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::updater][ERROR] update install: the update package does not "
            "match its signature\n");
  EXPECT_TRUE(f.restarts.empty());

  // After a failure, a second install is still allowed; installs reaches 2 and one restart
  // follows.
  f.install_result = std::filesystem::path("/p/lib/norvessa/norvessa");
  install_update(*f.t.app, f.offer("1.2.3"));
  EXPECT_EQ(f.installs, 2);
  EXPECT_EQ(f.restarts.size(), 1U);
}

// Two offers of the same version are shown; the second is accepted from inside the first one's
// install.
TEST(UpdateInstall, ASecondAcceptedOfferWhileOneInstallsDoesNothing) {
  UpdatesFixture f;
  f.outcome = std::optional<OfferedUpdate>(f.offer("1.2.3"));
  check_for_updates(*f.t.app, false);
  check_for_updates(*f.t.app, true);
  ASSERT_EQ(f.dialogs().size(), 2U);
  // The second offer is accepted while the first one's install runs.
  f.during_install = [&] {
    // Cleared before answering so the hook fires once, even if the second accept ran an install of
    // its own.
    f.during_install = nullptr;
    f.t.fake->dialogs[1].answer(true);
  };
  f.t.fake->dialogs[0].answer(true);
  // One install and one restart show that the nested accept did nothing.
  EXPECT_EQ(f.installs, 1);
  EXPECT_EQ(f.restarts.size(), 1U);
}

TEST(UpdateLoop, ChecksAtOnceThenEveryIntervalAfterThePreviousCheckFinished) {
  namespace asio = boost::asio;
  asio::io_context io;
  // A clock of our own: checks take 90 s of it, and sleeping moves it by the sleep.
  std::chrono::seconds now{0};
  std::vector<std::chrono::seconds> started;
  std::vector<std::chrono::seconds> slept;
  auto check = [&]() -> asio::awaitable<void> {
    started.push_back(now);
    now += std::chrono::seconds(90);
    if (started.size() == 3) {
      // Stopping the io_context does not cut the loop short before its next sleep starts, which is
      // why slept still records three waits.
      io.stop();
    }
    co_return;
  };
  auto sleep = [&](std::chrono::seconds wait) -> asio::awaitable<void> {
    slept.push_back(wait);
    now += wait;
    // Posting hands control back to the io_context between iterations, so stop() can end run().
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, update_loop(check, sleep, UPDATE_CHECK_INTERVAL), asio::detached);
  io.run();
  EXPECT_EQ(UPDATE_CHECK_INTERVAL, std::chrono::seconds(14'400));
  EXPECT_EQ(started, (std::vector<std::chrono::seconds>{std::chrono::seconds(0),
                                                        std::chrono::seconds(14'490),
                                                        std::chrono::seconds(28'980)}));
  // The third check is followed by its sleep too; the test stops the loop there.
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>(3, UPDATE_CHECK_INTERVAL));
}

TEST(UpdateLoop, AFailedCheckDoesNotStopTheLoop) {
  namespace asio = boost::asio;
  test::LogCapture log;
  UpdatesFixture f;
  f.outcome = std::unexpected(std::string("offline"));
  asio::io_context io;
  int sleeps = 0;
  auto check = [&]() -> asio::awaitable<void> {
    // The real check_for_updates runs with a failing outcome: each round logs a WARN and the loop
    // goes on to sleep again.
    check_for_updates(*f.t.app, false);
    if (f.checks == 3) {
      io.stop();
    }
    co_return;
  };
  auto sleep = [&](std::chrono::seconds) -> asio::awaitable<void> {
    ++sleeps;
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, update_loop(check, sleep, UPDATE_CHECK_INTERVAL), asio::detached);
  io.run();
  EXPECT_EQ(f.checks, 3);
  EXPECT_EQ(sleeps, 3);
  // Silent checks show no dialog for a failure.
  EXPECT_TRUE(f.dialogs().empty());
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::updater][WARN] update check: offline\n"
            "[norvessa_desktop_lib::updater][WARN] update check: offline\n"
            "[norvessa_desktop_lib::updater][WARN] update check: offline\n");
}

TEST(UpdateLoop, StartingItChecksSilentlyAtOnceOnItsOwnThreads) {
  UpdatesFixture f;
  // Shared so the test and the loop's copy of the check read one counter, and atomic because the
  // loop thread writes it.
  auto checked = std::make_shared<std::atomic<int>>(0);
  f.services->check =
      [checked](
          const framework::App& app) -> std::expected<std::optional<OfferedUpdate>, std::string> {
    // The loop must run checks off the main thread.
    EXPECT_FALSE(app.on_main_thread());
    ++*checked;
    return std::optional<OfferedUpdate>();
  };
  start_update_loop(*f.t.app);
  // Waits up to 10 s for the first check, which starts at once without a sleep first.
  EXPECT_TRUE(nrv::test::wait_until(std::chrono::seconds(10), [&] { return *checked >= 1; }));
  // The next check waits for the interval, which no test sits through.
  EXPECT_EQ(*checked, 1);
  EXPECT_TRUE(f.dialogs().empty());
}

}  // namespace
}  // namespace nrv::app
