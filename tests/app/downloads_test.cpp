/*
 * Tests how on_download turns requested and finished download events into reveals, registry
 * entries and warnings. The helpers build the two event kinds and play them through on_download
 * with the fixture's own registry. The last test goes through the main window's download hook and
 * the app's registry instead. A requested event records url → destination. A finished event
 * reveals its own path, or else takes and removes the recorded destination. Failures and reveals
 * that the fake refuses are only logged.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "shell_app.hpp"
#include "windows/downloads.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {
namespace {

using framework::DownloadEvent;

class Downloads : public test::ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // Kept so the last test can open the main window at the Shell's app URL.
    shell = manage_shell();
  }

  // Only kind, url and destination are set; every other field keeps its default.
  static DownloadEvent requested(const std::string& url, const std::filesystem::path& to) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = url;
    event.destination = to;
    return event;
  }
  // A nullopt path means the event carries no final file, so on_download must fall back on the
  // registry. success defaults to true, so only failures pass it.
  static DownloadEvent finished(const std::string& url, std::optional<std::filesystem::path> path,
                                bool success = true) {
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = url;
    event.path = std::move(path);
    event.success = success;
    return event;
  }
  // Every test expects true here, whether the event succeeds, fails or has no known path.
  bool play(DownloadEvent event) { return on_download(*app, event, registry); }
  std::map<std::string, std::filesystem::path> entries() { return registry.entries.copy(); }

  std::shared_ptr<Shell> shell;
  // Separate from the app-wide downloads() registry, which only the last test uses.
  DownloadRegistry registry;
  const std::string url = "https://app.example.com/files/report.pdf";
};

// The finished path, "report (1).pdf", wins over the requested one. Because the registry was not
// needed, its entry stays.
TEST_F(Downloads, AFinishedDownloadWithItsPathIsRevealedAndTheEntryStays) {
  test::LogCapture log;
  EXPECT_TRUE(play(requested(url, "/home/me/Downloads/report.pdf")));
  EXPECT_EQ(entries(),
            (std::map<std::string, std::filesystem::path>{{url, "/home/me/Downloads/report.pdf"}}));
  EXPECT_TRUE(play(finished(url, "/home/me/Downloads/report (1).pdf")));
  EXPECT_EQ(fake->revealed,
            (std::vector<std::filesystem::path>{"/home/me/Downloads/report (1).pdf"}));
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(log.lines(), "");
}

TEST_F(Downloads, AFinishedDownloadWithoutPathUsesAndRemovesTheRequestedOne) {
  test::LogCapture log;
  EXPECT_TRUE(play(requested(url, "/home/me/Downloads/report.pdf")));
  EXPECT_TRUE(play(finished(url, std::nullopt)));
  EXPECT_EQ(fake->revealed, (std::vector<std::filesystem::path>{"/home/me/Downloads/report.pdf"}));
  EXPECT_TRUE(entries().empty());
  // With no path known at all: nothing revealed, nothing logged.
  EXPECT_TRUE(play(finished(url, std::nullopt)));
  // There is no entry and no path, so the count stays at the one earlier reveal.
  EXPECT_EQ(fake->revealed.size(), 1u);
  EXPECT_EQ(log.lines(), "");
}

// The second request overwrites the first destination for the same url. The first finish reveals
// and removes "/d/report (1).pdf", and the second finds nothing.
TEST_F(Downloads, TwoRequestsOfOneUrlKeepTheNewerDestinationForOneFinish) {
  EXPECT_TRUE(play(requested(url, "/d/report.pdf")));
  EXPECT_TRUE(play(requested(url, "/d/report (1).pdf")));
  EXPECT_TRUE(play(finished(url, std::nullopt)));
  EXPECT_TRUE(play(finished(url, std::nullopt)));
  EXPECT_EQ(fake->revealed, (std::vector<std::filesystem::path>{"/d/report (1).pdf"}));
  EXPECT_TRUE(entries().empty());
}

// Expects three warnings: a failure without a path (whose entry is still removed), a failure with
// a path, and a success whose reveal the fake refuses. The fake's error text follows "download
// saved but not revealed: ".
TEST_F(Downloads, FailuresAreLoggedAndNothingIsRevealed) {
  test::LogCapture log;
  EXPECT_TRUE(play(requested(url, "/d/report.pdf")));
  EXPECT_TRUE(play(finished(url, std::nullopt, false)));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(play(finished(url, "/d/report.pdf", false)));
  EXPECT_TRUE(fake->revealed.empty());
  fake->failing_open = "/d/gone.pdf: No such file or directory";
  EXPECT_TRUE(play(finished(url, "/d/gone.pdf")));
  EXPECT_EQ(log.lines(),
            "[norvessa_desktop_lib::windows][WARN] download failed: " + url + "\n" +
                "[norvessa_desktop_lib::windows][WARN] download failed: " + url + "\n" +
                "[norvessa_desktop_lib::windows][WARN] download saved but not revealed: "
                "/d/gone.pdf: No such file or directory\n");
}

// The entry lands in the app-wide registry, so the test uses a URL of its own to stay clear of
// other tests.
TEST_F(Downloads, TheShellsWindowsLetEveryDownloadGoWhereTheWebViewPutsIt) {
  ASSERT_TRUE(create_main_window(*app, shell->app_url).has_value());
  auto* main = fake->window("main");
  const std::string own = "https://app.example.com/files/only-this-test.bin";
  DownloadEvent event = requested(own, "/d/only-this-test.bin");
  EXPECT_TRUE(main->play_download(event));
  // play_download takes the event by reference and must leave its destination as the web view
  // chose it.
  EXPECT_EQ(event.destination, "/d/only-this-test.bin");
  DownloadEvent done = finished(own, std::nullopt);
  EXPECT_TRUE(main->play_download(done));
  EXPECT_EQ(fake->revealed, (std::vector<std::filesystem::path>{"/d/only-this-test.bin"}));
  EXPECT_FALSE(downloads().entries.copy().contains(own));
}

}  // namespace
}  // namespace nrv::app
