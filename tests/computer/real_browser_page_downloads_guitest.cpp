// The private browser with the real Chromium and the pinned agent-browser helper: files a page
// makes and saves itself (the "Export" of web apps) land in the download folder under the names
// the page gave, beside the files already there.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// The files of a folder and what each holds.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) {
    files[item.path().filename().string()] = read_all(item.path());
  }
  return files;
}

TEST_F(RealBrowser, DownloadsAPageMakesItselfLandBesideTheFilesThere) {
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path folder = home_ / "Fetched";
  fs::create_directories(folder);
  // The person's own file of the name a page gives its export.
  std::ofstream(folder / "manifest.csv") << "the person's own\n";
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const fs::path& path : {folder, folder / "manifest.csv"}) {
      ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  }
  // A form whose answer is a file to save.
  test::FakeApiServer server;
  server.set_fallback("/export",
                      test::Answer::text(200, "posted", "text/csv")
                          .header("Content-Disposition", "attachment; filename=\"manifest.csv\""));
  // A function of the page's script: an inline handler would find the document's own "URL"
  // before the global one.
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Export</title><script>"
              "function save(name, text, url) {"
              "  const a = document.createElement('a');"
              "  a.href = url || URL.createObjectURL(new Blob([text]));"
              "  a.download = name; document.body.append(a); a.click();"
              "  URL.revokeObjectURL(a.href); a.remove(); }"
              "</script>"
              "<button onclick=\"save('manifest.csv', 'first')\">Export"
              "</button><button onclick=\"save('manifest.csv', 'second')\">"
              "Export again</button><button onclick=\"save('note.txt', '', "
              "'data:text/plain,noted')\">Save a note</button>"
              "<form method=post action=\"" +
                  server.url("/export") + "\"><button>Send the form</button></form>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}}).value("text", "");
  struct Case {
    std::string button, saved_as;
  };
  const std::vector<Case> cases{
      {"Export", "manifest (1).csv"},
      {"Export again", "manifest (2).csv"},
      {"Save a note", "note.txt"},
      {"Send the form", "manifest (3).csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    const std::string ref = ref_of(snapshot, "button", c.button);
    ASSERT_NE(ref, "") << snapshot;
    const Json clicked = act(Json{{"action", "click"}, {"target", ref}});
    EXPECT_EQ(clicked["isError"], false) << clicked.dump();
    // A download that began before the click's answer is named in it: under the name it was
    // saved as.
    const std::string text = clicked.value("text", "");
    if (text.find("Downloaded") != std::string::npos) {
      EXPECT_NE(
          text.find("Downloaded \"" + c.saved_as + "\" into the folder " + folder.native() + "."),
          std::string::npos)
          << text;
    }
    EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return files_in(folder).contains(c.saved_as); }))
        << c.saved_as;
  }
  EXPECT_EQ(files_in(folder), (std::map<std::string, std::string>{
                                  {"manifest.csv", "the person's own\n"},
                                  {"manifest (1).csv", "first"},
                                  {"manifest (2).csv", "second"},
                                  {"note.txt", "noted"},
                                  {"manifest (3).csv", "posted"},
                              }));
}

// The Downloads folder of the test's person (the XDG default), made and owned by them.
fs::path person_downloads(const fs::path& home) {
  const fs::path folder = home / "Downloads";
  fs::create_directories(folder);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    EXPECT_NE(nobody, nullptr);
    if (nobody != nullptr) {
      EXPECT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  }
  return folder;
}

// A click whose page makes two files, the second once a fetch of its own is answered: both are
// saved in the person's Downloads and named in the click's answer, which waits for the fetch.
TEST_F(RealBrowser, AClickWhosePageMakesTwoFilesSavesAndNamesBoth) {
  const fs::path folder = person_downloads(home_);
  test::FakeApiServer server;
  server.set_fallback("/data", test::Answer::text(200, "second", "text/plain")
                                   .header("Access-Control-Allow-Origin", "*")
                                   .hold());
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Two files</title><script>"
              "function save(name, text) {"
              "  const a = document.createElement('a');"
              "  a.href = URL.createObjectURL(new Blob([text]));"
              "  a.download = name; document.body.append(a); a.click(); a.remove(); }"
              "async function both() {"
              "  save('one.txt', 'first');"
              "  const answer = await fetch('" +
                  server.url("/data") +
                  "');"
                  "  save('two.txt', await answer.text()); }"
                  "</script><button onclick=\"both()\">Export both</button>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}}).value("text", "");
  const std::string ref = ref_of(snapshot, "button", "Export both");
  ASSERT_NE(ref, "") << snapshot;
  auto clicked = std::async(std::launch::async, [&] {
    return act(Json{{"action", "click"}, {"target", ref}});
  });
  // The page's fetch is answered only once it is seen waiting and the first file is saved: the
  // second file begins after the first one has finished.
  EXPECT_TRUE(server.wait_for_requests("/data", 1, kStepLimit));
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return files_in(folder).contains("one.txt"); }));
  server.release("/data");
  const Json answer = clicked.get();
  EXPECT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_NE(
      answer.value("text", "")
          .find("Downloaded \"one.txt\", \"two.txt\" into the folder " + folder.native() + "."),
      std::string::npos)
      << answer.dump();
  EXPECT_EQ(files_in(folder),
            (std::map<std::string, std::string>{{"one.txt", "first"}, {"two.txt", "second"}}));
}

// A file a page makes while no step acts on it is not saved, and the next answer says so.
TEST_F(RealBrowser, AFileAPageMakesBetweenStepsIsNotSavedAndTheNextAnswerSaysSo) {
  const fs::path folder = person_downloads(home_);
  test::FakeApiServer server;
  const auto answer_with = [](const std::string& text) {
    return test::Answer::text(200, text, "text/plain").header("Access-Control-Allow-Origin", "*");
  };
  server.set_fallback("/go", answer_with("no"));
  server.set_fallback("/made", answer_with("ok"));
  // Asks the server again and again whether to make its file; makes it once, then tells.
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Later</title><script>"
              "let made = false;"
              "async function ask() {"
              "  const go = await (await fetch('" +
                  server.url("/go") +
                  "')).text();"
                  "  if (go === 'yes' && !made) {"
                  "    made = true; const a = document.createElement('a');"
                  "    a.href = URL.createObjectURL(new Blob(['late']));"
                  "    a.download = 'late.txt'; document.body.append(a); a.click(); a.remove();"
                  "    await fetch('" +
                  server.url("/made") +
                  "'); }"
                  "  setTimeout(ask, 50); }"
                  "ask();</script><p>Waiting</p>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  server.set_fallback("/go", answer_with("yes"));
  ASSERT_TRUE(server.wait_for_requests("/made", 1, kStepLimit));
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_NE(read.value("text", "")
                .find("While no step acted on it, a page began to download "
                      "\"late.txt\": nothing was saved"),
            std::string::npos)
      << read.dump();
  // Named once.
  const Json again = page_step(Json{{"op", "read"}});
  EXPECT_EQ(again.value("text", "").find("late.txt"), std::string::npos) << again.dump();
  EXPECT_TRUE(files_in(folder).empty());
}

}  // namespace
}  // namespace nrv
