// The update check and install from the menu's check to the restart, through the framework's
// real updater against a local https feed, on the in-memory window backend.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../framework/fake_app.hpp"
#include "log_capture.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/updater.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/update_feed.hpp"
#include "updater/updates.hpp"

namespace nrv::app {
namespace {

using nrv::test::UpdateFeed;

// A fake app at version 0.2.0 with the dialog plugin and the real updater plugin, set to fetch
// from the local feed, trust its certificate and key, and install into a temporary prefix.
struct UpdateApp {
  UpdateFeed feed;
  nrv::test::InstallPrefix prefix;
  framework::testing::FakeApp t;

  // limits lets a test shorten the download deadline; the default uses the updater's own limits.
  explicit UpdateApp(framework::UpdaterLimits limits = {}) {
    auto context = framework::testing::small_context();
    context.package.version = framework::SemVer::parse("0.2.0").value();
    context.config.plugins["updater"] = {{"endpoints", nrv::Json::array({feed.endpoint()})},
                                         {"pubkey", feed.key.config_text()},
                                         {"requireSignedVersion", true},
                                         {"windows", {{"installMode", "passive"}}}};
    framework::UpdaterOptions options;
    options.program = prefix.program;
    options.trusted_certificates = feed.certificate.certificate_pem;
    options.limits = limits;
    t.build({std::make_shared<framework::DialogPlugin>(),
             std::make_shared<framework::UpdaterPlugin>(options)},
            {}, {}, context);
    auto services = std::make_shared<UpdateServices>(default_update_services());
    // Spawned update work runs inline on the caller, so the tests use no threads and only pump the
    // fake's queue.
    services->spawn = [](std::function<void()> task) { task(); };
    t.app->manage(services);
  }

  // The package offered.
  std::string offer(const std::string& signed_for) {
    // Offers 1.2.3 to version 0.2.0, signed with a trusted comment naming signed_for; naming any
    // other version makes the updater refuse the package, as the refused-package test shows.
    const auto package = nrv::test::make_package(nrv::test::program_package("new-1.2.3"));
    feed.offer(
        "0.2.0", "1.2.3", package,
        nrv::test::minisign_sign(feed.key, package, UpdateFeed::trusted_comment(signed_for)));
    return package;
  }

  // Pumps the fake's queue first, so dialogs raised by pending work are in the list.
  std::vector<framework::FakeDialog>& dialogs() {
    t.fake->pump();
    return t.fake->dialogs;
  }

  // Runs the installed link with a marker path and returns what the program wrote there, which
  // tells the old program ("old") from the new one ("new-1.2.3").
  std::string run_link() {
    const auto mark = prefix.dir / "ran.txt";
    nrv::test::Program program({.arguments = {prefix.link.string(), mark.string()}});
    const auto status = program.wait_status(std::chrono::seconds(10));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return nrv::test::read_file(mark);
  }
};

// The first dialog offers the update; accepting installs it, restarts the program path once, and
// the link then runs the new program.
TEST(UpdateFlow, RestartNowInstallsTheSignedPackageAndRestartsIntoIt) {
  UpdateApp a;
  a.offer("1.2.3");
  check_for_updates(*a.t.app, true);
  ASSERT_EQ(a.dialogs().size(), 1U);
  EXPECT_EQ(a.dialogs()[0].dialog.message, "Norvessa 1.2.3 is available. Download it and restart?");
  a.dialogs()[0].answer(true);
  a.t.fake->pump();
  EXPECT_EQ(a.t.fake->restarted_programs, std::vector<std::filesystem::path>{a.prefix.program});
  EXPECT_EQ(a.run_link(), "new-1.2.3 \n");
}

// Signed for 1.2.4 while 1.2.3 is offered: after the offer is accepted a second dialog reports
// failure, exactly one error line with the refusal text is logged, and the prefix and link are
// unchanged.
TEST(UpdateFlow, ARefusedPackageIsToldAndTheProgramGoesOnAsItWas) {
  test::LogCapture log;
  UpdateApp a;
  a.offer("1.2.4");
  const auto before = a.prefix.snapshot();
  check_for_updates(*a.t.app, false);
  ASSERT_EQ(a.dialogs().size(), 1U);
  a.dialogs()[0].answer(true);
  ASSERT_EQ(a.dialogs().size(), 2U);
  EXPECT_EQ(a.dialogs()[1].dialog.message, "The update couldn't be installed. Try again later.");
  EXPECT_EQ(log.lines(), "[norvessa_desktop_lib::updater][ERROR] update install: " +
                             framework::other_version_refusal("1.2.4", "1.2.3") + "\n");
  EXPECT_TRUE(a.t.fake->restarted_programs.empty());
  EXPECT_EQ(a.prefix.snapshot(), before);
  EXPECT_EQ(a.run_link(), "old \n");
}

TEST(UpdateFlow, AnInstalledTreeThatCannotBeWrittenIsToldAndNothingChanges) {
  test::LogCapture log;
  UpdateApp a;
  a.offer("1.2.3");
  const auto before = a.prefix.snapshot();
  // When the folder cannot be made unwritable here the test is skipped instead of passing
  // vacuously.
  nrv::test::UnwritableFolder unwritable(a.prefix.folder);
  if (!unwritable.applied()) {
    GTEST_SKIP() << "no way to make a folder unwritable here";
  }
  check_for_updates(*a.t.app, false);
  ASSERT_EQ(a.dialogs().size(), 1U);
  a.dialogs()[0].answer(true);
  ASSERT_EQ(a.dialogs().size(), 2U);
  EXPECT_EQ(a.dialogs()[1].dialog.message, "The update couldn't be installed. Try again later.");
  EXPECT_NE(log.lines().find("[norvessa_desktop_lib::updater][ERROR] update install: cannot "
                             "write the installed folder "),
            std::string::npos)
      << log.lines();
  EXPECT_TRUE(a.t.fake->restarted_programs.empty());
  // Refused before anything was downloaded.
  EXPECT_TRUE(a.feed.server.requests(UpdateFeed::kPackagePath).empty());
  EXPECT_EQ(a.prefix.snapshot(), before);
}

// A 300 ms deadline against a package dripped one byte every 20 ms makes the download overrun; a
// later accepted offer must still install, showing a failed install does not block the next one.
TEST(UpdateFlow, ADownloadPastItsDeadlineIsToldAndTheNextInstallMayRun) {
  test::LogCapture log;
  framework::UpdaterLimits limits;
  limits.download_deadline = std::chrono::milliseconds(300);
  UpdateApp a(limits);
  const auto package = a.offer("1.2.3");
  // Steady enough for any floor on the rate, and seconds in all.
  a.feed.server.set_fallback(UpdateFeed::kPackagePath,
                             nrv::test::Answer::text(200, package, "application/zstd")
                                 .drip(1, std::chrono::milliseconds(20)));
  const auto before = a.prefix.snapshot();
  check_for_updates(*a.t.app, false);
  ASSERT_EQ(a.dialogs().size(), 1U);
  a.dialogs()[0].answer(true);
  ASSERT_EQ(a.dialogs().size(), 2U);
  EXPECT_EQ(a.dialogs()[1].dialog.message, "The update couldn't be installed. Try again later.");
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::updater][ERROR] update install: the update package download "
            "took longer than 300 ms\n");
  EXPECT_TRUE(a.t.fake->restarted_programs.empty());
  EXPECT_EQ(a.prefix.snapshot(), before);

  // The install is over: once the package comes at once, accepting the offer again installs it.
  // That download runs under the default deadline, which no loaded test machine comes near.
  a.offer("1.2.3");
  // Replaces the check with one built on a fresh Updater that uses the plugin's settings but
  // default limits, so this download is not held to 300 ms.
  update_services(*a.t.app).check = [&a](const framework::App&) {
    framework::UpdaterConfig config;
    config.settings = a.t.app->state<framework::UpdaterPlugin>()->settings();
    config.current_version = framework::SemVer::parse("0.2.0").value();
    config.program = a.prefix.program;
    config.trusted_certificates = a.feed.certificate.certificate_pem;
    auto updater = std::make_shared<framework::Updater>(framework::Updater::build(config).value());
    // Both value calls require the check to succeed and to find an update; otherwise the test
    // fails with an exception.
    auto found = updater->check().value().value();
    OfferedUpdate offered;
    offered.version = found.version;
    // The lambda holds the updater by shared pointer, so it stays alive until the install runs.
    offered.download_and_install = [updater, found] {
      return updater->download_and_install(found);
    };
    return std::expected<std::optional<OfferedUpdate>, std::string>(std::move(offered));
  };
  check_for_updates(*a.t.app, false);
  // The third dialog is the new offer; the two from the failed attempt stay in the list.
  ASSERT_EQ(a.dialogs().size(), 3U);
  a.dialogs()[2].answer(true);
  a.t.fake->pump();
  EXPECT_EQ(a.t.fake->restarted_programs, std::vector<std::filesystem::path>{a.prefix.program});
  EXPECT_EQ(a.run_link(), "new-1.2.3 \n");
}

// With the feed server stopped the check fails: the dialog gives the connection message, and a
// warning, not an error, is logged.
TEST(UpdateFlow, AFeedThatCannotBeReachedIsAFailedCheck) {
  test::LogCapture log;
  UpdateApp a;
  a.feed.server.stop();
  check_for_updates(*a.t.app, true);
  ASSERT_EQ(a.dialogs().size(), 1U);
  EXPECT_EQ(a.dialogs()[0].dialog.message,
            "Couldn't check for updates. Check your connection and try again.");
  EXPECT_NE(log.lines().find("[norvessa_desktop_lib::updater][WARN] update check: "),
            std::string::npos)
      << log.lines();
}

}  // namespace
}  // namespace nrv::app
