// The downloads the browser reports, and how a step's answer tells them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser/browser_downloads.hpp"
#include "browser/page_step.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;

Json began(const std::string& guid, const std::string& name) {
  return Json{{"method", "Browser.downloadWillBegin"},
              {"params",
               {{"guid", guid},
                {"url", "http://127.0.0.1/" + name},
                {"suggestedFilename", name},
                {"frameId", "F"}}}};
}

Json progress(const std::string& guid, const std::string& state, double received, double total) {
  return Json{
      {"method", "Browser.downloadProgress"},
      {"params",
       {{"guid", guid}, {"state", state}, {"receivedBytes", received}, {"totalBytes", total}}}};
}

TEST(BrowserDownloads, OnlyThoseThatBeganAfterTheMarkAreTheStepsOwn) {
  BrowserDownloads downloads;
  downloads.on_event(began("a", "earlier.txt"));
  const std::uint64_t mark = downloads.mark();
  downloads.on_event(progress("a", "inProgress", 10, 20));
  downloads.on_event(began("b", "own.txt"));
  downloads.on_event(progress("b", "completed", 5, 5));
  downloads.on_event(progress("unknown", "completed", 5, 5));
  downloads.on_event(Json{{"method", "Target.targetCreated"}, {"params", Json::object()}});
  downloads.on_event(Json{{"method", "Browser.downloadWillBegin"}, {"params", "not an object"}});
  const std::vector<BrowserDownload> own = downloads.since(mark);
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(own[0].suggested_name, "own.txt");
  EXPECT_EQ(own[0].state, BrowserDownload::State::completed);
  EXPECT_EQ(own[0].received_bytes, 5);
}

TEST(BrowserDownloads, TheAnswerTellsHowEachDownloadEnded) {
  test::TempDir dir;
  std::ofstream(dir.path() / "saved.txt") << "saved\n";
  struct Case {
    std::vector<Json> events;
    std::string told;
  };
  const std::vector<Case> cases{
      {{began("g", "saved.txt"), progress("g", "completed", 6, 6)},
       "Done. Downloaded \"saved.txt\" into the folder " + dir.path().string() + "."},
      {{began("g", "big.bin"), progress("g", "inProgress", 12'500'000, 0)},
       "Done. \"big.bin\" is still downloading, 12.5 MB so far."},
      {{began("g", "big.bin"), progress("g", "inProgress", 999, 5'000'000'000)},
       "Done. \"big.bin\" is still downloading, 999 bytes so far of 5.0 GB."},
      {{began("g", "broken.bin"), progress("g", "canceled", 100, 5'000)},
       "Done. The download of \"broken.bin\" failed: nothing was saved."},
      // Reported as finished, yet no file is there.
      {{began("g", "gone.txt"), progress("g", "completed", 6, 6)},
       "Done. The download of \"gone.txt\" failed: nothing was saved."},
  };
  for (const auto& [events, told] : cases) {
    BrowserDownloads downloads;
    const std::uint64_t mark = downloads.mark();
    for (const auto& event : events) {
      downloads.on_event(event);
    }
    EngineOutcome outcome;
    outcome.text = "Done.";
    EXPECT_EQ(with_downloads(outcome, false, downloads.since(mark), dir.path()).text, told);
  }
}

}  // namespace
}  // namespace nrv

namespace nrv {
namespace {

// A finished download takes the page's name beside the files already there, never in place of
// one; a name that would hide the file or lead out of the folder is made plain.
TEST(BrowserDownloads, AFinishedDownloadTakesItsNameBesideTheFilesThere) {
  struct Case {
    std::string suggested;
    std::vector<std::string> there;
    std::string saved_as;
  };
  const std::vector<Case> cases{
      {"report.csv", {}, "report.csv"},
      {"report.csv", {"report.csv"}, "report (1).csv"},
      {"report.csv", {"report.csv", "report (1).csv"}, "report (2).csv"},
      {"README", {"README"}, "README (1)"},
      {".profile", {}, "profile"},
      {"../../outside.txt", {}, "outside.txt"},
      {"", {}, "download"},
      {std::string(300, 'n') + ".txt", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    test::TempDir dir;
    const fs::path folder = dir.path();
    for (const std::string& name : c.there) {
      std::ofstream(folder / name) << "kept";
    }
    const fs::path saved = folder / "5a1c8d4e-guid";
    std::ofstream(saved) << "new";
    const fs::path now = saved_under_name(saved, c.suggested);
    EXPECT_FALSE(fs::exists(saved));
    if (c.saved_as.empty()) {
      // Too long a name for the folder: nothing stays.
      EXPECT_EQ(now, saved);
      continue;
    }
    EXPECT_EQ(now, folder / c.saved_as);
    std::ifstream in(now);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    for (const std::string& name : c.there) {
      std::ifstream kept(folder / name);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
  }
}

}  // namespace
}  // namespace nrv
