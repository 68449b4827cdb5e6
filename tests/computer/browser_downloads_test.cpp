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

// Joins `times` copies of the text; used to build long names out of multi-byte characters.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// Reads the whole file into a string; a missing file gives an empty string.
std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a downloadWillBegin event. Its guid is what ties later progress events to this download.
Json began(const std::string& guid, const std::string& name) {
  return Json{{"method", "Browser.downloadWillBegin"},
              {"params",
               {{"guid", guid},
                {"url", "http://127.0.0.1/" + name},
                {"suggestedFilename", name},
                {"frameId", "F"}}}};
}

// Builds a downloadProgress event carrying a state and byte counts, without naming a file.
Json progress(const std::string& guid, const std::string& state, double received, double total) {
  return Json{
      {"method", "Browser.downloadProgress"},
      {"params",
       {{"guid", guid}, {"state", state}, {"receivedBytes", received}, {"totalBytes", total}}}};
}

// The same progress event at 3 of 3 bytes, plus the filePath where the browser saved the file.
Json progress_at(const std::string& guid, const std::string& state, const fs::path& file) {
  Json event = progress(guid, state, 3, 3);
  event["params"]["filePath"] = file.string();
  return event;
}

TEST(BrowserDownloads, OnlyThoseThatBeganAfterTheMarkAreTheStepsOwn) {
  BrowserDownloads downloads;
  downloads.on_event(began("a", "earlier.txt"));
  // The mark is taken after "a" began, so "a" is left out even though its progress arrives
  // afterwards.
  const std::uint64_t mark = downloads.mark();
  downloads.on_event(progress("a", "inProgress", 10, 20));
  downloads.on_event(began("b", "own.txt"));
  downloads.on_event(progress("b", "completed", 5, 5));
  // Progress for an unknown guid, an unrelated method and params that are not an object are all
  // ignored.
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
  // Only saved.txt exists in the folder, so the completed "gone.txt" case finds no file.
  std::ofstream(dir.path() / "saved.txt") << "saved\n";
  struct Case {
    std::vector<Json> events;
    std::string told;
  };
  // Sizes use decimal units: 12,500,000 bytes with a total of 0 reads "12.5 MB" with no total
  // given. 999 bytes stays in bytes, and a total of 5,000,000,000 reads "5.0 GB".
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
    // Each case starts a fresh tracker and mark and appends its report to the step's text "Done.".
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
  // A leading dot and any folder parts are dropped, and an empty name becomes "download". Names
  // are capped at 255 bytes: 300 n's plus ".txt" keeps 251 n's. With that name taken, " (1)" costs
  // 4 bytes, leaving 247. Each é is 2 bytes, so "ab" plus 124 of them plus ".pdf" is 254 bytes,
  // where a 125th would overrun. An overlong extension is cut to 253 bytes after "x.".
  const std::vector<Case> cases{
      {"report.csv", {}, "report.csv"},
      {"report.csv", {"report.csv"}, "report (1).csv"},
      {"report.csv", {"report.csv", "report (1).csv"}, "report (2).csv"},
      {"README", {"README"}, "README (1)"},
      {".profile", {}, "profile"},
      {"../../outside.txt", {}, "outside.txt"},
      {"", {}, "download"},
      // Longer than a file system takes: the name gives way before its extension, and a
      // character is never cut in two.
      {std::string(300, 'n') + ".txt", {}, std::string(251, 'n') + ".txt"},
      {std::string(300, 'n') + ".txt",
       {std::string(251, 'n') + ".txt"},
       std::string(247, 'n') + " (1).txt"},
      {"ab" + repeated("\u00e9", 150) + ".pdf", {}, "ab" + repeated("\u00e9", 124) + ".pdf"},
      {"x." + std::string(300, 'e'), {}, "x." + std::string(253, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    test::TempDir dir;
    const fs::path folder = dir.path();
    for (const std::string& name : c.there) {
      std::ofstream(folder / name) << "kept";
    }
    // The browser's file sits under its guid name. saved_under_name moves it and returns the new
    // path.
    const fs::path saved = folder / "5a1c8d4e-guid";
    std::ofstream(saved) << "new";
    const fs::path now = saved_under_name(saved, c.suggested);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(now, folder / c.saved_as);
    std::ifstream in(now);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    for (const std::string& name : c.there) {
      std::ifstream kept(folder / name);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
  }
}

// Where no name of the page's can be given, the finished download stays under the browser's own
// name and the answer names that file: never is a finished download removed.
TEST(BrowserDownloads, ADownloadNoNameCanBeGivenStaysUnderTheBrowsersName) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  std::ofstream(folder / "report.csv") << "kept";
  // With report.csv and report (1).csv to report (999).csv all taken, the test expects no name to
  // be given. The file keeps its guid name and nothing is overwritten.
  for (int copy = 1; copy < 1000; ++copy) {
    std::ofstream(folder / ("report (" + std::to_string(copy) + ").csv")) << "kept";
  }
  const fs::path saved = folder / "5a1c8d4e-guid";
  std::ofstream(saved) << "new";
  EXPECT_EQ(saved_under_name(saved, "report.csv"), saved);
  EXPECT_EQ(contents(saved), "new");
  EXPECT_EQ(contents(folder / "report (999).csv"), "kept");

  // The answer then names the guid file and its folder.
  BrowserDownloads downloads;
  const std::uint64_t mark = downloads.mark();
  downloads.on_event(began("5a1c8d4e-guid", "report.csv"));
  downloads.on_event(progress_at("5a1c8d4e-guid", "completed", saved));
  EngineOutcome outcome;
  outcome.text = "Done.";
  EXPECT_EQ(with_downloads(outcome, false, downloads.since(mark), folder).text,
            "Done. Downloaded \"5a1c8d4e-guid\" into the folder " + folder.string() + ".");
  EXPECT_EQ(contents(saved), "new");
}

// The browser's reports of one download, in the order they may come: the file is renamed once,
// as it finishes, and found where the browser saved it even when it names no file.
TEST(BrowserDownloads, AFinishedDownloadIsRenamedOnceWhereverTheBrowserSavedIt) {
  struct Case {
    std::string why;
    bool folder_known;
    bool path_told;
    int completed_events;
    std::string told;
  };
  const std::vector<Case> cases{
      {"one completed event", true, true, 1, "Downloaded \"notes.txt\""},
      {"a completed event repeated", true, true, 3, "Downloaded \"notes.txt\""},
      {"no file named, the folder known", true, false, 1, "Downloaded \"notes.txt\""},
      {"no file named, repeated", true, false, 2, "Downloaded \"notes.txt\""},
      {"no file named, no folder known", false, false, 1,
       "The download of \"notes.txt\" failed: nothing was saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir dir;
    // The folder passed to with_downloads is "elsewhere", so the file must be found from filePath
    // or from saving_into, never from that argument.
    const fs::path folder = dir.path() / "downloads";
    fs::create_directories(folder);
    std::ofstream(folder / "guid-1") << "new";
    BrowserDownloads downloads;
    if (c.folder_known) {
      downloads.saving_into(folder);
    }
    const std::uint64_t mark = downloads.mark();
    downloads.on_event(began("guid-1", "notes.txt"));
    downloads.on_event(progress("guid-1", "inProgress", 1, 3));
    // Repeated completed events must rename the file only once; after the first rename "guid-1" no
    // longer exists.
    for (int i = 0; i < c.completed_events; ++i) {
      downloads.on_event(c.path_told ? progress_at("guid-1", "completed", folder / "guid-1")
                                     : progress("guid-1", "completed", 3, 3));
    }
    EngineOutcome outcome;
    outcome.text = "Done.";
    const std::string text =
        with_downloads(outcome, false, downloads.since(mark), dir.path() / "elsewhere").text;
    EXPECT_NE(text.find(c.told), std::string::npos) << text;
    if (c.folder_known) {
      EXPECT_EQ(contents(folder / "notes.txt"), "new");
      EXPECT_FALSE(fs::exists(folder / "guid-1"));
      EXPECT_NE(text.find("into the folder " + folder.string() + "."), std::string::npos) << text;
    } else {
      // Nothing known of where it lies: the file is left as it is.
      EXPECT_EQ(contents(folder / "guid-1"), "new");
    }
  }
}

// What a page began while no step let it save files is named once, in the next answer, and
// never counted as a step's own file.
TEST(BrowserDownloads, ThoseBegunBetweenStepsAreNamedOnce) {
  BrowserDownloads downloads;
  downloads.on_event(began("a", "before.txt"));
  downloads.on_event(progress("a", "canceled", 0, 0));
  // "a" began before allowing(true), and "c" began after allowing(false).
  downloads.allowing(true);
  const std::uint64_t mark = downloads.mark();
  downloads.on_event(began("b", "own.txt"));
  downloads.allowing(false);
  downloads.on_event(began("c", "after.txt"));
  // since(mark) includes "c" but flags it as between_steps, while the step's own "b" is unflagged.
  const auto own = downloads.since(mark);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_FALSE(own[0].between_steps);
  EXPECT_TRUE(own[1].between_steps);

  struct Case {
    std::vector<std::string> names;
    std::string note;
  };
  const std::vector<Case> cases{
      {{"before.txt", "after.txt"},
       "While no step acted on it, a page began to download \"before.txt\", \"after.txt\": "
       "nothing was saved (a page saves files only while a step acts on it)."},
      {{}, ""},
  };
  // The loop runs twice. The first call reports "before.txt" and "after.txt" together with the
  // note, and the second reports nothing, so each is told only once.
  for (const Case& c : cases) {
    const auto untold = downloads.untold_between_steps();
    std::vector<std::string> names;
    for (const auto& download : untold) {
      names.push_back(download.suggested_name);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(between_steps_note(untold), c.note);
  }
}

}  // namespace
}  // namespace nrv
