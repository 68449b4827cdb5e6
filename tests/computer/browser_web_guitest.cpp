// The private browser across the program's ends and starts, with the real Chromium and the pinned
// agent-browser helper, through the fixture of real_browser_fixture.hpp.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "nrv/computer/tab_in_front.hpp"
#include "nrv/computer/web_pages_only.hpp"
#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// A program that ends, by the application's Quit or by a kill that leaves it no time to clean
// up, leaves nothing that stands in the next one's way: its first step works at once.
TEST_F(RealBrowser, EachStartAfterAQuitOrAKillHasAWorkingBrowserAtOnce) {
  const std::string site =
      serve({{"index.html", "<!doctype html><title>Harbour</title><h1>Quay</h1>"}});
  struct End {
    const char* name;
    bool kill;
  };
  constexpr int kRounds = 5;
  for (const End end : {End{"Quit", false}, End{"kill -9", true}}) {
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(std::string(end.name) + ", start " + std::to_string(round));
      const Json went = act(Json{{"action", "navigate"},
                                 {"url", site + "/index.html?start=" + std::to_string(round)}});
      ASSERT_EQ(went["isError"], false) << went.dump() << "\n" << read_all(program_output_);
      // The step's own helper has ended: what runs is the one background process, a left one
      // having been ended before it.
      EXPECT_LE(browser_helpers().size(), 1u);
      if (end.kill) {
        ASSERT_EQ(kill(program_->pid(), SIGKILL), 0);
        EXPECT_TRUE(program_->wait_status(kStepLimit).has_value());
        program_.reset();
      } else {
        quit_program();
        // Nothing of the helper outlives the program.
        EXPECT_TRUE(test::wait_until(kStartLimit, [&] { return browser_helpers().empty(); }));
      }
    }
  }
  // And the start after the last kill.
  const Json went = act(Json{{"action", "navigate"}, {"url", site + "/index.html"}});
  ASSERT_EQ(went["isError"], false) << went.dump();
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_NE(read.value("text", "").find("Quay"), std::string::npos) << read.dump();
}

// A socket's path has at most 107 bytes. Without a private runtime folder, with the temporary
// folder's name taken by another user and a long home, every folder the helper could be given
// would make it longer: the browser works all the same.
TEST_F(RealBrowser, WithoutAPrivateRuntimeFolderAndWithALongHomeTheBrowserWorks) {
  if (!as_other_user_ || getpwnam("www-data") == nullptr) {
    GTEST_SKIP() << "running the program and another user as other users needs root";
  }
  // getpwnam answers in one buffer that its next call overwrites.
  const uid_t user = getpwnam("nobody")->pw_uid;
  const gid_t user_group = getpwnam("nobody")->pw_gid;
  const uid_t other = getpwnam("www-data")->pw_uid;
  const fs::path long_home = home_ / "a-home-folder-whose-path-is-longer-than-most-are";
  const fs::path open_runtime = home_ / "open-runtime";
  for (const fs::path& folder :
       {long_home, long_home / ".local" / "state", long_home / ".local" / "share",
        long_home / ".config", long_home / ".cache", open_runtime}) {
    fs::create_directories(folder);
  }
  for (const auto& item : fs::recursive_directory_iterator(long_home)) {
    ASSERT_EQ(chown(item.path().c_str(), user, user_group), 0);
  }
  ASSERT_EQ(chown(long_home.c_str(), user, user_group), 0);
  // A runtime folder that is not the user's own.
  ASSERT_EQ(chmod(open_runtime.c_str(), 0755), 0);
  std::string temporary;
  for (const auto& [name, value] : environment_) {
    if (name == "TMPDIR") {
      temporary = value;
    }
  }
  ASSERT_FALSE(temporary.empty());
  const fs::path taken = fs::path(temporary) / ("ai.norvessa.desktop-" + std::to_string(user));
  fs::create_directory(taken);
  ASSERT_EQ(chown(taken.c_str(), other, getpwnam("www-data")->pw_gid), 0);
  std::erase_if(environment_, [](const auto& variable) {
    return variable.first == "HOME" || variable.first.starts_with("XDG_");
  });
  environment_.emplace_back("HOME", long_home.native());
  environment_.emplace_back("XDG_RUNTIME_DIR", open_runtime.native());
  environment_.emplace_back("XDG_STATE_HOME", (long_home / ".local" / "state").native());
  environment_.emplace_back("XDG_DATA_HOME", (long_home / ".local" / "share").native());
  environment_.emplace_back("XDG_CONFIG_HOME", (long_home / ".config").native());
  environment_.emplace_back("XDG_CACHE_HOME", (long_home / ".cache").native());
  ASSERT_GT((long_home / ".local" / "state" / "ai.norvessa.desktop" / "agent-browser" /
             "namespaces" / "norvessa" / "run" / "norvessa.sock")
                .native()
                .size(),
            107u);

  const std::string site =
      serve({{"index.html", "<!doctype html><title>Long</title><h1>Far from home</h1>"}});
  const Json went = act(Json{{"action", "navigate"}, {"url", site + "/index.html"}});
  ASSERT_EQ(went["isError"], false) << went.dump() << "\n" << read_all(program_output_);
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_NE(read.value("text", "").find("Far from home"), std::string::npos) << read.dump();
  // Nothing of the helper went into the other user's folder.
  EXPECT_TRUE(fs::is_empty(taken));
}

// The label of the first tab of the tab list whose address begins so, as the list reads it.
std::string tab_at(const Json& tabs, const std::string& address_start) {
  std::smatch match;
  const std::string text = tabs.value("text", "");
  const std::regex line("\\[(t[0-9]+)\\][^\n]*" + address_start);
  return std::regex_search(text, match, line) ? match[1].str() : "";
}

// DevTools commands the program sends a page together are each answered truly: one the page
// refuses fails alone, and those sent after the page closed fail rather than take another's answer.
TEST_F(RealBrowser, CommandsSentTogetherToAPageAreEachAnsweredTruly) {
  const std::string site =
      serve({{"index.html", "<!doctype html><title>Pier</title><h1>Pier</h1>"}});
  // The helper's tab, its page loaded, and a tab beside it that keeps the browser open when that
  // page closes.
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  const Json opened = ask_program(Json{{"personOpens", "about:blank"}});
  ASSERT_FALSE(opened.contains("error")) << opened.dump();
  const auto evaluate = [](const std::string& expression) {
    return Json::array(
        {"Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}}});
  };
  const auto together = [&](const Json& calls, const std::string& target) {
    return ask_program(Json{{"devtools", Json{{"target", target}, {"calls", calls}}}});
  };
  const Json answered = together(
      Json::array({evaluate("6 * 7"), Json::array({"DOM.resolveNode", Json{{"nodeId", 987654321}}}),
                   evaluate("'second'"), Json::array({"Page.close", Json::object()}),
                   evaluate("'after the close'")}),
      "");
  ASSERT_TRUE(answered.contains("answers")) << answered.dump();
  const Json& answers = answered["answers"];
  ASSERT_EQ(answers.size(), 5u) << answered.dump();
  const auto value_of = [](const Json& answer) {
    return answer.value(Json::json_pointer("/result/result/value"), Json());
  };
  EXPECT_EQ(value_of(answers[0]), 42) << answered.dump();
  EXPECT_TRUE(answers[1].contains("error")) << answered.dump();
  EXPECT_EQ(value_of(answers[2]), "second") << answered.dump();
  EXPECT_TRUE(answers[4].contains("error")) << answered.dump();
  // The page is gone: each command sent it now fails.
  const Json later =
      together(Json::array({evaluate("1"), evaluate("2")}), answered.value("target", "none"));
  ASSERT_TRUE(later.contains("answers")) << later.dump();
  ASSERT_EQ(later["answers"].size(), 2u) << later.dump();
  for (const Json& answer : later["answers"]) {
    EXPECT_TRUE(answer.contains("error")) << later.dump();
  }
}

// A tab that shows a file of this computer or one of the browser's own pages is the person's,
// whether they opened it or the assistant's step led there: nothing of it is read and nothing is
// done on it, while the steps that leave it stay allowed.
TEST_F(RealBrowser, PagesThatAreNotOnTheWebAreNeitherReadNorActedOn) {
  const fs::path notes = home_ / "secret-notes.txt";
  std::ofstream(notes) << "Moonrise cipher 7731\n";
  if (as_other_user_) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(chown(notes.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string site =
      serve({{"index.html", "<!doctype html><title>Deck</title><h1>Deck</h1>"},
             {"two.html", "<!doctype html><title>Bridge</title><h1>Bridge</h1>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  // Going back to a web page stays allowed.
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/two.html"}})["isError"], false);
  const Json back = act(Json{{"action", "back"}});
  EXPECT_EQ(back["isError"], false) << back.dump() << "\n" << read_all(program_output_);
  EXPECT_NE(page_step(Json{{"op", "read"}}).value("text", "").find("Deck"), std::string::npos);

  const Json opened = ask_program(Json{{"personOpens", "file://" + notes.native()}});
  ASSERT_FALSE(opened.contains("error")) << opened.dump();
  const std::string refused(kTabNotOnTheWeb);
  const std::vector<Json> refused_steps = {
      Json{{"op", "read"}},
      Json{{"op", "read"}, {"view", "screenshot"}},
      Json{{"op", "act"}, {"action", "scroll"}},
      Json{{"op", "act"}, {"action", "reload"}},
      Json{{"op", "act"}, {"action", "click"}, {"target", "Moonrise"}},
      Json{{"op", "act"}, {"action", "press"}, {"text", "Control+a"}},
  };
  for (const Json& arguments : refused_steps) {
    const Json answer = page_step(arguments);
    EXPECT_EQ(answer["isError"], true) << arguments.dump() << " " << answer.dump();
    EXPECT_EQ(answer.value("text", ""), refused) << arguments.dump();
  }
  // The tab list names the tabs; a switch to the person's file says no more than that.
  const Json tabs = page_step(Json{{"op", "read"}, {"view", "tabs"}});
  EXPECT_EQ(tabs["isError"], false) << tabs.dump();
  const std::string file_tab = tab_at(tabs, "file://");
  const std::string web_tab = tab_at(tabs, site);
  ASSERT_FALSE(file_tab.empty()) << tabs.dump();
  ASSERT_FALSE(web_tab.empty()) << tabs.dump();
  const Json to_web = act(Json{{"action", "tab_switch"}, {"tab", web_tab}});
  EXPECT_EQ(to_web["isError"], false) << to_web.dump();
  EXPECT_NE(page_step(Json{{"op", "read"}}).value("text", "").find("Deck"), std::string::npos);
  const Json to_file = act(Json{{"action", "tab_switch"}, {"tab", file_tab}});
  EXPECT_EQ(to_file["isError"], false) << to_file.dump();
  EXPECT_EQ(to_file.value("text", ""), fmt::format(fmt::runtime(kSwitchedOffTheWeb), file_tab));
  EXPECT_EQ(page_step(Json{{"op", "read"}}).value("text", ""), refused);

  // Leaving it is allowed; going back into it is not.
  const Json left = act(Json{{"action", "navigate"}, {"url", site + "/two.html"}});
  EXPECT_EQ(left["isError"], false) << left.dump();
  const Json back_in = act(Json{{"action", "back"}});
  EXPECT_EQ(back_in["isError"], true) << back_in.dump();
  EXPECT_EQ(back_in.value("text", ""), fmt::format(fmt::runtime(kHistoryNotOnTheWeb), "back"));
  const Json still = page_step(Json{{"op", "read"}});
  EXPECT_NE(still.value("text", "").find("Bridge"), std::string::npos) << still.dump();
  for (const Json& answer : {back, to_web, to_file, left, back_in, still, tabs}) {
    EXPECT_EQ(answer.dump().find("Moonrise"), std::string::npos) << answer.dump();
  }
}

// A click that opens a new tab says that it did, and an address whose name no site answers to
// says that nothing happened.
TEST_F(RealBrowser, AnswersSayWhatAClickOpenedAndThatAnUnknownNameOpenedNothing) {
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Charts</title>"
              "<button onclick=\"window.open('two.html')\">Open the chart</button>"},
             {"two.html", "<!doctype html><title>Chart</title><h1>Chart</h1>"}});
  ASSERT_EQ(act(Json{{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}}).value("text", "");
  const std::string button = ref_of(snapshot, "button", "Open the chart");
  ASSERT_FALSE(button.empty()) << snapshot;
  const Json clicked = act(Json{{"action", "click"}, {"target", button}});
  EXPECT_EQ(clicked["isError"], false) << clicked.dump();
  EXPECT_NE(clicked.value("text", "").find("It opened a new tab"), std::string::npos)
      << clicked.dump();
  // The helper's click was answered as a click is, not given up on after the helper's own time
  // (which the answer would then start with).
  EXPECT_FALSE(clicked.value("text", "").starts_with(kBrowserStepCompleted)) << clicked.dump();

  const Json unknown = act(Json{{"action", "navigate"}, {"url", "http://no-such-host.invalid/"}});
  EXPECT_EQ(unknown["isError"], true) << unknown.dump();
  EXPECT_EQ(unknown.value("text", ""),
            "The browser step failed: no site answers to that address's name (the name isn't "
            "known), so nothing happened. Check the address.");
}

// The person opens a new tab with the browser's own keys, as they would to look something up: the
// tab list says which tab is truly in front, and a step on the tab behind it says so instead of
// acting where the person cannot see; switching to that tab brings it to the front again.
TEST_F(RealBrowser, ThroughTheRelayStepsFollowTheTabThePersonBroughtToTheFront) {
  test::FakeApiServer server;
  // The page records each click and whether it showed then.
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Helm</title>"
              "<button onclick=\"fetch('tapped?' + document.visibilityState)\">Log the tap</button>"
              "<script>document.addEventListener('visibilitychange', "
              "() => fetch('seen?' + document.visibilityState))</script>"}});
  const auto served = [&](const std::string& request) {
    return read_all(dir_ / "site.txt").find("GET /" + request) != std::string::npos;
  };
  test::Program relay = start_relay(server);
  const Json opened =
      relay_step(server, Json{{"op", "act"}, {"action", "navigate"}, {"url", site + "/"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const auto text_of = [](const Json& posted) {
    return posted.value("result", Json::object()).value("text", std::string());
  };
  const std::string before = text_of(relay_step(server, Json{{"op", "read"}, {"view", "tabs"}}));
  const std::string own = tab_at(Json{{"text", before}}, site);
  ASSERT_FALSE(own.empty()) << before;
  EXPECT_TRUE(before.starts_with("→ [" + own + "]")) << before;

  // Control+T in the browser's window, through the X test extension as a keyboard sends it.
  auto keys = launch({"xdotool", "search", "--sync", "--onlyvisible", "--class", "chromium",
                      "windowfocus", "--sync", "%1", "key", "ctrl+t"});
  keys.output = dir_ / "keys.txt";
  test::Program person(std::move(keys));
  const auto keyed = person.wait_status(kStepLimit);
  ASSERT_TRUE(keyed && *keyed == 0) << read_all(dir_ / "keys.txt");
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] { return served("seen?hidden"); }))
      << read_all(dir_ / "site.txt");

  // The list marks the person's tab as the one in front, not the assistant's.
  const std::string tabs = text_of(relay_step(server, Json{{"op", "read"}, {"view", "tabs"}}));
  EXPECT_EQ(tabs.find("→ [" + own + "]"), std::string::npos) << tabs;
  EXPECT_NE(tabs.find("→ " + std::string(kUnlistedTabLine)), std::string::npos) << tabs;

  // Steps on the tab behind it say so, and nothing reaches its page.
  const std::string behind = fmt::format(fmt::runtime(kTabBehind), kUnlistedTabInFront, own, own);
  const Json click = Json{{"op", "act"}, {"action", "click"}, {"target", "Log the tap"}};
  const std::vector<Json> steps = {click, Json{{"op", "read"}},
                                   Json{{"op", "act"}, {"action", "scroll"}}};
  for (const Json& arguments : steps) {
    const Json answer = relay_step(server, arguments);
    EXPECT_EQ(answer["ok"], false) << arguments.dump() << " " << answer.dump();
    EXPECT_EQ(answer.value("error", ""), behind) << arguments.dump() << " " << answer.dump();
  }
  EXPECT_FALSE(served("tapped")) << read_all(dir_ / "site.txt");

  // Switching to it brings it to the front, where the click lands.
  const Json switched =
      relay_step(server, Json{{"op", "act"}, {"action", "tab_switch"}, {"tab", own}});
  EXPECT_EQ(switched["ok"], true) << switched.dump();
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] { return served("seen?visible"); }))
      << read_all(dir_ / "site.txt");
  const std::string again = text_of(relay_step(server, Json{{"op", "read"}, {"view", "tabs"}}));
  EXPECT_NE(again.find("→ [" + own + "]"), std::string::npos) << again;
  const Json landed = relay_step(server, click);
  EXPECT_EQ(landed["ok"], true) << landed.dump();
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return served("tapped?visible"); }))
      << read_all(dir_ / "site.txt");
  EXPECT_FALSE(served("tapped?hidden")) << read_all(dir_ / "site.txt");
  end_relay(server, relay);
}

// A click on a link that the browser never opens from a web page (a file, one of its own pages,
// a page written into the address) says that nothing opened, and the page stays.
TEST_F(RealBrowser, ThroughTheRelayALinkTheBrowserRefusesSaysNothingOpened) {
  test::FakeApiServer server;
  const std::vector<std::pair<std::string, std::string>> links{
      {"Local file", "file:///etc/passwd"},
      {"Browser settings", "chrome://settings/"},
      {"Page source", "view-source:" + server.url("/links.html")},
      {"Written page", "data:text/html,<p>Made up</p>"},
  };
  std::string page = "<!doctype html><title>Links</title><h1>Links</h1>";
  for (const auto& [name, href] : links) {
    page += "<p><a href=\"" + href + "\">" + name + "</a></p>";
  }
  server.set_fallback("/links.html", test::Answer::html(200, page));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/links.html")}})["ok"],
            true);
  for (const auto& [name, href] : links) {
    SCOPED_TRACE(name);
    const std::string snapshot =
        relay_step(server, Json{{"op", "read"}}).value("result", Json::object()).value("text", "");
    const std::string link = ref_of(snapshot, "link", name);
    ASSERT_NE(link, "") << snapshot;
    const Json posted =
        relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", link}});
    EXPECT_EQ(posted.value("ok", false), true) << posted.dump();
    EXPECT_EQ(posted.value("result", Json::object()).value("text", ""),
              "The click landed on a link to " + href +
                  ", which the browser never opens from a web page (a file on this computer, "
                  "one of the browser's own pages or a page written into the address), so "
                  "nothing opened.")
        << posted.dump();
  }
  const std::string after =
      relay_step(server, Json{{"op", "read"}}).value("result", Json::object()).value("text", "");
  EXPECT_NE(after.find("heading \"Links\""), std::string::npos) << after;

  end_relay(server, relay);
}

// A page's request to print, from the page, from a frame of another site or from a frame the
// page has just made, shows no print preview (which would hold every later step): the click
// says that the page asked to print and nothing was printed, and the next step answers.
TEST_F(RealBrowser, ThroughTheRelayAPagesRequestToPrintPrintsNothingAndSaysSo) {
  test::FakeApiServer server;
  const std::string receipt = on_localhost(server.url("/receipt.html"));
  server.set_fallback(
      "/tickets.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Tickets</title><h1>Tickets</h1>"
          "<button onclick=\"window.print()\">Print the ticket</button>"
          "<button onclick=\"const f = document.createElement('iframe');"
          "document.body.append(f); f.contentWindow.print()\">Print the boarding pass"
          "</button><iframe width=600 height=200 src=\"" +
              receipt + "\"></iframe>"));
  server.set_fallback("/receipt.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Receipt</title>"
                                         "<button onclick=\"print()\">Print the receipt</button>"));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/tickets.html")}})["ok"],
            true);
  std::string snapshot;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    snapshot = relay_step(server, Json{{"op", "read"}})
                   .value("result", Json::object())
                   .value("text", std::string());
    return snapshot.find("Print the receipt") != std::string::npos;
  })) << snapshot;

  const std::string said =
      " The page asked to print; nothing was printed (the private browser never prints for the "
      "assistant).";
  for (const std::string name :
       {"Print the ticket", "Print the receipt", "Print the boarding pass"}) {
    SCOPED_TRACE(name);
    const std::string button = ref_of(snapshot, "button", name);
    ASSERT_NE(button, "") << snapshot;
    const Json clicked =
        relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", button}});
    EXPECT_EQ(clicked.value("ok", false), true) << clicked.dump();
    EXPECT_TRUE(clicked.value("result", Json::object()).value("text", "").ends_with(said))
        << clicked.dump();
    // No preview holds the page: the next step reads it.
    const Json read = relay_step(server, Json{{"op", "read"}});
    EXPECT_EQ(read.value("ok", false), true) << read.dump();
    snapshot = read.value("result", Json::object()).value("text", "");
    EXPECT_NE(snapshot.find("heading \"Tickets\""), std::string::npos) << read.dump();
  }

  end_relay(server, relay);
}

}  // namespace
}  // namespace nrv
