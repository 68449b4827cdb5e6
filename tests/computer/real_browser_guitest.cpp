// The private browser with the real Chromium and the pinned agent-browser helper, through the
// fixture of real_browser_fixture.hpp.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/other_user_folder.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace real_browser;

TEST_F(RealBrowser, StartedOnceReusedEndedWithTheProgramAndStartedAnewWhenKilled) {
  // The first step starts the browser with the per-user profile and its DevTools pipe.
  const Json first = step();
  ASSERT_FALSE(first.contains("error")) << first.dump();
  ASSERT_TRUE(first.contains("url")) << first.dump();
  const auto port = first["port"].get<int>();
  const auto id = first["id"].get<std::string>();
  auto running = browsers();
  ASSERT_EQ(running.size(), 1u);
  const pid_t browser = running[0];
  EXPECT_EQ(arguments_of(browser),
            (std::vector<std::string>{std::string(kChromium),
                                      "--user-data-dir=" + (data_dir() / "chrome-profile").native(),
                                      "--remote-debugging-pipe", "--password-store=basic",
                                      "--no-first-run", "--no-default-browser-check"}));
  struct stat folder {};
  ASSERT_EQ(stat(data_dir().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(read_all(data_dir() / "agent-browser.json"), "{}\n");
  EXPECT_FALSE(fs::exists(data_dir() / "chrome-direct.json"));

  // The next step of the same program finds the same browser: no second one.
  const Json second = step();
  ASSERT_FALSE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["port"], port);
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(browsers(), std::vector<pid_t>{browser});

  // A browser ended from outside is started anew by the next step.
  ASSERT_EQ(kill(-browser, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until(kStartLimit, [&] { return browsers().empty(); }));
  const Json third = step();
  ASSERT_FALSE(third.contains("error")) << third.dump();
  EXPECT_NE(third["id"], id);
  running = browsers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], browser);

  // The browser ends with the program; the profile stays, and the next program starts its own.
  quit_program();
  EXPECT_TRUE(test::wait_until(kStartLimit, [&] { return browsers().empty(); }));
  EXPECT_TRUE(fs::is_directory(data_dir() / "chrome-profile"));
  const Json fourth = step();
  ASSERT_FALSE(fourth.contains("error")) << fourth.dump();
  EXPECT_NE(fourth["id"], third["id"]);
  EXPECT_EQ(browsers().size(), 1u);
}

// No port of the browser, its helper or the program gives another local user anything: the
// browser speaks over its pipe alone, the program's endpoint answers only requests with its key,
// which lies in no process's arguments, and the helper's viewer server never listens. So while
// the browser runs, after the person's stop and after the program quits.
TEST_F(RealBrowser, AnotherUserFindsNothingToReadOrDriveOnAnyPortOfOurs) {
  if (!as_other_user_ || getpwnam("www-data") == nullptr) {
    GTEST_SKIP() << "needs root to run the program as nobody and the other user as www-data";
  }
  const std::string site = serve({{"secret.html",
                                   "<title>Secret page</title><input type=password "
                                   "value=RealPass-8888>"}});
  const Json started = step();
  ASSERT_FALSE(started.contains("error")) << started.dump();
  const std::string id = started["id"].get<std::string>();
  ASSERT_EQ(page_step(Json{{"op", "act"}, {"action", "navigate"}, {"url", site + "/secret.html"}})
                .value("isError", true),
            false);
  ASSERT_FALSE(browser_helpers().empty());

  // The key the helper was given: in its background process's environment, which only this
  // user reads, and in nobody's arguments.
  std::string key;
  for (pid_t helper : browser_helpers()) {
    const std::string environ = read_all("/proc/" + std::to_string(helper) + "/environ");
    const std::string name = "AGENT_BROWSER_CDP_HEADERS=";
    const auto at = environ.find(name);
    if (at != std::string::npos) {
      auto headers =
          read_json(environ.substr(at + name.size(), environ.find('\0', at) - at - name.size()));
      ASSERT_TRUE(headers.has_value());
      key = (*headers)[std::string(kBrowserKeyHeader)].get<std::string>();
    }
  }
  ASSERT_EQ(key.size(), 64u) << "256 random bits in hexadecimal";

  const auto ours = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : processes_of(marker_, home_)) {
      if (!site_ || pid != site_->pid()) {
        found.push_back(pid);
      }
    }
    return found;
  };
  const auto nothing_for_others = [&](const char* moment) {
    SCOPED_TRACE(moment);
    for (pid_t pid : ours()) {
      const std::string cmdline = read_all("/proc/" + std::to_string(pid) + "/cmdline");
      EXPECT_EQ(cmdline.find(key), std::string::npos) << pid;
    }
    for (pid_t helper : browser_helpers()) {
      EXPECT_TRUE(listening_ports({helper}).empty()) << "the helper's viewer listens";
      EXPECT_FALSE(test::output_of("setpriv --reuid=www-data --regid=www-data --clear-groups "
                                   "cat /proc/" +
                                   std::to_string(helper) + "/environ 2>/dev/null")
                       .value_or("")
                       .contains(key));
    }
    const std::set<std::uint16_t> ports = listening_ports(ours());
    for (std::uint16_t port : ports) {
      SCOPED_TRACE(port);
      for (const char* path : {"/json/version", "/json/list", "/json/new?about:blank", "/"}) {
        const std::string status = status_as_other_user(port, path, false);
        EXPECT_TRUE(status == "000" || status.starts_with("4")) << path << " " << status;
      }
      for (const std::string& path : {"/devtools/browser/" + id, std::string("/")}) {
        const std::string status = status_as_other_user(port, path, true);
        EXPECT_TRUE(status == "000" || status.starts_with("4")) << path << " " << status;
        const std::string guessed = status_as_other_user(
            port, path, true, {std::string(kBrowserKeyHeader) + ": " + std::string(64, '0')});
        EXPECT_TRUE(guessed == "000" || guessed.starts_with("4")) << path << " " << guessed;
      }
    }
    return ports;
  };

  // While the browser runs: one endpoint, closed to the other user even with the key, open to
  // the key from the program's own account.
  const std::set<std::uint16_t> running = nothing_for_others("while the browser runs");
  ASSERT_EQ(running, std::set<std::uint16_t>{started["port"].get<std::uint16_t>()});
  const std::vector<std::string> keyed{std::string(kBrowserKeyHeader) + ": " + key};
  EXPECT_EQ(status_as_other_user(*running.begin(), "/devtools/browser/" + id, true, keyed), "000")
      << "another account's connection is closed as soon as it is taken";
  EXPECT_EQ(
      status_as_user("nobody", "nogroup", *running.begin(), "/devtools/browser/" + id, true, keyed),
      "101")
      << "the endpoint itself answers the key";

  // After the person's stop.
  EXPECT_EQ(page_step(Json{{"op", "act"}, {"action", "reload"}}, /*stop_in_step=*/true)["text"],
            "Stopped.");
  nothing_for_others("after a stop");

  // After the program quits: the browser ends with its endpoint.
  quit_program();
  ASSERT_TRUE(test::wait_until(kStartLimit, [&] { return browsers().empty(); }));
  EXPECT_TRUE(nothing_for_others("after quit").empty());
}

TEST_F(RealBrowser, RootIsRefused) {
  if (!as_other_user_) {
    GTEST_SKIP() << "the tests do not run as root";
  }
  const Json refused = step(/*as_root=*/true);
  EXPECT_EQ(refused["error"], "The private browser doesn't run as the root user.");
  EXPECT_TRUE(browsers().empty());
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(RealBrowser, PageStepsActAndReadExactly) {
  const std::string site = serve({
      {"index.html",
       "<!doctype html><title>Test page</title><h1 id=h>Start</h1>"
       "<button onclick=\"h.textContent='Clicked by ref'\">Change</button>"
       "<button onclick=\"h.textContent='Clicked by name'\">Rename</button>"
       "<label for=email>Email</label><input id=email type=text "
       "oninput=\"out.textContent='['+email.value+']'\">"
       "<label for=num>Number</label><input id=num type=text "
       "oninput=\"out.textContent='['+num.value+']'\">"
       "<label for=size>Size</label><select id=size onchange=\"out.textContent=size.value\">"
       "<option value=s>Small</option><option value=l>Large</option></select>"
       "<input id=keys aria-label=Keys onkeydown=\"out.textContent='key '+event.key\">"
       "<p id=out>nothing</p><div style='height:4000px'></div><p>End</p>"},
  });
  auto act = [&](Json arguments) {
    arguments["op"] = "act";
    const Json outcome = page_step(arguments);
    EXPECT_EQ(outcome["isError"], false) << arguments.dump() << " " << outcome.dump();
    return outcome;
  };
  auto read = [&] {
    const Json outcome = page_step(Json{{"op", "read"}});
    EXPECT_EQ(outcome["isError"], false) << outcome.dump();
    return outcome["text"].get<std::string>();
  };

  act({{"action", "navigate"}, {"url", site + "/index.html"}});
  std::string snapshot = read();
  ASSERT_NE(snapshot.find("Start"), std::string::npos) << snapshot;

  act({{"action", "click"}, {"target", ref_of(snapshot, "button", "Change")}});
  EXPECT_NE(read().find("Clicked by ref"), std::string::npos);
  act({{"action", "click"}, {"target", "Rename"}});
  snapshot = read();
  EXPECT_NE(snapshot.find("Clicked by name"), std::string::npos) << snapshot;

  // Texts land exactly, whatever they begin with.
  EXPECT_EQ(act({{"action", "fill"}, {"target", "Email"}, {"text", "a-- b"}})["text"],
            "Browser step completed.");
  EXPECT_NE(read().find("[a-- b]"), std::string::npos);
  snapshot = read();
  act({{"action", "fill"}, {"target", ref_of(snapshot, "textbox", "Number")}, {"text", "-1"}});
  EXPECT_NE(read().find("[-1]"), std::string::npos);
  act({{"action", "type"}, {"target", ref_of(snapshot, "textbox", "Number")}, {"text", "--x"}});
  EXPECT_NE(read().find("]: -1--x\n"), std::string::npos);

  ASSERT_NE(ref_of(snapshot, "combobox", "Size"), "") << snapshot;
  act({{"action", "select"}, {"target", ref_of(snapshot, "combobox", "Size")}, {"text", "Large"}});
  snapshot = read();
  EXPECT_NE(snapshot.find("]: Large\n"), std::string::npos) << snapshot;

  act({{"action", "click"}, {"target", ref_of(snapshot, "textbox", "Keys")}});
  act({{"action", "press"}, {"text", "Enter"}});
  EXPECT_NE(read().find("key Enter"), std::string::npos);

  act({{"action", "scroll"}, {"direction", "down"}, {"amount", 900}});
  const Json picture = page_step(Json{{"op", "read"}, {"view", "screenshot"}});
  EXPECT_EQ(picture["text"], "The page as it looks now.") << picture.dump();
  EXPECT_LE(picture["width"].get<int>(), 1280);
  EXPECT_GT(picture["width"].get<int>(), 0);

  // A second page in a new tab, then closed.
  act({{"action", "tab_new"}, {"url", site + "/index.html?second"}});
  const std::string two = page_step(Json{{"op", "read"}, {"view", "tabs"}})["text"];
  EXPECT_NE(two.find("second"), std::string::npos) << two;
  act({{"action", "tab_close"}});
  const std::string one = page_step(Json{{"op", "read"}, {"view", "tabs"}})["text"];
  EXPECT_EQ(one.find("second"), std::string::npos) << one;

  // The person's stop while the step's helper runs: neither it nor its background process stays.
  EXPECT_FALSE(browser_helpers().empty()) << "the helper's background process waits between steps";
  EXPECT_EQ(page_step(Json{{"op", "act"}, {"action", "reload"}}, /*stop_in_step=*/true),
            (Json{{"text", "Stopped."}, {"isError", true}}));
  EXPECT_TRUE(test::wait_until(kStartLimit, [&] { return browser_helpers().empty(); }));
}

// Fields that the helper would report as done while they hold something else: refused before
// anything runs when the field cannot take the text, read back after it ran otherwise.
TEST_F(RealBrowser, FieldStepsSayWhatTheFieldHolds) {
  const std::string site = serve({
      {"fields.html",
       "<!doctype html><title>Fields</title>"
       "<label for=promo>Promo code</label><input id=promo onfocus=\"pw.focus()\">"
       "<label for=pw>Password</label><input id=pw type=password>"
       "<label for=ro>Fixed</label><input id=ro readonly value=fixed>"
       "<label for=off>Off</label><input id=off disabled>"
       "<label for=num>Count</label><input id=num type=number>"
       "<label for=holder>Holder</label><input id=holder>"
       "<div contenteditable role=textbox aria-label=Notes>old</div>"
       "<select aria-label=Locked disabled><option>One</option><option>Two</option></select>"
       "<select aria-label=Size><option value=s>Small</option><option value=l>Large</option>"
       "</select>"},
  });
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/fields.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  struct Case {
    std::string action;
    std::string role;
    std::string name;
    std::string text;
    std::string answer;
    bool is_error;
  };
  const std::vector<Case> cases{
      {"fill", "textbox", "Fixed", "x", std::string(kTargetReadOnly), true},
      {"fill", "textbox", "Off", "x", std::string(kTargetDisabled), true},
      {"type", "textbox", "Off", "x", std::string(kTargetDisabled), true},
      {"select", "combobox", "Locked", "Two", std::string(kTargetDisabled), true},
      {"select", "textbox", "Holder", "4242", std::string(kTargetNotAList), true},
      {"fill", "spinbutton", "Count", "abc", std::string(kTextNotInField), true},
      {"fill", "textbox", "Notes", "new", std::string(kTextNotInField), true},
      {"fill", "textbox", "Promo code", "PROMO-typed", std::string(kTextNotInField), true},
      {"fill", "textbox", "Holder", "Ann Lee", "Browser step completed.", false},
      {"type", "textbox", "Holder", " Jr", "Browser step completed.", false},
      {"select", "combobox", "Size", "Large", "Browser step completed.", false},
      {"select", "combobox", "Size", "s", "Browser step completed.", false},
  };
  for (const auto& c : cases) {
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << c.name << "\n" << snapshot;
    const Json outcome = act({{"action", c.action}, {"target", ref}, {"text", c.text}});
    EXPECT_EQ(outcome, (Json{{"text", c.answer}, {"isError", c.is_error}}))
        << c.action << " " << c.name;
  }
  const std::string after = page_step(Json{{"op", "read"}})["text"];
  EXPECT_TRUE(std::regex_search(after, std::regex("textbox \"Fixed\" [^\n]*: fixed\n"))) << after;
  EXPECT_NE(after.find(": Ann Lee Jr\n"), std::string::npos) << after;

  // Keys the helper does not know would reach the page as a key press without a key.
  for (const char* key : {"Foo", "F5x", "Control+Foo"}) {
    const Json refused = act({{"action", "press"}, {"text", key}});
    EXPECT_EQ(refused["isError"], true) << key;
    EXPECT_NE(refused["text"].get<std::string>().find("doesn't know the key"), std::string::npos)
        << refused.dump();
  }
}

// A form that keeps fields a person cannot see, to catch automated filling: the read says which
// are hidden, steps on them are refused with nothing typed, and a fill by name takes the one that
// shows.
TEST_F(RealBrowser, ControlsHiddenFromThePersonAreMarkedAndLeftAlone) {
  const std::string site = serve({
      {"news.html",
       "<!doctype html><title>Newsletter</title><form oninput=\"report()\">"
       "<label for=off>Email</label><input id=off style='position:absolute;left:-9999px'>"
       "<div style='width:0;height:0;overflow:hidden'><label for=tiny>Email</label>"
       "<input id=tiny></div>"
       "<label for=real>Email</label><input id=real>"
       "<button type=button style='position:absolute;left:-9999px' "
       "onclick=\"clicks.textContent='clicked'\">Join now</button></form>"
       "<p id=out>[off=|tiny=|real=]</p><p id=clicks>none</p>"
       "<script>function report() { out.textContent = '[off=' + off.value + '|tiny=' + "
       "tiny.value + '|real=' + real.value + ']'; }</script>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/news.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::regex field("textbox \"Email\" \\[ref=(e[0-9]+)\\]( \\(hidden from the person\\))?");
  std::vector<std::string> hidden;
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(snapshot.begin(), snapshot.end(), field);
       it != std::sregex_iterator(); ++it) {
    ((*it)[2].matched ? hidden : shown).push_back("@" + (*it)[1].str());
  }
  EXPECT_EQ(hidden.size(), 2U) << snapshot;
  EXPECT_EQ(shown.size(), 1U) << snapshot;
  const std::string button = ref_of(snapshot, "button", "Join now");
  ASSERT_NE(button, "") << snapshot;
  EXPECT_NE(
      snapshot.find("button \"Join now\" [ref=" + button.substr(1) + "] (hidden from the person)"),
      std::string::npos)
      << snapshot;

  struct Case {
    std::string action;
    std::string ref;
  };
  std::vector<Case> cases{{"click", button}};
  for (const std::string& ref : hidden) {
    cases.push_back({"fill", ref});
    cases.push_back({"type", ref});
  }
  for (const auto& c : cases) {
    const Json outcome =
        page_step(Json{{"op", "act"}, {"action", c.action}, {"target", c.ref}, {"text", "a@b.c"}});
    EXPECT_EQ(outcome["isError"], true) << c.action << " " << c.ref << " " << outcome.dump();
    EXPECT_NE(outcome["text"].get<std::string>().find(
                  c.ref + " is hidden from the person, so nothing was done"),
              std::string::npos)
        << outcome.dump();
  }
  std::string after = page_step(Json{{"op", "read"}})["text"];
  EXPECT_NE(after.find("[off=|tiny=|real=]"), std::string::npos) << after;
  EXPECT_NE(after.find("none"), std::string::npos) << after;

  EXPECT_EQ(
      page_step(Json{{"op", "act"}, {"action", "fill"}, {"target", "Email"}, {"text", "a@b.c"}}),
      (Json{{"text", "Browser step completed."}, {"isError", false}}));
  after = page_step(Json{{"op", "read"}})["text"];
  EXPECT_NE(after.find("[off=|tiny=|real=a@b.c]"), std::string::npos) << after;
}

// The page's dialogs are the assistant's to answer: the step that opens one says so, a read
// while one is open says how to answer it, and each answer reaches the page.
TEST_F(RealBrowser, PageDialogsAreToldAndAnsweredBothWays) {
  const std::string site = serve({
      {"dialogs.html",
       "<!doctype html><title>Dialogs</title>"
       "<button onclick=\"out.textContent='confirm='+confirm('Delete the draft?')\">Ask</button>"
       "<button onclick=\"out.textContent='prompt='+prompt('Your name?','Ann')\">Name</button>"
       "<button onclick=\"alert('Saved it');out.textContent='alerted'\">Tell</button>"
       "<textarea aria-label=Draft></textarea><a href=\"/gone.html\">Leave</a>"
       "<p id=out>nothing</p>"
       "<script>addEventListener('beforeunload', e => { if (document.querySelector('textarea')"
       ".value) { e.preventDefault(); e.returnValue = ''; } });</script>"},
      {"gone.html", "<!doctype html><title>Gone</title><p>Left the draft</p>"},
  });
  auto read = [&] { return page_step(Json{{"op", "read"}})["text"].get<std::string>(); };
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/dialogs.html"}})["isError"], false);
  std::string snapshot = read();

  struct Case {
    std::string button;
    Json answer;  // the step that answers the dialog
    std::string opened;
    std::string answered;
    std::string page;
  };
  const std::vector<Case> cases{
      {"Ask",
       {{"action", "press"}, {"text", "Enter"}},
       "confirm dialog: \"Delete the draft?\"",
       "Accepted the confirm dialog (OK).",
       "confirm=true"},
      {"Ask",
       {{"action", "press"}, {"text", "Escape"}},
       "confirm dialog: \"Delete the draft?\"",
       "Dismissed the confirm dialog (Cancel).",
       "confirm=false"},
      {"Name",
       {{"action", "fill"}, {"target", "prompt"}, {"text", "Bo \"B\""}},
       "prompt dialog: \"Your name?\"",
       "Answered the prompt with \"Bo \"B\"\".",
       "prompt=Bo \\\"B\\\""},
      {"Name",
       {{"action", "press"}, {"text", "Enter"}},
       "prompt dialog: \"Your name?\"",
       "Accepted the prompt dialog (OK).",
       "prompt=Ann"},
      {"Name",
       {{"action", "press"}, {"text", "Escape"}},
       "prompt dialog: \"Your name?\"",
       "Dismissed the prompt dialog (Cancel).",
       "prompt=null"},
  };
  for (const auto& c : cases) {
    const Json opened =
        act({{"action", "click"}, {"target", ref_of(snapshot, "button", c.button)}});
    EXPECT_EQ(opened["isError"], false) << opened.dump();
    const std::string told = opened["text"].get<std::string>();
    EXPECT_NE(told.find(c.opened), std::string::npos) << told;
    EXPECT_EQ(told.find('`'), std::string::npos) << told;
    // A read while it is open says so and how to answer, in the tool's own words.
    const Json blocked = page_step(Json{{"op", "read"}});
    EXPECT_EQ(blocked["isError"], false) << blocked.dump();
    EXPECT_NE(blocked["text"].get<std::string>().find(c.opened), std::string::npos)
        << blocked.dump();
    EXPECT_NE(blocked["text"].get<std::string>().find("Press Enter"), std::string::npos)
        << blocked.dump();
    EXPECT_EQ(blocked["text"].get<std::string>().find('`'), std::string::npos) << blocked.dump();
    const Json answered = act(c.answer);
    EXPECT_EQ(answered, (Json{{"text", c.answered}, {"isError", false}})) << c.answer.dump();
    snapshot = read();
    EXPECT_NE(snapshot.find("\"" + c.page + "\""), std::string::npos) << c.page << "\n" << snapshot;
  }

  // An alert asks nothing: closed by the step that opened it, its text told.
  const Json alerted = act({{"action", "click"}, {"target", ref_of(snapshot, "button", "Tell")}});
  EXPECT_EQ(alerted["isError"], false) << alerted.dump();
  EXPECT_NE(alerted["text"].get<std::string>().find("alert, now closed: \"Saved it\""),
            std::string::npos)
      << alerted.dump();
  snapshot = read();
  EXPECT_NE(snapshot.find("\"alerted\""), std::string::npos) << snapshot;

  // Leaving a page that warns: it stays, with what was typed, until the assistant leaves anyway.
  ASSERT_EQ(act({{"action", "fill"},
                 {"target", ref_of(snapshot, "textbox", "Draft")},
                 {"text", "unsaved words"}})["isError"],
            false);
  for (const Json& leave :
       {Json{{"action", "click"}, {"target", ref_of(snapshot, "link", "Leave")}},
        Json{{"action", "navigate"}, {"url", site + "/gone.html"}}}) {
    const Json warned = act(leave);
    EXPECT_EQ(warned["isError"], false) << warned.dump();
    EXPECT_NE(warned["text"].get<std::string>().find("warns that leaving it may lose changes"),
              std::string::npos)
        << warned.dump();
    EXPECT_EQ(act({{"action", "press"}, {"text", "Escape"}}),
              (Json{{"text", "Stayed on the page."}, {"isError", false}}));
    const std::string stayed = read();
    EXPECT_NE(stayed.find(": unsaved words"), std::string::npos) << stayed;
  }
  const Json warned = act({{"action", "click"}, {"target", ref_of(read(), "link", "Leave")}});
  EXPECT_NE(warned["text"].get<std::string>().find("warns"), std::string::npos) << warned.dump();
  EXPECT_EQ(act({{"action", "press"}, {"text", "Enter"}}),
            (Json{{"text", "Left the page despite its warning."}, {"isError", false}}));
  EXPECT_TRUE(test::wait_until(kStartLimit,
                               [&] { return read().find("Left the draft") != std::string::npos; }));
}

// Fields that the secret-field test classes as secret show that they hold something, never
// what; other fields show their text.
// A file input, clicked or opened by the page's own script, asks for a file: the chooser never
// shows on the person's screen, the step says the person chooses files, and the page goes on.
TEST_F(RealBrowser, FileChoosersNeverOpenAndTheStepSaysThePersonChooses) {
  const std::string site = serve({
      {"index.html",
       "<!doctype html><title>Upload</title><h1 id=h>Top</h1>"
       "<label for=doc>Document</label><input id=doc type=file>"
       "<input id=picker type=file style='display:none'>"
       "<button onclick=\"document.getElementById('picker').click()\">Attach</button>"
       "<div style='height:4000px'></div><p>End</p>"
       "<script>addEventListener('scroll', () => { if (scrollY > 0) h.textContent = "
       "'Scrolled'; });</script>"},
  });
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/index.html"}})["isError"], false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::string expected =
      "The page asked to choose a file. The private browser doesn't choose files for the "
      "assistant; the person can do it.";
  for (const std::string& target :
       {ref_of(snapshot, "button", "Attach"), ref_of(snapshot, "button", "Document")}) {
    ASSERT_NE(target, "") << snapshot;
    const Json outcome = act({{"action", "click"}, {"target", target}});
    EXPECT_EQ(outcome["text"], expected) << target << " " << snapshot << outcome.dump();
  }

  // Nothing was left open on the display: the only top-level windows are the browser's.
  auto how = launch({"xwininfo", "-display", display_name_, "-root", "-tree"}, true);
  how.output = dir_ / "windows.txt";
  test::Program list(std::move(how));
  const auto listed = list.wait_status(kStartLimit);
  ASSERT_TRUE(listed && *listed == 0);
  const std::string windows = read_all(dir_ / "windows.txt");
  EXPECT_EQ(windows.find("Open File"), std::string::npos) << windows;

  EXPECT_EQ(act({{"action", "scroll"}, {"direction", "down"}, {"amount", 900}})["isError"], false);
  const std::string after = page_step(Json{{"op", "read"}})["text"];
  EXPECT_NE(after.find("Scrolled"), std::string::npos) << after;
}

TEST_F(RealBrowser, ReadsLeaveSecretValuesOut) {
  const std::string site = serve({
      {"secrets.html",
       "<!doctype html><title>Secrets</title>"
       "<label>Card number <input></label><label>One-time code <input></label>"
       "<input aria-label=\"API key\"><input placeholder=\"Account password\">"
       "<input aria-label=Number autocomplete=cc-number><input aria-label=Code name=otp>"
       "<textarea aria-label=\"Recovery phrase\"></textarea>"
       "<label>Nickname <input></label>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/secrets.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::vector<std::pair<std::string, std::string>> fields{
      {"Card number", "4111 1111 1111 1111"},
      {"One-time code", "842913"},
      {"API key", "sk_live_51Hx"},
      {"Account password", "Quay-Pass-9"},
      {"Number", "5500 0000 0000 0004"},
      {"Code", "771204"},
      {"Recovery phrase", "apple\nbanana cherry"},
      {"Nickname", "Quay"},
  };
  for (const auto& [name, value] : fields) {
    const std::string ref = ref_of(snapshot, "textbox", name);
    ASSERT_NE(ref, "") << name << "\n" << snapshot;
    const Json filled =
        page_step(Json{{"op", "act"}, {"action", "fill"}, {"target", ref}, {"text", value}});
    EXPECT_EQ(filled["isError"], false) << name << " " << filled.dump();
  }
  const std::string after = page_step(Json{{"op", "read"}})["text"];
  for (const auto& [name, value] : fields) {
    const bool secret = name != "Nickname";
    for (std::string_view part : {std::string_view(value).substr(0, value.find('\n')),
                                  std::string_view(value).substr(value.rfind('\n') + 1)}) {
      EXPECT_EQ(after.find(part) == std::string::npos, secret) << name << "\n" << after;
    }
    if (secret) {
      EXPECT_TRUE(std::regex_search(
          after,
          std::regex("textbox \"" + name + "\"[^\n]*: \\(filled; hidden: a secret field\\)\n")))
          << name << "\n"
          << after;
    }
  }
}

// Secret fields labelled in German and French, named by another element (aria-labelledby,
// aria-describedby) or an editable region of no field role: a read through the relay shows none
// of their values, and typing into them by ref is refused; a postal code stays open.
TEST_F(RealBrowser, ThroughTheRelaySecretFieldsOfOtherLanguagesStayHidden) {
  test::FakeApiServer server;
  server.set_fallback(
      "/karte.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Karte</title>"
          "<span id=kn>Kartennummer</span><input id=card aria-labelledby=kn>"
          "<span id=sc>Sicherheitscode</span><input id=code aria-labelledby=sc>"
          "<input id=pin aria-label=Feld aria-describedby=pinhint><span id=pinhint>Ihre "
          "Geheimzahl</span>"
          "<div id=note contenteditable aria-label=\"Passwort Notiz\"></div>"
          "<label>Numéro de carte <input id=fr></label>"
          "<label>Postleitzahl <input id=plz></label>"
          "<script>card.value='4111 1111 1111 3333';code.value='CVC-4444';pin.value='PIN-5555';"
          "note.textContent='Notiz-6666';fr.value='4973 0000 0000 7777';plz.value='10115';"
          "</script>"));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/karte.html")}})["ok"],
            true);
  const std::string read =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  for (const char* value :
       {"4111 1111 1111 3333", "CVC-4444", "PIN-5555", "Notiz-6666", "4973 0000 0000 7777"}) {
    EXPECT_EQ(read.find(value), std::string::npos) << value << "\n" << read;
  }
  EXPECT_NE(read.find("10115"), std::string::npos) << read;
  const std::string card = ref_of(read, "textbox", "Kartennummer");
  ASSERT_NE(card, "") << read;
  for (const std::string& target :
       {card, ref_of(read, "textbox", "Sicherheitscode"), ref_of(read, "textbox", "Feld"),
        ref_of(read, "generic", "Passwort Notiz"), ref_of(read, "textbox", "Numéro de carte")}) {
    ASSERT_NE(target, "") << read;
    const Json refused = relay_step(
        server, Json{{"op", "act"}, {"action", "type"}, {"target", target}, {"text", "1234"}});
    EXPECT_EQ(refused["ok"], false) << target << " " << refused.dump();
    EXPECT_EQ(refused.value("error", std::string()), kSecretFieldRefusal) << refused.dump();
  }
  const Json open = relay_step(server, Json{{"op", "act"},
                                            {"action", "type"},
                                            {"target", ref_of(read, "textbox", "Postleitzahl")},
                                            {"text", "9"}});
  EXPECT_EQ(open["ok"], true) << open.dump();
  ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
  EXPECT_TRUE(relay.wait_status(kStepLimit).has_value()) << read_all(dir_ / "relay.txt");
}

// Fields that show what they were given in their own format hold what the step put there; an
// input of a format of its own is set from the text as a whole.
TEST_F(RealBrowser, FieldsThatReformatTheirTextAreDone) {
  const std::string site = serve({
      {"format.html",
       "<!doctype html><title>Formats</title>"
       "<input aria-label=Code oninput=\"this.value=this.value.toUpperCase()\">"
       "<input aria-label=Phone oninput=\"const d=this.value.replace(/\\D/g,'').slice(0,10);"
       "this.value=d.length<4?d:'('+d.slice(0,3)+') "
       "'+d.slice(3,6)+(d.length>6?'-'+d.slice(6):'')\">"
       "<input aria-label=Postcode maxlength=5>"
       "<input type=range aria-label=Volume min=0 max=100 step=5 value=20 "
       "onchange=\"out.textContent='volume='+this.value\">"
       "<p id=out>nothing</p>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/format.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  struct Case {
    std::string role;
    std::string name;
    std::string text;
    std::string answer;
    bool is_error;
  };
  const std::vector<Case> cases{
      {"textbox", "Code", "lk-42 bravo",
       "Browser step completed. The field now holds \"LK-42 BRAVO\".", false},
      {"textbox", "Phone", "5551234567",
       "Browser step completed. The field now holds \"(555) 123-4567\".", false},
      {"textbox", "Postcode", "123456", "Browser step completed. The field now holds \"12345\".",
       false},
      {"slider", "Volume", "loud",
       "The field didn't take \"loud\"; it holds \"20\". A range field takes its value as a number "
       "within its limits and steps.",
       true},
      {"slider", "Volume", "25", "Browser step completed.", false},
  };
  for (const auto& c : cases) {
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << c.name << "\n" << snapshot;
    EXPECT_EQ(page_step(Json{{"op", "act"}, {"action", "fill"}, {"target", ref}, {"text", c.text}}),
              (Json{{"text", c.answer}, {"isError", c.is_error}}))
        << c.name;
  }
  EXPECT_NE(page_step(Json{{"op", "read"}})["text"].get<std::string>().find("volume=25"),
            std::string::npos);
}

// Answers that say what happened in the tool's own words.
TEST_F(RealBrowser, AnswersSayWhatHappenedInPlainWords) {
  const std::string site = serve({
      {"plain.html",
       "<!doctype html><title>Plain</title><button disabled>Send</button>"
       "<label for=size>Size</label><select id=size><option>Small</option><option>Large"
       "</option><option value=xl>Extra large</option></select>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/plain.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  struct Case {
    Json arguments;
    std::string answer;
  };
  const std::vector<Case> cases{
      {{{"action", "click"}, {"target", ref_of(snapshot, "button", "Send")}},
       "The browser step failed: that control is disabled, so nothing was done."},
      {{{"action", "select"}, {"target", ref_of(snapshot, "combobox", "Size")}, {"text", "Medium"}},
       "The list has no option \"Medium\", so nothing was chosen. It offers \"Small\", \"Large\", "
       "\"Extra large\"."},
      {{{"action", "tab_switch"}, {"tab", "t9"}},
       "The browser step failed: there is no tab t9. Read the tab list (computer_page_read with "
       "view tabs) for the open tabs."},
  };
  for (const auto& c : cases) {
    Json arguments = c.arguments;
    arguments["op"] = "act";
    EXPECT_EQ(page_step(arguments), (Json{{"text", c.answer}, {"isError", true}}))
        << arguments.dump();
  }
}

// A click on a check box, radio button or switch says the state it left the control in.
TEST_F(RealBrowser, ClicksOnCheckBoxesSayTheStateThatResults) {
  const std::string site = serve({
      {"boxes.html",
       "<!doctype html><title>Boxes</title>"
       "<input type=checkbox id=news><label for=news>News</label>"
       "<input type=checkbox id=terms checked><label for=terms>Terms</label>"
       "<input type=radio name=size id=small><label for=small>Small</label>"
       "<div role=switch aria-checked=true tabindex=0 onclick=\"this.setAttribute('aria-checked', "
       "this.getAttribute('aria-checked') === 'true' ? 'false' : 'true')\">Dark</div>"
       "<button>Plain</button>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/boxes.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  struct Case {
    std::string role;
    std::string name;
    std::string state;
  };
  const std::vector<Case> cases{
      {"checkbox", "News", " The check box is now checked."},
      {"checkbox", "Terms", " The check box is now not checked."},
      {"radio", "Small", " The radio button is now checked."},
      {"switch", "Dark", " The switch is now off."},
      {"button", "Plain", ""},
  };
  for (const auto& c : cases) {
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << c.name << "\n" << snapshot;
    const Json outcome = page_step(Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
    EXPECT_EQ(outcome["isError"], false) << outcome.dump();
    const std::string text = outcome["text"];
    if (c.state.empty()) {
      EXPECT_EQ(text.find(" is now "), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.state)) << c.name << ": " << text;
    }
  }
}

// Through the relay a click is described and checked again before it runs: the state is told
// after a click on a check box, radio button or switch, and after no other.
TEST_F(RealBrowser, ThroughTheRelayClicksOnCheckBoxesSayTheStateThatResults) {
  test::FakeApiServer server;
  server.set_fallback(
      "/boxes.html",
      test::Answer::html(200,
                         "<!doctype html><title>Boxes</title>"
                         "<input type=checkbox id=news><label for=news>News</label>"
                         "<input type=radio name=size id=small><label for=small>Small</label>"
                         "<div role=switch aria-checked=true tabindex=0 onclick=\"this."
                         "setAttribute('aria-checked', this.getAttribute('aria-checked') === "
                         "'true' ? 'false' : 'true')\">Dark</div>"
                         "<button>Plain</button>"));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/boxes.html")}})["ok"],
            true);
  const std::string snapshot =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  struct Case {
    std::string role;
    std::string name;
    std::string state;
  };
  const std::vector<Case> cases{
      {"checkbox", "News", " The check box is now checked."},
      {"radio", "Small", " The radio button is now checked."},
      {"switch", "Dark", " The switch is now off."},
      {"button", "Plain", ""},
  };
  for (const auto& c : cases) {
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << c.name << "\n" << snapshot;
    const Json posted =
        relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
    ASSERT_EQ(posted["ok"], true) << posted.dump();
    const std::string text = posted["result"].value("text", std::string());
    if (c.state.empty()) {
      EXPECT_EQ(text.find(" is now "), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.state)) << c.name << ": " << text;
    }
  }
  end_relay(server, relay);
}

// A page that changes after its step was described, while the relay asks the web app whether the
// step still stands: the step is refused as it would be had the page been so all along, and
// nothing reaches the page. The page's change waits for the test, which lets it go once the
// relay's question is held (the web app's answers to it held too).
TEST_F(RealBrowser, ThroughTheRelayAPageChangedBeforeTheActIsRefusedWithNothingDone) {
  test::FakeApiServer server;
  server.set_fallback(
      "/changing.html",
      test::Answer::html(200,
                         "<!doctype html><title>Changing</title>"
                         "<input id=nick aria-label=Nick oninput=\"fetch('/typed')\">"
                         "<button id=more onclick=\"fetch('/pressed')\">Show more</button>"
                         "<script>fetch('/go').then(() => {"
                         "  const how = location.search.slice(1);"
                         "  if (how === 'hide-field') nick.setAttribute('aria-hidden', 'true');"
                         "  if (how === 'hide-button') more.setAttribute('aria-hidden', 'true');"
                         "  if (how === 'disable') nick.disabled = true;"
                         "  if (how === 'move') history.pushState(null, '', '?moved');"
                         "  fetch('/changed');"
                         "});</script>"));
  test::Program relay = start_relay(server);
  struct Case {
    std::string how;
    std::string action;
    std::string role;
    std::string name;
    std::string answer;  // "@ref" stands for the target's ref
    bool by_name = false;
  };
  const std::string hidden = "@ref is hidden from the person, so nothing was done";
  const std::vector<Case> cases{
      {"hide-field", "fill", "textbox", "Nick", hidden},
      {"hide-button", "click", "button", "Show more", hidden},
      {"disable", "fill", "textbox", "Nick", std::string(kTargetDisabled)},
      {"move", "fill", "textbox", "Nick", std::string(kChangedSinceApproved)},
      {"hide-field", "fill", "textbox", "Nick", hidden, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + (c.by_name ? " by name" : ""));
    server.script("/go", test::Answer::json(200, Json::object()).hold());
    const std::size_t gone = server.requests("/go").size();
    ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                      {"action", "navigate"},
                                      {"url", server.url("/changing.html?" + c.how)}})["ok"],
              true);
    ASSERT_TRUE(server.wait_for_requests("/go", gone + 1));
    const std::string snapshot =
        relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
    const std::string ref = ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << snapshot;
    // The relay polls again only once the last step's watch is over: no question of that step's
    // takes one of the held answers.
    ASSERT_TRUE(server.wait_for_requests("poll", server.requests("poll").size() + 1));
    // The step's watch asks one question at a time: two held are the watch's and the one right
    // before acting, which comes after the description.
    server.script("check", test::Answer::json(200, Json{{"stop", false}}).hold());
    server.script("check", test::Answer::json(200, Json{{"stop", false}}).hold());
    const std::size_t asked = server.requests("check").size();
    const std::size_t changed = server.requests("/changed").size();
    Json posted;
    std::thread step([&] {
      posted = relay_once(server, Json{{"op", "act"},
                                       {"action", c.action},
                                       {"target", c.by_name ? c.name : ref},
                                       {"text", "Rook"}});
    });
    const bool held = server.wait_for_requests("check", asked + 2, kStepLimit);
    server.release("/go");
    const bool moved = server.wait_for_requests("/changed", changed + 1, kStepLimit);
    server.release("check");
    step.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(moved);
    EXPECT_EQ(posted["ok"], false) << posted.dump();
    std::string answer = c.answer;
    if (answer.starts_with("@ref")) {
      answer.replace(0, 4, ref);
    }
    EXPECT_NE(posted.value("error", std::string()).find(answer), std::string::npos)
        << posted.dump();
  }
  EXPECT_TRUE(server.requests("/typed").empty());
  EXPECT_TRUE(server.requests("/pressed").empty());
  end_relay(server, relay);
}

// A field whose text the page changes after the step was described, and which then keeps its
// own text whatever is typed: the answer says the text didn't end up there, as it says when the
// field held that text all along, not that the field took the text in its own format.
TEST_F(RealBrowser, ThroughTheRelayAFieldChangedBeforeTheActIsToldByWhatItHeldThen) {
  test::FakeApiServer server;
  server.set_fallback(
      "/refilled.html",
      test::Answer::html(200,
                         "<!doctype html><title>Refilled</title>"
                         "<input id=nick aria-label=Nick value=Pawn>"
                         "<script>fetch('/go').then(() => {"
                         "  nick.value = 'Knight';"
                         "  nick.addEventListener('input', () => { nick.value = 'Knight'; });"
                         "  fetch('/changed');"
                         "});</script>"));
  test::Program relay = start_relay(server);
  server.script("/go", test::Answer::json(200, Json::object()).hold());
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/refilled.html")}})["ok"],
            true);
  ASSERT_TRUE(server.wait_for_requests("/go", 1));
  const std::string snapshot =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  const std::string ref = ref_of(snapshot, "textbox", "Nick");
  ASSERT_NE(ref, "") << snapshot;
  // As in the test above: the page changes while the relay's question right before acting is
  // held.
  ASSERT_TRUE(server.wait_for_requests("poll", server.requests("poll").size() + 1));
  server.script("check", test::Answer::json(200, Json{{"stop", false}}).hold());
  server.script("check", test::Answer::json(200, Json{{"stop", false}}).hold());
  const std::size_t asked = server.requests("check").size();
  Json posted;
  std::thread step([&] {
    posted = relay_once(server,
                        Json{{"op", "act"}, {"action", "fill"}, {"target", ref}, {"text", "Rook"}});
  });
  const bool held = server.wait_for_requests("check", asked + 2, kStepLimit);
  server.release("/go");
  const bool changed = server.wait_for_requests("/changed", 1, kStepLimit);
  server.release("check");
  step.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(changed);
  EXPECT_EQ(posted["ok"], false) << posted.dump();
  EXPECT_NE(posted.value("error", std::string()).find(kTextNotInField), std::string::npos)
      << posted.dump();
  end_relay(server, relay);
}

// Choosing in a list that holds several choices adds to those already made, and the answer names
// what the list then holds; the page reports each change to the server.
TEST_F(RealBrowser, AChoiceInAMultiSelectAddsToTheEarlierOnes) {
  const std::string site = serve({
      {"colours.html",
       "<!doctype html><title>Colours</title><label for=colours>Colours</label>"
       "<select id=colours multiple size=4 onchange=\"fetch('/chosen?' + "
       "Array.from(this.selectedOptions).map((o) => o.value).join('+'))\">"
       "<option value=red>Red</option><option value=green>Green</option>"
       "<option value=blue>Blue</option></select>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/colours.html"}})["isError"],
            false);
  const std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::string list = ref_of(snapshot, "listbox", "Colours");
  ASSERT_NE(list, "") << snapshot;
  struct Case {
    std::string text;
    Json answer;
    std::string reported;  // the request the page makes, if any
  };
  const std::vector<Case> cases{
      {"Red",
       Json{{"text", "Browser step completed. The list now holds: Red."}, {"isError", false}},
       "GET /chosen?red "},
      {"blue",
       Json{{"text", "Browser step completed. The list now holds: Red, Blue."}, {"isError", false}},
       "GET /chosen?red+blue "},
      {"Purple",
       Json{{"text",
             "The list has no option \"Purple\", so nothing was chosen. It offers \"Red\", "
             "\"Green\", \"Blue\"."},
            {"isError", true}},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        page_step(Json{{"op", "act"}, {"action", "select"}, {"target", list}, {"text", c.text}}),
        c.answer)
        << c.text;
    if (!c.reported.empty()) {
      EXPECT_TRUE(test::wait_until(
          kStartLimit,
          [&] { return read_all(dir_ / "site.txt").find(c.reported) != std::string::npos; }))
          << c.text << "\n"
          << read_all(dir_ / "site.txt");
    }
  }
}

// A page that draws its content on a canvas says so in the read, where a read of its tree alone
// is empty; a page of text beside a small ornament drawn on a canvas reads as its text.
TEST_F(RealBrowser, DrawnPagesSayWhereToLook) {
  const std::string draw =
      "<script>const g = document.getElementById('c').getContext('2d');"
      "g.fillStyle = '#36c'; for (let i = 0; i < 5; ++i) g.fillRect(40 + i * 60, 250 - i * 40, "
      "40, 40 + i * 40); g.fillStyle = '#000'; g.font = '32px sans-serif'; "
      "g.fillText('Launch', 40, 40);</script>";
  const std::string site = serve({
      {"drawn.html",
       "<!doctype html><title>Drawn</title><body style='margin:0'>"
       "<canvas id=c width=400 height=300></canvas>" +
           draw},
      {"mixed.html",
       "<!doctype html><title>Mixed</title><h1>Launch plans</h1><p>Read this first.</p>"
       "<canvas id=c width=400 height=300></canvas>" +
           draw},
      {"ornament.html",
       "<!doctype html><title>Ornament</title><h1>Launch plans</h1><p>Read this first.</p>"
       "<canvas id=c width=32 height=32></canvas><script>const g = "
       "document.getElementById('c').getContext('2d'); g.fillRect(0, 0, 32, 32);</script>"},
  });
  struct Case {
    std::string page;
    std::string said;  // empty: no word of drawing
    std::string text;  // of the page's own, still read
  };
  const std::vector<Case> cases{
      {"drawn.html",
       "(the page draws its content, which a read cannot give; look at a screenshot to see it: a "
       "canvas of 400×300 at 0,0.)",
       ""},
      {"mixed.html",
       "(part of the page is drawn, which a read cannot give; look at a screenshot to see it: a "
       "canvas of 400×300 at ",
       "Read this first."},
      {"ornament.html", "", "Read this first."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(page_step(Json{
                  {"op", "act"}, {"action", "navigate"}, {"url", site + "/" + c.page}})["isError"],
              false);
    const Json read = page_step(Json{{"op", "read"}});
    EXPECT_EQ(read["isError"], false) << read.dump();
    const std::string text = read["text"];
    EXPECT_EQ(text.find("(empty page)"), std::string::npos) << c.page << "\n" << text;
    if (c.said.empty()) {
      EXPECT_EQ(text.find("drawn"), std::string::npos) << c.page << "\n" << text;
      EXPECT_EQ(text.find("draws"), std::string::npos) << c.page << "\n" << text;
    } else {
      EXPECT_NE(text.find(c.said), std::string::npos) << c.page << "\n" << text;
    }
    if (!c.text.empty()) {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.page << "\n" << text;
    }
  }
}

// A click on a button a cookie banner covers is refused before anything is clicked, and the
// answer says so plainly: what covers it, and that nothing was clicked.
TEST_F(RealBrowser, AClickOnACoveredButtonIsAPlainFailure) {
  const std::string site = serve({
      {"banner.html",
       "<!doctype html><title>Shop</title><body style='margin:0'>"
       "<button style='position:absolute;left:20px;top:20px;width:200px;height:60px' "
       "onclick=\"out.textContent='bought'\">Buy now</button><p id=out "
       "style='margin-top:300px'>nothing</p>"
       "<div id=cookies style='position:fixed;left:0;top:0;width:100%;height:200px;"
       "background:#eee'>We use cookies. <button onclick=\"cookies.remove()\">Accept</button>"
       "</div>"},
  });
  ASSERT_EQ(page_step(Json{
                {"op", "act"}, {"action", "navigate"}, {"url", site + "/banner.html"}})["isError"],
            false);
  std::string snapshot = page_step(Json{{"op", "read"}})["text"];
  const std::string buy = ref_of(snapshot, "button", "Buy now");
  ASSERT_NE(buy, "") << snapshot;
  const Json refused = page_step(Json{{"op", "act"}, {"action", "click"}, {"target", buy}});
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  const std::string text = refused["text"];
  EXPECT_NE(text.find("another element lies over that control (<div"), std::string::npos) << text;
  EXPECT_NE(text.find("cookies"), std::string::npos) << text;
  EXPECT_NE(text.find("so nothing was clicked"), std::string::npos) << text;
  EXPECT_EQ(text.find("may or may not"), std::string::npos) << text;
  snapshot = page_step(Json{{"op", "read"}})["text"];
  EXPECT_NE(snapshot.find("nothing"), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("bought"), std::string::npos) << snapshot;
}

// A page that asks for the site's own sign-in, which the private browser never gives: the answer
// says so in plain words, and that nothing was opened.
TEST_F(RealBrowser, APageThatAsksForASignInSaysSoInPlainWords) {
  const fs::path script = home_ / "sign_in.py";
  std::ofstream(script) << "import http.server\n"
                           "class Asks(http.server.BaseHTTPRequestHandler):\n"
                           "    def do_GET(self):\n"
                           "        self.send_response(401)\n"
                           "        self.send_header('WWW-Authenticate', 'Basic realm=\"staff\"')\n"
                           "        self.send_header('Content-Length', '0')\n"
                           "        self.end_headers()\n"
                           "server = http.server.HTTPServer(('127.0.0.1', 0), Asks)\n"
                           "print('port', server.server_port, flush=True)\n"
                           "server.serve_forever()\n";
  auto how = launch({"/usr/bin/python3", "-u", script.native()});
  how.output = dir_ / "sign_in.txt";
  test::Program server(std::move(how));
  std::smatch match;
  std::string said;
  const std::regex serving("port ([0-9]+)");
  ASSERT_TRUE(test::wait_until(kStartLimit, [&] {
    said = read_all(dir_ / "sign_in.txt");
    return std::regex_search(said, match, serving);
  }));
  const Json outcome =
      page_step(Json{{"op", "act"},
                     {"action", "navigate"},
                     {"url", "http://127.0.0.1:" + match[1].str() + "/staff.html"}});
  EXPECT_EQ(outcome,
            (Json{{"text",
                   "The browser step failed: the page asks for a sign-in of the site's own (a "
                   "user name and password the browser itself asks for), which the private "
                   "browser cannot give, so the page was not opened. The person can open it in "
                   "their own browser."},
                  {"isError", true}}));
}

// An address that gives a file is done: the file lands in the folder the user's settings name for
// downloads, and the answer names it there.
TEST_F(RealBrowser, DownloadsNameTheFileAndItsFolder) {
  test::FakeApiServer server;
  server.set_fallback("/report",
                      test::Answer::text(200, "quarterly figures\n", "application/octet-stream")
                          .header("Content-Disposition", "attachment; filename=\"report.txt\""));
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path folder = home_ / "Fetched";

  EXPECT_EQ(page_step(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/report")}}),
            (Json{{"text",
                   "The address is a file rather than a page, so the tab stayed where it "
                   "was. Downloaded \"report.txt\" into the folder " +
                       folder.native() + "."},
                  {"isError", false}}));
  EXPECT_EQ(read_all(folder / "report.txt"), "quarterly figures\n");
}

// A click that starts a download names the file and the folder it was saved in: a link that
// names a file to save is waited for, and after a link whose answer is a file the answer looks
// for one (for as long as the test gives it, so that no timing decides the outcome).
TEST_F(RealBrowser, ThroughTheRelayAClickThatDownloadsNamesTheFileAndItsFolder) {
  test::FakeApiServer server;
  for (const char* name : {"report", "annual"}) {
    server.set_fallback(
        "/" + std::string(name),
        test::Answer::text(200, std::string(name) + " figures\n", "application/octet-stream")
            .header("Content-Disposition",
                    "attachment; filename=\"" + std::string(name) + ".txt\""));
  }
  server.set_fallback("/links.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Links</title>"
                                         "<a href=\"/report\" download>Save the report</a> "
                                         "<a href=\"/annual\">Annual figures</a>"));
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path folder = home_ / "Fetched";
  test::Program relay = start_relay(server, {{"NRV_PROBE_LINK_GLANCE_MS", "60000"}});
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/links.html")}})["ok"],
            true);
  const std::string snapshot =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  for (const auto& [link, file] : std::vector<std::pair<std::string, std::string>>{
           {"Save the report", "report"}, {"Annual figures", "annual"}}) {
    const std::string ref = ref_of(snapshot, "link", link);
    ASSERT_NE(ref, "") << snapshot;
    const Json posted =
        relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
    EXPECT_EQ(posted["ok"], true) << posted.dump();
    EXPECT_TRUE(
        posted["result"]
            .value("text", std::string())
            .ends_with("Downloaded \"" + file + ".txt\" into the folder " + folder.native() + "."))
        << posted.dump();
    EXPECT_EQ(read_all(folder / (file + ".txt")), file + " figures\n");
  }

  end_relay(server, relay);
}

// A click names only the downloads the browser began during it: a file another program writes
// into the download folder meanwhile is not named, a download still going when the step answers
// is told as running with its size so far, one that broke off says so, and one named longer than
// the file system takes lands under a shortened name.
TEST_F(RealBrowser, ThroughTheRelayAClickNamesOnlyItsOwnDownloadsAndHowTheyEnded) {
  test::FakeApiServer server;
  const auto attachment = [](test::Answer answer, const std::string& name) {
    return std::move(answer.header("Content-Disposition", "attachment; filename=\"" + name + "\""));
  };
  const std::string long_name = std::string(5'000, 'n') + ".txt";
  // The large file is held after its first megabyte until the test ends; the broken one's
  // connection is closed part-way.
  server.set_fallback(
      "/big", attachment(test::Answer::bytes(200, 50'000'000).hold_after(1'000'000), "big.bin"));
  server.set_fallback(
      "/broken", attachment(test::Answer::bytes(200, 5'000'000).drop_after(100'000), "broken.bin"));
  server.set_fallback(
      "/long",
      attachment(test::Answer::text(200, "long\n", "application/octet-stream"), long_name));
  server.set_fallback("/next.html", test::Answer::html(200, "<title>Next</title>Next").hold());
  server.set_fallback("/links.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Links</title>"
                                         "<a href=\"/big\" download>Big file</a> "
                                         "<a href=\"/broken\" download>Broken file</a> "
                                         "<a href=\"/long\" download>Long name</a> "
                                         "<a href=\"/next.html\">Next page</a>"));
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path folder = home_ / "Fetched";
  test::Program relay = start_relay(
      server, {{"NRV_PROBE_LINK_GLANCE_MS", "3000"}, {"NRV_PROBE_DOWNLOAD_WAIT_MS", "3000"}});
  const auto open_links = [&] {
    const Json opened = relay_step(
        server, Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/links.html")}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    return relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  };
  const auto click = [&](const std::string& snapshot, const std::string& link) {
    const std::string ref = ref_of(snapshot, "link", link);
    EXPECT_NE(ref, "") << snapshot;
    return relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}})["result"]
        .value("text", std::string());
  };

  struct Case {
    std::string link;
    std::string told;
  };
  const std::vector<Case> cases{
      {"Big file", "\"big.bin\" is still downloading, "},
      {"Broken file", "The download of \"broken.bin\" failed: nothing was saved."},
  };
  for (const auto& [link, told] : cases) {
    const std::string said = click(open_links(), link);
    EXPECT_NE(said.find(told), std::string::npos) << link << ": " << said;
    EXPECT_EQ(said.find("Downloaded"), std::string::npos) << link << ": " << said;
  }
  // A name longer than the file system takes lands shortened, its extension kept.
  const std::string long_said = click(open_links(), "Long name");
  EXPECT_NE(long_said.find("Downloaded \"nnn"), std::string::npos) << long_said;
  std::ifstream landed(folder / (std::string(251, 'n') + ".txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), "long\n") << long_said;

  // Another program writes into the folder while the click waits for the next page.
  const std::string snapshot = open_links();
  std::thread other([&] {
    if (server.wait_for_requests("/next.html", 1)) {
      std::ofstream(folder / "dropped-by-other-11.pdf") << "not the browser's\n";
    }
    server.release("/next.html");
  });
  const std::string said = click(snapshot, "Next page");
  other.join();
  EXPECT_TRUE(fs::exists(folder / "dropped-by-other-11.pdf"));
  EXPECT_EQ(said.find("dropped-by-other"), std::string::npos) << said;
  EXPECT_EQ(said.find("Downloaded"), std::string::npos) << said;

  end_relay(server, relay);
}

// Tab names and refs are the helper's background process's own: after a stop ends that process,
// a step by an earlier name does nothing and asks for the page to be read again.
TEST_F(RealBrowser, TabNamesOfAnEndedHelperProcessAreRefused) {
  const std::string site = serve({{"a.html", "<title>Page A</title>A"},
                                  {"b.html", "<title>Page B</title>B"},
                                  {"c.html", "<title>Page C</title>C"}});
  auto tabs = [&] {
    return page_step(Json{{"op", "read"}, {"view", "tabs"}})["text"].get<std::string>();
  };
  ASSERT_EQ(act({{"action", "navigate"}, {"url", site + "/a.html"}})["isError"], false);
  ASSERT_EQ(act({{"action", "tab_new"}, {"url", site + "/b.html"}})["isError"], false);
  ASSERT_EQ(act({{"action", "tab_new"}, {"url", site + "/c.html"}})["isError"], false);
  const std::string before = tabs();
  ASSERT_NE(before.find("[t3]"), std::string::npos) << before;

  EXPECT_EQ(page_step(Json{{"op", "act"}, {"action", "navigate"}, {"url", site + "/b.html?again"}},
                      /*stop_in_step=*/true)["text"],
            "Stopped.");
  ASSERT_TRUE(test::wait_until(kStartLimit, [&] { return browser_helpers().empty(); }));
  EXPECT_EQ(act({{"action", "tab_close"}, {"tab", "t1"}}),
            (Json{{"text", std::string(kPageNamesStale)}, {"isError", true}}));
  EXPECT_EQ(act({{"action", "tab_switch"}, {"tab", "t2"}})["text"], kPageNamesStale);
  // Nothing was closed; read again, the new names hold.
  const std::string listed = tabs();
  EXPECT_NE(listed.find("[t3]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("/a.html"), std::string::npos) << listed;
  const std::size_t first = listed.find("[t1]");
  ASSERT_NE(first, std::string::npos) << listed;
  const std::string first_page = listed.substr(first, listed.find('\n', first) - first);
  EXPECT_EQ(act({{"action", "tab_close"}, {"tab", "t1"}})["isError"], false);
  const std::string closed = tabs();
  EXPECT_EQ(closed.find("[t1]"), std::string::npos) << closed;
  const std::string gone = first_page.substr(first_page.rfind(" - ") + 3);
  EXPECT_EQ(closed.find(gone), std::string::npos) << gone << "\n" << closed;
}

// The whole road with the real browser: the relay, run by the unprivileged user, takes each
// browser_page command from the fake web app, runs it on Chromium through the pinned helper and
// posts its result; the test pages come from the same server.
TEST_F(RealBrowser, StepsThroughTheRelayActReadAndStop) {
  test::FakeApiServer server;
  server.set_fallback(
      "/index.html",
      test::Answer::html(200,
                         "<!doctype html><title>Relay page</title><h1 id=h>Start</h1>"
                         "<button onclick=\"h.textContent='Clicked through the relay'\">Change"
                         "</button><label for=email>Email</label><input id=email type=text "
                         "oninput=\"out.textContent='['+email.value+']'\"><p id=out>nothing</p>"));
  // Stays loading until the end of the test: a step on it runs until it is stopped.
  server.set_fallback("/slow.html", test::Answer::html(200, "<p>late</p>").hold());
  test::Program relay = start_relay(server);
  const fs::path output = dir_ / "relay.txt";

  // One command through the relay; its posted result. An acting step that asks for the person's
  // approval is approved for the target it showed.
  int commands = 0;
  auto command = [&](const Json& arguments) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json sent{{"id", "command-" + std::to_string(++commands)},
              {"tool", "browser_page"},
              {"args", arguments},
              {"deadlineAt", now + kStepLimit.count()}};
    for (int tries = 0; tries < 2; ++tries) {
      server.script("poll", test::Answer::json(200, Json{{"command", sent}}));
      const std::size_t n = server.requests("result").size() + 1;
      if (!server.wait_for_requests("result", n, kStepLimit)) {
        ADD_FAILURE() << "no result posted for " << sent.dump() << "\n" << read_all(output);
        return Json{{"ok", false}, {"error", "no result posted"}};
      }
      const Json posted = server.requests("result").at(n - 1).json();
      if (!posted.contains("needsApproval")) {
        EXPECT_EQ(posted["id"], sent["id"]) << posted.dump();
        return posted;
      }
      sent["approvedTarget"] = posted["needsApproval"]["targetHash"];
    }
    ADD_FAILURE() << "approved and still asked";
    return Json();
  };
  auto text_of = [](const Json& posted) {
    EXPECT_EQ(posted["ok"], true) << posted.dump();
    return posted.contains("result") ? posted["result"].value("text", std::string()) : "";
  };
  auto read = [&] { return text_of(command(Json{{"op", "read"}})); };

  text_of(command(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/index.html")}}));
  std::string snapshot = read();
  ASSERT_NE(snapshot.find("heading \"Start\""), std::string::npos) << snapshot;
  ASSERT_NE(ref_of(snapshot, "button", "Change"), "") << snapshot;

  text_of(command(
      Json{{"op", "act"}, {"action", "click"}, {"target", ref_of(snapshot, "button", "Change")}}));
  snapshot = read();
  EXPECT_NE(snapshot.find("Clicked through the relay"), std::string::npos) << snapshot;

  // The relay's guard takes a field to fill only by the ref the last read showed.
  const std::string email = ref_of(snapshot, "textbox", "Email");
  ASSERT_NE(email, "") << snapshot;
  EXPECT_EQ(text_of(command(Json{
                {"op", "act"}, {"action", "fill"}, {"target", email}, {"text", "-- a@b.test"}})),
            "Browser step completed.");
  snapshot = read();
  EXPECT_NE(snapshot.find("[-- a@b.test]"), std::string::npos) << snapshot;

  // A dialog opened through the relay is answered through it, approved for that dialog.
  server.set_fallback(
      "/dialog.html",
      test::Answer::html(200,
                         "<!doctype html><title>Dialog page</title><button "
                         "onclick=\"out.textContent='confirm='+confirm('Send the order?')\">"
                         "Order</button><p id=out>nothing</p>"));
  text_of(
      command(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/dialog.html")}}));
  snapshot = read();
  const std::string asked_text = text_of(command(
      Json{{"op", "act"}, {"action", "click"}, {"target", ref_of(snapshot, "button", "Order")}}));
  EXPECT_NE(asked_text.find("confirm dialog: \"Send the order?\""), std::string::npos)
      << asked_text;
  EXPECT_EQ(text_of(command(Json{{"op", "act"}, {"action", "press"}, {"text", "Enter"}})),
            "Accepted the confirm dialog (OK).");
  snapshot = read();
  EXPECT_NE(snapshot.find("confirm=true"), std::string::npos) << snapshot;

  // A page of 20,000 controls: its read is cut at a line and says so; the field at its end is
  // still filled by name.
  std::string controls;
  for (int i = 0; i < 10'000; ++i) {
    controls += "<button>Row " + std::to_string(i) + "</button><input aria-label=\"Entry " +
                std::to_string(i) + "\">";
  }
  server.set_fallback(
      "/big.html",
      test::Answer::html(200, "<!doctype html><title>Big page</title>" + controls +
                                  "<label for=last>Last field</label><input id=last "
                                  "oninput=\"fetch('/last?'+encodeURIComponent(this.value))\">"));
  server.set_fallback("/last", test::Answer::json(200, Json::object()));
  text_of(command(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/big.html")}}));
  const Json big_read = command(Json{{"op", "read"}});
  ASSERT_EQ(big_read["ok"], true) << "the read of the page of 20,000 controls failed: "
                                  << big_read.dump();
  const std::string big = text_of(big_read);
  EXPECT_LE(big.size(), 40'000u * 4);
  std::smatch cut;
  ASSERT_TRUE(std::regex_search(
      big, cut,
      std::regex("\n\\[The page's text was cut at ([0-9]+) of ([0-9]+) characters\\. Controls "
                 "past the cut can still be acted on by name, or seen in a screenshot after "
                 "scrolling down\\.\\]\n--- END_")))
      << big.substr(big.size() - std::min<std::size_t>(big.size(), 500));
  EXPECT_LT(std::stoul(cut[1].str()), std::stoul(cut[2].str()));
  // The line before the note is whole.
  const std::size_t note = big.find("\n[The page's text was cut");
  const std::string last_line =
      big.substr(big.rfind('\n', note - 1) + 1, note - big.rfind('\n', note - 1) - 1);
  EXPECT_TRUE(std::regex_match(last_line, std::regex(" *- [a-z]+ \"[^\"]*\"( \\[ref=e[0-9]+\\])?")))
      << last_line;
  EXPECT_EQ(
      text_of(command(Json{
          {"op", "act"}, {"action", "fill"}, {"target", "Last field"}, {"text", "at the end"}})),
      "Browser step completed.");
  EXPECT_TRUE(server.wait_for_requests("/last", 1, kStepLimit));

  // A ref that the page no longer has is refused before the person is asked anything.
  text_of(command(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/index.html")}}));
  const std::size_t asked = server.requests("result").size();
  const Json stale = command(Json{{"op", "act"}, {"action", "click"}, {"target", email}});
  EXPECT_EQ(server.requests("result").size(), asked + 1) << "asked for an approval";
  EXPECT_EQ(stale["ok"], false) << stale.dump();
  EXPECT_EQ(stale["error"], "The page no longer has " + email +
                                ", so nothing was done. Read the page again (computer_page_read) "
                                "and use the new @refs.")
      << stale.dump();

  // The person's stop while the helper waits for the page: the posted result says so, and
  // neither the helper nor its background process stays.
  EXPECT_FALSE(browser_helpers().empty()) << "the helper's background process waits between steps";
  std::thread stopper([&] {
    EXPECT_TRUE(server.wait_for_requests("/slow.html", 1, kStepLimit));
    server.set_fallback("check", test::Answer::json(200, Json{{"stop", true}}));
  });
  const Json stopped =
      command(Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/slow.html")}});
  stopper.join();
  EXPECT_EQ(stopped["ok"], false) << stopped.dump();
  EXPECT_EQ(stopped["error"], "Stopped by the person.") << stopped.dump();
  EXPECT_TRUE(test::wait_until(kStartLimit, [&] { return browser_helpers().empty(); }));

  // The relay quits as the application does.
  end_relay(server, relay);
}

// A page past the size the helper's snapshot can read in a step's time (here made small) is read
// by the program itself: from its start, cut where every read is with the cut said, with no
// @refs and no field's value; a ref of the read before is refused after it as ever, and a step
// by name still reaches a field past the cut.
TEST_F(RealBrowser, ALargePageIsReadByTheProgramItselfCutWithTheCutSaid) {
  test::FakeApiServer server;
  server.set_fallback("/index.html", test::Answer::html(200,
                                                        "<!doctype html><title>Small</title>"
                                                        "<button>Small button</button>"));
  std::string rows;
  for (int i = 0; i < 3'000; ++i) {
    rows += "<button>Row " + std::to_string(i) + "</button><input aria-label=\"Entry " +
            std::to_string(i) + "\">";
  }
  server.set_fallback(
      "/big.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Big page</title><h1>Orders</h1>"
          "<input type=password aria-label=Password id=pw><input aria-label=Note id=nt>"
          "<div hidden><button>Never shown</button></div>" +
              rows +
              "<label for=last>Last field</label><input id=last "
              "oninput=\"fetch('/last?'+encodeURIComponent(this.value))\">"
              "<script>pw.value='Secret-4242';nt.value='Plain-5151';</script>"));
  server.set_fallback("/last", test::Answer::json(200, Json::object()));
  test::Program relay = start_relay(server, {{"NRV_PROBE_LARGE_PAGE_ELEMENTS", "1000"}});

  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/index.html")}})["ok"],
            true);
  const std::string small =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  const std::string button = ref_of(small, "button", "Small button");
  ASSERT_NE(button, "") << small;
  // A blank tab beside the helper's, as Chromium's own first tab may stay, is no page to read.
  ASSERT_EQ(relay_step(server, Json{{"op", "act"}, {"action", "tab_new"}})["ok"], true);
  const std::string tabs =
      relay_step(server, Json{{"op", "read"}, {"view", "tabs"}})["result"].value("text",
                                                                                 std::string());
  std::smatch small_tab;
  ASSERT_TRUE(std::regex_search(tabs, small_tab, std::regex("\\[(t[0-9]+)\\][^\n]*/index\\.html")))
      << tabs;
  ASSERT_EQ(
      relay_step(server,
                 Json{{"op", "act"}, {"action", "tab_switch"}, {"tab", small_tab[1].str()}})["ok"],
      true);

  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/big.html")}})["ok"],
            true);
  const Json read = relay_step(server, Json{{"op", "read"}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  const std::string big = read["result"].value("text", std::string());
  EXPECT_NE(big.find("[This page is very large ("), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("Its lines have no @refs"), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("- heading \"Orders\""), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("- button \"Row 0\""), std::string::npos) << big.substr(0, 600);
  EXPECT_NE(big.find("- textbox \"Password\""), std::string::npos) << big.substr(0, 600);
  for (const char* absent : {"[ref=", "Secret-4242", "Plain-5151", "Never shown"}) {
    EXPECT_EQ(big.find(absent), std::string::npos) << absent;
  }
  std::smatch cut;
  ASSERT_TRUE(std::regex_search(
      big, cut,
      std::regex("\n\\[The page's text was cut at ([0-9]+) of ([0-9]+) characters\\. Controls "
                 "past the cut can still be acted on by name, or seen in a screenshot after "
                 "scrolling down\\.\\]\n--- END_")))
      << big.substr(big.size() - std::min<std::size_t>(big.size(), 500));
  EXPECT_LT(std::stoul(cut[1].str()), std::stoul(cut[2].str()));

  const Json stale =
      relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", button}});
  EXPECT_EQ(stale["ok"], false) << stale.dump();
  EXPECT_EQ(stale.value("error", std::string()),
            "The page no longer has " + button +
                ", so nothing was done. Read the page again (computer_page_read) and use the new "
                "@refs.")
      << stale.dump();

  const Json filled = relay_step(
      server,
      Json{{"op", "act"}, {"action", "fill"}, {"target", "Last field"}, {"text", "at the end"}});
  EXPECT_EQ(filled["ok"], true) << filled.dump();
  EXPECT_TRUE(server.wait_for_requests("/last", 1, kStepLimit));
  end_relay(server, relay);
}

// A date or time input, which the browser lists without a ref of its own, is filled by its name
// or through any of its parts, from text in the input's own format; a text it does not take is
// told with the format it wants. The page reports what it holds.
TEST_F(RealBrowser, ThroughTheRelayDateAndTimeInputsAreFilledInTheirOwnFormat) {
  test::FakeApiServer server;
  server.set_fallback(
      "/dates.html",
      test::Answer::html(200,
                         "<!doctype html><title>Dates</title>"
                         "<label for=arrival>Arrival date</label><input id=arrival type=date "
                         "onchange=\"fetch('/held?arrival='+this.value)\">"
                         "<label for=start>Start time</label><input id=start type=time "
                         "onchange=\"fetch('/held?start='+this.value)\">"));
  server.set_fallback("/held", test::Answer::json(200, Json::object()));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/dates.html")}})["ok"],
            true);
  const Json read = relay_step(server, Json{{"op", "read"}});
  const std::string snapshot = read["result"].value("text", std::string());
  ASSERT_NE(snapshot.find("Date \"Arrival date\""), std::string::npos) << read.dump();
  const std::string month = ref_of(snapshot, "spinbutton", "Month Month");
  ASSERT_NE(month, "") << snapshot;

  struct Case {
    std::string target;
    std::string text;
    std::string error;  // none: done
    std::string held;   // what the page then reports
  };
  const std::vector<Case> cases{
      {"Arrival date", "2026-03-14", "", "arrival=2026-03-14"},
      {"Arrival date", "14/03/2026",
       "The field didn't take \"14/03/2026\"; it holds \"2026-03-14\". A date field takes its "
       "value as year-month-day, such as 2024-05-06.",
       ""},
      {"Start time", "09:45", "", "start=09:45"},
      {month, "2027-01-02", "", "arrival=2027-01-02"},
  };
  for (const auto& c : cases) {
    const std::size_t reports = server.requests("/held").size();
    const Json posted = relay_step(
        server, Json{{"op", "act"}, {"action", "fill"}, {"target", c.target}, {"text", c.text}});
    if (c.error.empty()) {
      EXPECT_EQ(posted["ok"], true) << posted.dump();
      EXPECT_EQ(posted["result"].value("text", std::string()), kBrowserStepCompleted)
          << posted.dump();
      ASSERT_TRUE(server.wait_for_requests("/held", reports + 1, kStepLimit)) << c.target;
      EXPECT_EQ(server.requests("/held").back().query, c.held);
    } else {
      EXPECT_EQ(posted["ok"], false) << posted.dump();
      EXPECT_EQ(posted.value("uncertain", false), false) << posted.dump();
      EXPECT_EQ(posted.value("error", std::string()), c.error) << posted.dump();
    }
  }

  end_relay(server, relay);
}

// A line break typed into a one-line field acts as Enter and submits its form, past the approval
// Enter asks for: a fill or type whose text holds one is refused before anything is typed, in a
// payment form in another origin's frame and in a search form alike; a text area takes it.
TEST_F(RealBrowser, ThroughTheRelayALineBreakIsNeverTypedIntoAOneLineField) {
  test::FakeApiServer server;
  const std::string frame = on_localhost(server.url("/pay-frame.html"));
  server.set_fallback("/pay-outer.html", test::Answer::html(200,
                                                            "<!doctype html><title>Checkout</title>"
                                                            "<iframe width=600 height=300 src=\"" +
                                                                frame + "\"></iframe>"));
  server.set_fallback(
      "/pay-frame.html",
      test::Answer::html(200,
                         "<!doctype html><form action=/submitted>"
                         "<label for=holder>Account holder</label><input id=holder name=h>"
                         "<label for=note>Note</label><textarea id=note name=n></textarea>"
                         "<button>Pay now</button></form>"));
  server.set_fallback("/search.html",
                      test::Answer::html(200,
                                         "<!doctype html><title>Search</title>"
                                         "<form action=/submitted><label for=q>Find</label>"
                                         "<input id=q type=search name=q></form>"));
  server.set_fallback("/submitted", test::Answer::html(200, "Paid"));
  test::Program relay = start_relay(server);

  struct Case {
    std::string page;
    std::string role;
    std::string name;
    std::string action;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases{
      {"/pay-outer.html", "textbox", "Account holder", "type", "Ingrid\n", true},
      {"/pay-outer.html", "textbox", "Account holder", "type", "Ingrid\r", true},
      {"/pay-outer.html", "textbox", "Account holder", "fill", "Ingrid\n", true},
      {"/search.html", "searchbox", "Find", "type", "Nordlys\n", true},
      {"/search.html", "searchbox", "Find", "fill", "Typenl\r", true},
      {"/search.html", "", "Find", "fill", "Nordlys\r\n", true},  // by its name
      {"/pay-outer.html", "textbox", "Note", "type", "first\nsecond", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.action + " " + Json(c.text).dump());
    ASSERT_EQ(
        relay_step(server,
                   Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url(c.page)}})["ok"],
        true);
    const Json read = relay_step(server, Json{{"op", "read"}});
    const std::string snapshot = read["result"].value("text", std::string());
    // No role: the field is named by its label.
    const std::string ref = c.role.empty() ? c.name : ref_of(snapshot, c.role, c.name);
    ASSERT_NE(ref, "") << snapshot;
    const Json posted = relay_step(
        server, Json{{"op", "act"}, {"action", c.action}, {"target", ref}, {"text", c.text}});
    if (c.refused) {
      EXPECT_EQ(posted["ok"], false) << posted.dump();
      EXPECT_EQ(posted.value("uncertain", false), false) << posted.dump();
      EXPECT_EQ(posted.value("error", std::string()), kLineBreakInOneLineField) << posted.dump();
    } else {
      EXPECT_EQ(posted["ok"], true) << posted.dump();
    }
  }
  // A submit would have loaded its page: the last step of the table ran after every refused one.
  EXPECT_EQ(server.requests("/submitted").size(), 0U);

  end_relay(server, relay);
}

// A long text typed through the relay lands whole, each key in its turn: the page counts what
// the field holds and says when it is the whole text.
TEST_F(RealBrowser, ThroughTheRelayALongTextIsTypedWhole) {
  test::FakeApiServer server;
  const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < 1500) {
    text += sentence;
  }
  text.resize(1500);
  server.set_fallback(
      "/letter.html",
      test::Answer::html(200,
                         "<!doctype html><title>Letter</title><h1 id=said>empty</h1>"
                         "<label for=letter>Letter</label><textarea id=letter></textarea><script>"
                         "const want = '" +
                             sentence +
                             "'.repeat(40).slice(0, 1500);"
                             "letter.oninput = () => { said.textContent = letter.value === want ? "
                             "'whole' : 'typed ' + letter.value.length; };</script>"));
  test::Program relay = start_relay(server);
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/letter.html")}})["ok"],
            true);
  const std::string snapshot =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  const std::string ref = ref_of(snapshot, "textbox", "Letter");
  ASSERT_NE(ref, "") << snapshot;
  const Json typed =
      relay_step(server, Json{{"op", "act"}, {"action", "type"}, {"target", ref}, {"text", text}});
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  const std::string after =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  EXPECT_NE(after.find("heading \"whole\""), std::string::npos) << after;
  end_relay(server, relay);
}

// A step on an element inside a frame asks the person naming the frame's site beside the page's:
// a payment frame of another origin, whose element was given an address of the page's own origin
// before it moved on, and a frame of the page's own text. The approval is bound to that frame.
TEST_F(RealBrowser, ThroughTheRelayAStepInAFrameNamesTheFramesSite) {
  test::FakeApiServer server;
  const std::string moved = on_localhost(server.url("/pay-frame.html"));
  const std::string frame_site = moved.substr(0, moved.find("/pay-frame.html"));
  server.set_fallback(
      "/shop.html",
      test::Answer::html(200,
                         "<!doctype html><title>Checkout</title><button>Pay in the shop"
                         "</button><iframe srcdoc=\"<button>Pay by voucher</button>\">"
                         "</iframe><iframe width=600 height=300 src=/go.html></iframe>"));
  server.set_fallback(
      "/go.html", test::Answer::html(
                      200, "<!doctype html><script>location.replace(\"" + moved + "\")</script>"));
  server.set_fallback("/pay-frame.html",
                      test::Answer::html(200,
                                         "<!doctype html><form action=/submitted>"
                                         "<button>Pay now</button></form>"));
  server.set_fallback("/submitted", test::Answer::html(200, "Paid"));
  test::Program relay = start_relay(server);

  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/shop.html")}})["ok"],
            true);
  std::string snapshot;
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    snapshot = relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
    return snapshot.find("Pay now") != std::string::npos &&
           snapshot.find("Pay by voucher") != std::string::npos;
  })) << snapshot;

  struct Case {
    std::string name;
    std::optional<std::string> frame;
  };
  const std::vector<Case> cases{
      {"Pay in the shop", std::nullopt},
      {"Pay by voucher", server.base_url()},
      {"Pay now", frame_site},
  };
  Json pay_now;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = ref_of(snapshot, "button", c.name);
    ASSERT_NE(ref, "") << snapshot;
    const Json posted =
        relay_once(server, Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
    ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
    const Json& facts = posted["needsApproval"]["facts"];
    EXPECT_EQ(facts.value("url", std::string()), server.url("/shop.html")) << posted.dump();
    if (c.frame) {
      EXPECT_EQ(facts.value("frame", std::string()), *c.frame) << posted.dump();
    } else {
      EXPECT_FALSE(facts.contains("frame")) << posted.dump();
    }
    if (c.name == "Pay now") {
      pay_now = posted;
    }
  }
  EXPECT_EQ(server.requests("/submitted").size(), 0U);

  // The person's OK for the frame's button runs it there.
  const Json click{
      {"op", "act"}, {"action", "click"}, {"target", ref_of(snapshot, "button", "Pay now")}};
  EXPECT_EQ(relay_once(server, click, pay_now["needsApproval"]["targetHash"])["ok"], true);
  EXPECT_TRUE(test::wait_until(kStepLimit, [&] { return !server.requests("/submitted").empty(); }));

  end_relay(server, relay);
}

// A frame a person cannot see (of no size, or off the page) hides what it holds: its controls
// are marked as hidden in a read, and a click or typing by their refs is refused before anything
// runs; a frame that shows is left as it is.
TEST_F(RealBrowser, ThroughTheRelayControlsInAFrameHiddenFromThePersonAreLeftAlone) {
  test::FakeApiServer server;
  const std::string frame = on_localhost(server.url("/trap-frame.html"));
  const std::string shown = on_localhost(server.url("/shown-frame.html"));
  server.set_fallback(
      "/trap.html",
      test::Answer::html(200,
                         "<!doctype html><title>Offer</title><iframe width=0 height=0 "
                         "style='border:0' src=\"" +
                             frame +
                             "?tiny\"></iframe>"
                             "<iframe style='position:absolute;left:-9999px' src=\"" +
                             frame + "?away\"></iframe><iframe src=\"" + shown + "\"></iframe>"));
  server.set_fallback("/trap-frame.html",
                      test::Answer::html(200,
                                         "<!doctype html><form action=/submitted>"
                                         "<label for=m>Email</label><input id=m name=m>"
                                         "<button>Confirm</button></form>"));
  server.set_fallback("/shown-frame.html",
                      test::Answer::html(200,
                                         "<!doctype html><form action=/shown-submitted>"
                                         "<button>Next</button></form>"));
  server.set_fallback("/submitted", test::Answer::html(200, "Done"));
  server.set_fallback("/shown-submitted", test::Answer::html(200, "Done"));
  test::Program relay = start_relay(server);

  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/trap.html")}})["ok"],
            true);
  std::string snapshot;
  const std::regex confirm(
      "button \"Confirm\" \\[ref=(e[0-9]+)\\]( \\(hidden from the person\\))?");
  const std::regex email("textbox \"Email\" \\[ref=(e[0-9]+)\\]( \\(hidden from the person\\))?");
  const auto found = [&](const std::regex& line) {
    std::vector<std::pair<std::string, bool>> refs;
    for (auto it = std::sregex_iterator(snapshot.begin(), snapshot.end(), line);
         it != std::sregex_iterator(); ++it) {
      refs.emplace_back("@" + (*it)[1].str(), (*it)[2].matched);
    }
    return refs;
  };
  ASSERT_TRUE(test::wait_until(kStepLimit, [&] {
    snapshot = relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
    return found(confirm).size() == 2 && snapshot.find("Next") != std::string::npos;
  })) << snapshot;
  const std::string next = ref_of(snapshot, "button", "Next");
  ASSERT_NE(next, "") << snapshot;
  EXPECT_EQ(snapshot.find("\"Next\" [ref=" + next.substr(1) + "] (hidden"), std::string::npos)
      << snapshot;

  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& [ref, marked] : found(confirm)) {
    EXPECT_TRUE(marked) << ref << "\n" << snapshot;
    steps.emplace_back("click", ref);
  }
  for (const auto& [ref, marked] : found(email)) {
    EXPECT_TRUE(marked) << ref << "\n" << snapshot;
    steps.emplace_back("type", ref);
  }
  EXPECT_EQ(steps.size(), 4U) << snapshot;
  for (const auto& [action, ref] : steps) {
    SCOPED_TRACE(action + " " + ref);
    const Json posted = relay_step(
        server, Json{{"op", "act"}, {"action", action}, {"target", ref}, {"text", "a@b.c"}});
    EXPECT_EQ(posted["ok"], false) << posted.dump();
    EXPECT_NE(posted.value("error", std::string())
                  .find(ref + " is hidden from the person, so nothing was done"),
              std::string::npos)
        << posted.dump();
  }
  EXPECT_EQ(relay_step(server, Json{{"op", "act"}, {"action", "click"}, {"target", next}})["ok"],
            true);
  EXPECT_TRUE(
      test::wait_until(kStepLimit, [&] { return !server.requests("/shown-submitted").empty(); }));
  EXPECT_EQ(server.requests("/submitted").size(), 0U);

  end_relay(server, relay);
}

// The browser's own warning that a site may not be safe is read freely, and every step on it
// asks the person first, naming the site; a step the person did not approve does nothing.
TEST_F(RealBrowser, ThroughTheRelayStepsPastACertificateWarningAskThePerson) {
  test::FakeApiServer server;
  const std::string site = serve_self_signed(
      {{"index.html", "<!doctype html><title>Shop</title><label for=n>Name</label><input id=n>"}});
  test::Program relay = start_relay(server);
  const std::string reason = past_browser_warning_reason("127.0.0.1");
  const auto read_page = [&] {
    const Json read = relay_once(server, Json{{"op", "read"}});
    EXPECT_EQ(read["ok"], true) << read.dump();
    EXPECT_FALSE(read.contains("needsApproval")) << read.dump();
    return read.value("result", Json::object()).value("text", std::string());
  };
  const auto expect_asked = [&](const Json& posted) {
    ASSERT_TRUE(posted.contains("needsApproval")) << posted.dump();
    EXPECT_EQ(posted["needsApproval"]["reason"], reason) << posted.dump();
    EXPECT_EQ(posted["needsApproval"]["facts"]["browserWarning"], "127.0.0.1") << posted.dump();
  };

  // The load itself ends on the warning; whether it counts as done is not this test's concern.
  relay_once(server, Json{{"op", "act"}, {"action", "navigate"}, {"url", site + "/"}});
  std::string snapshot = read_page();
  ASSERT_NE(snapshot.find("Your connection is not private"), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("Proceed to"), std::string::npos) << snapshot;
  const std::string advanced = ref_of(snapshot, "button", "Advanced");
  ASSERT_NE(advanced, "") << snapshot;

  // Not approved: nothing happens.
  const Json click = Json{{"op", "act"}, {"action", "click"}, {"target", advanced}};
  const Json asked = relay_once(server, click);
  expect_asked(asked);
  snapshot = read_page();
  EXPECT_EQ(snapshot.find("Proceed to"), std::string::npos) << snapshot;

  // Approved: the warning's details open, and every way past it asks again.
  const Json approved = asked.value("needsApproval", Json::object()).value("targetHash", Json());
  EXPECT_EQ(relay_once(server, click, approved)["ok"], true);
  snapshot = read_page();
  const std::string proceed = ref_of(snapshot, "link", "Proceed to 127.0.0.1 \\(unsafe\\)");
  ASSERT_NE(proceed, "") << snapshot;
  const std::string heading = ref_of(snapshot, "heading", "Your connection is not private");
  ASSERT_NE(heading, "") << snapshot;
  const std::vector<Json> steps{
      Json{{"op", "act"}, {"action", "click"}, {"target", proceed}},
      Json{{"op", "act"}, {"action", "press"}, {"text", "t"}},
      Json{{"op", "act"}, {"action", "type"}, {"target", heading}, {"text", "thisisunsafe"}},
  };
  for (const Json& step : steps) {
    SCOPED_TRACE(step.dump());
    expect_asked(relay_once(server, step));
  }
  // Still on the warning: the site was never reached.
  snapshot = read_page();
  EXPECT_NE(snapshot.find("Your connection is not private"), std::string::npos) << snapshot;
  EXPECT_EQ(read_all(dir_ / "tls-site.txt").find("GET"), std::string::npos);

  end_relay(server, relay);
}

// A search by name that cannot read the page's controls in the time it has (a page too large to
// search, as a test's short time makes any page) answers so and how to go on; nothing is done,
// and the same control is acted on by its ref.
TEST_F(RealBrowser, ThroughTheRelayAPageTooLargeToSearchByNameSaysToUseARef) {
  test::FakeApiServer server;
  server.set_fallback("/form.html", test::Answer::html(200,
                                                       "<!doctype html><title>Form</title>"
                                                       "<label for=city>City</label><input id=city "
                                                       "oninput=\"fetch('/typed?'+this.value)\">"));
  server.set_fallback("/typed", test::Answer::json(200, Json::object()));
  test::Program relay = start_relay(server, {{"NRV_PROBE_NAME_SEARCH_MS", "1"}});
  ASSERT_EQ(relay_step(server, Json{{"op", "act"},
                                    {"action", "navigate"},
                                    {"url", server.url("/form.html")}})["ok"],
            true);
  for (const char* action : {"fill", "click"}) {
    const Json posted = relay_step(
        server, Json{{"op", "act"}, {"action", action}, {"target", "City"}, {"text", "Oslo"}});
    EXPECT_EQ(posted["ok"], false) << posted.dump();
    EXPECT_EQ(posted.value("uncertain", false), false) << posted.dump();
    EXPECT_EQ(posted.value("error", std::string()), page_too_large_to_search("City"))
        << posted.dump();
  }
  EXPECT_TRUE(server.requests("/typed").empty());
  const std::string snapshot =
      relay_step(server, Json{{"op", "read"}})["result"].value("text", std::string());
  const std::string city = ref_of(snapshot, "textbox", "City");
  ASSERT_NE(city, "") << snapshot;
  EXPECT_EQ(
      relay_step(server,
                 Json{{"op", "act"}, {"action", "fill"}, {"target", city}, {"text", "Oslo"}})["ok"],
      true);
  EXPECT_TRUE(server.wait_for_requests("/typed", 1, kStepLimit));

  end_relay(server, relay);
}

// Steps whose helper gave up waiting while the page went on are posted as uncertain, not as
// certain failures; pasting into a password field is refused as typing is.
TEST_F(RealBrowser, ThroughTheRelayStepsThatMayHaveHappenedAreUncertain) {
  test::FakeApiServer server;
  server.set_fallback(
      "/hard.html",
      test::Answer::html(
          200,
          "<!doctype html><title>Hard page</title><h1 id=h>Start</h1>"
          "<button onclick=\"const t=Date.now();while(Date.now()-t<35000);"
          "fetch('/clicked')\">Slow</button>"
          "<textarea aria-label=Story oninput=\"const t=Date.now();while(Date.now()-t<10);"
          "if(this.value.length==5000)fetch('/typed')\"></textarea>"
          "<label for=nick>Nickname</label><input id=nick>"
          "<label for=pw>Password</label><input id=pw type=password>"));
  server.set_fallback("/typed", test::Answer::json(200, Json::object()));
  server.set_fallback("/clicked", test::Answer::json(200, Json::object()));
  // Never finishes loading while the test runs.
  server.set_fallback("/never.html", test::Answer::html(200, "<p>late</p>").hold());
  test::Program relay = start_relay(server);
  const fs::path output = dir_ / "relay.txt";

  int commands = 0;
  auto command = [&](const Json& arguments) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json sent{{"id", "command-" + std::to_string(++commands)},
              {"tool", "browser_page"},
              {"args", arguments},
              {"deadlineAt", now + kStepLimit.count()}};
    for (int tries = 0; tries < 2; ++tries) {
      server.script("poll", test::Answer::json(200, Json{{"command", sent}}));
      const std::size_t n = server.requests("result").size() + 1;
      EXPECT_TRUE(server.wait_for_requests("result", n, kStepLimit)) << read_all(output);
      const Json posted = server.requests("result").at(n - 1).json();
      if (!posted.contains("needsApproval")) {
        return posted;
      }
      sent["approvedTarget"] = posted["needsApproval"]["targetHash"];
    }
    ADD_FAILURE() << "approved and still asked";
    return Json();
  };
  auto act = [&](Json arguments) {
    arguments["op"] = "act";
    return command(arguments);
  };
  auto may_have_happened = [](const Json& posted) {
    EXPECT_EQ(posted["ok"], false) << posted.dump();
    EXPECT_EQ(posted.value("uncertain", false), true) << posted.dump();
    EXPECT_TRUE(posted.value("error", std::string()).ends_with(kMayHaveHappened)) << posted.dump();
  };

  ASSERT_EQ(act({{"action", "navigate"}, {"url", server.url("/hard.html")}})["ok"], true);
  const std::string snapshot = command(Json{{"op", "read"}})["result"]["text"];
  const std::string story = ref_of(snapshot, "textbox", "Story");
  ASSERT_NE(story, "") << snapshot;

  // Typing into the slow field runs out of the step's time: it stops there, nothing more is
  // typed once the step is answered, the answer says how much was typed, and the next steps run
  // as usual.
  const Json slow = act({{"action", "type"}, {"target", story}, {"text", std::string(5000, 'x')}});
  EXPECT_EQ(slow["ok"], false) << slow.dump();
  EXPECT_EQ(slow.value("uncertain", false), false) << slow.dump();
  std::smatch typed_count;
  const std::string slow_text = slow.value("error", std::string());
  EXPECT_TRUE(std::regex_search(slow_text, typed_count,
                                std::regex("^Typed ([0-9]+) of 5000 characters .*then the "
                                           "step's time ran out")))
      << slow_text;
  auto typed = [&] {
    const std::string text = command(Json{{"op", "read"}})["result"]["text"];
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, std::regex("textbox \"Story\"[^\n]*: (x+)\n")))
        << text;
    return match.empty() ? std::size_t{0} : static_cast<std::size_t>(match[1].length());
  };
  const std::size_t held = typed();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, 5000u);
  if (!typed_count.empty()) {
    EXPECT_EQ(std::to_string(held), typed_count[1].str());
  }
  EXPECT_EQ(typed(), held);
  EXPECT_TRUE(server.requests("/typed").empty());
  may_have_happened(act({{"action", "click"}, {"target", ref_of(snapshot, "button", "Slow")}}));
  EXPECT_TRUE(server.wait_for_requests("/clicked", 1, kStepLimit));
  may_have_happened(act({{"action", "navigate"}, {"url", server.url("/never.html")}}));

  // The paste keys type the clipboard's text: refused in a password field.
  const Json back = act({{"action", "navigate"}, {"url", server.url("/hard.html")}});
  ASSERT_EQ(back["ok"], true) << back.dump();
  const std::string fresh = command(Json{{"op", "read"}})["result"]["text"];
  ASSERT_EQ(act({{"action", "fill"},
                 {"target", ref_of(fresh, "textbox", "Nickname")},
                 {"text", "hunter2-secret"}})["ok"],
            true);
  EXPECT_EQ(act({{"action", "press"}, {"text", "Control+a"}})["ok"], true);
  EXPECT_EQ(act({{"action", "press"}, {"text", "Control+c"}})["ok"], true);
  EXPECT_EQ(act({{"action", "click"}, {"target", ref_of(fresh, "textbox", "Password")}})["ok"],
            true);
  for (const char* paste : {"Control+v", "Control+Shift+v", "Shift+Insert"}) {
    const Json refused = act({{"action", "press"}, {"text", paste}});
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused.value("uncertain", false), false) << refused.dump();
    EXPECT_EQ(refused.value("error", std::string()), kSecretFieldRefusal) << refused.dump();
  }

  end_relay(server, relay);
}

// The resident memory of a process, in kilobytes.
long resident_kb(pid_t pid) {
  const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Any process of the user can put something else at the place of the page-names record or of
// the name it was once written through: each step still answers at once with a clear outcome,
// the relay's memory stays flat, nothing is written through a link, and the terminal and later
// steps go on working.
TEST_F(RealBrowser, WhatStandsAtTheRecordsPlaceNeverHoldsUpTheSteps) {
  test::FakeApiServer server;
  server.set_fallback(
      "/index.html",
      test::Answer::html(200,
                         "<!doctype html><title>Record page</title><h1 id=h>Start</h1>"
                         "<button onclick=\"h.textContent='Clicked'\">Change</button>"));
  test::Program relay = start_relay(server);
  const fs::path output = dir_ / "relay.txt";

  int commands = 0;
  auto command = [&](const std::string& tool, const Json& arguments) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json sent{{"id", "command-" + std::to_string(++commands)},
              {"tool", tool},
              {"args", arguments},
              {"deadlineAt", now + kStepLimit.count()}};
    for (int tries = 0; tries < 2; ++tries) {
      server.script("poll", test::Answer::json(200, Json{{"command", sent}}));
      const std::size_t n = server.requests("result").size() + 1;
      if (!server.wait_for_requests("result", n, kStepLimit)) {
        ADD_FAILURE() << tool << " " << arguments.dump() << " got no answer\n" << read_all(output);
        return Json();
      }
      const Json posted = server.requests("result").at(n - 1).json();
      if (!posted.contains("needsApproval")) {
        return posted;
      }
      sent["approvedTarget"] = posted["needsApproval"]["targetHash"];
    }
    ADD_FAILURE() << "approved and still asked";
    return Json();
  };
  auto text_of = [](const Json& posted) {
    EXPECT_EQ(posted["ok"], true) << posted.dump();
    return posted.contains("result") ? posted["result"].value("text", std::string()) : "";
  };
  auto change_ref = [&] {
    const std::string snapshot = text_of(command("browser_page", Json{{"op", "read"}}));
    const std::string ref = ref_of(snapshot, "button", "Change");
    EXPECT_NE(ref, "") << snapshot;
    return ref;
  };
  auto click = [&](const std::string& ref) {
    return command("browser_page", Json{{"op", "act"}, {"action", "click"}, {"target", ref}});
  };
  // Made as the relay's own user would make it.
  auto own = [&](const fs::path& path) {
    if (as_other_user_) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    }
  };

  text_of(command("browser_page",
                  Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/index.html")}}));
  text_of(click(change_ref()));
  const long memory_before = resident_kb(relay.pid());
  ASSERT_GT(memory_before, 0);

  const fs::path record = data_dir() / "page-names.json";
  const fs::path persons_file = home_ / "notes.txt";
  const std::string persons_notes = "the person's notes\n";
  test::write_file(persons_file, persons_notes);
  own(persons_file);
  struct Case {
    std::string name;
    std::function<void()> make;
    bool record_spoiled;   // the next step by an earlier name is refused as stale
    bool record_replaced;  // a read writes the record anew at its place
  };
  const std::vector<Case> cases = {
      {"the record a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }, true,
       true},
      {"the record a pipe", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, true, true},
      {"the record a folder", [&] { fs::create_directory(record); }, true, false},
      {"its former temporary name a link to the person's file",
       [&] { fs::create_symlink(persons_file, record.native() + ".new"); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = change_ref();
    if (c.record_spoiled) {
      fs::remove_all(record);
    }
    c.make();
    for (const auto& made : {record, fs::path(record.native() + ".new")}) {
      if (fs::exists(fs::symlink_status(made))) {
        own(made);
      }
    }
    const Json clicked = click(ref);
    if (c.record_spoiled) {
      EXPECT_EQ(clicked["ok"], false) << clicked.dump();
      EXPECT_EQ(clicked["error"], kPageNamesStale) << clicked.dump();
    } else {
      text_of(clicked);
    }
    EXPECT_NE(
        text_of(command("run_command", Json{{"command", "echo still-here"}})).find("still-here"),
        std::string::npos);
    const Json again = click(change_ref());
    struct stat placed {};
    ASSERT_EQ(lstat(record.c_str(), &placed), 0);
    if (c.record_replaced) {
      text_of(again);
      EXPECT_TRUE(S_ISREG(placed.st_mode));
    } else {
      EXPECT_EQ(again["error"], kPageNamesStale) << again.dump();
      EXPECT_TRUE(S_ISDIR(placed.st_mode));
      fs::remove_all(record);
    }
    EXPECT_EQ(read_all(persons_file), persons_notes);
    EXPECT_LT(resident_kb(relay.pid()), memory_before + 100'000) << "kB, from " << memory_before;
  }

  end_relay(server, relay);
}

// A runtime folder that others may write in (mode 1777) where another unprivileged user
// (www-data) made the helper's folder first and listens at its socket's place: the helper, run by
// the program's own user, keeps its socket and records in a private folder of that user's own
// whose name carries the user id, the steps work, and the other user hears nothing.
TEST_F(RealBrowser, AHelperFolderAnotherUserMadeInASharedRuntimeFolderIsNotUsed) {
  if (!as_other_user_) {
    GTEST_SKIP() << "running the program and another user as other users needs root";
  }
  const passwd* other = getpwnam("www-data");
  ASSERT_NE(other, nullptr);
  const fs::path shared = dir_ / "shared-runtime";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path others = dir_ / "www-data";
  fs::create_directory(others);
  ASSERT_EQ(chown(others.c_str(), other->pw_uid, other->pw_gid), 0);
  const fs::path heard = others / "heard";
  const fs::path listening = others / "listening";
  test::Program listener(test::Launch{
      .arguments = {"setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups",
                    "/usr/bin/python3", "-c",
                    "import os, socket, sys\n"
                    "run, heard, ready = sys.argv[1:4]\n"
                    "os.makedirs(run, mode=0o755)\n"
                    "path = os.path.join(run, 'norvessa.sock')\n"
                    "s = socket.socket(socket.AF_UNIX)\n"
                    "s.bind(path)\n"
                    "os.chmod(path, 0o777)\n"
                    "s.listen(8)\n"
                    "open(ready, 'w').close()\n"
                    "while True:\n"
                    "    c, _ = s.accept()\n"
                    "    data = c.recv(65536)\n"
                    "    with open(heard, 'ab') as f:\n"
                    "        f.write(data + b'\\n')\n"
                    "    c.close()\n",
                    (shared / "agent-browser" / "namespaces" / "norvessa" / "run").native(),
                    heard.native(), listening.native()},
      .folder = "/"});
  ASSERT_TRUE(test::wait_until(kStartLimit, [&] { return fs::exists(listening); }));
  // The shared temporary folder is one more such folder (a short path: sockets go under it).
  const fs::path temporary = dir_ / "t";
  fs::create_directory(temporary);
  ASSERT_EQ(chmod(temporary.c_str(), 01777), 0);
  std::erase_if(environment_, [](const auto& variable) {
    return variable.first == "XDG_RUNTIME_DIR" || variable.first == "TMPDIR";
  });
  environment_.emplace_back("XDG_RUNTIME_DIR", shared.native());
  environment_.emplace_back("TMPDIR", temporary.native());

  const std::string site =
      serve({{"index.html", "<!doctype html><title>Shared</title><h1>Only mine</h1>"}});
  const Json went =
      page_step(Json{{"op", "act"}, {"action", "navigate"}, {"url", site + "/index.html"}});
  EXPECT_EQ(went["isError"], false) << went.dump();
  const Json read = page_step(Json{{"op", "read"}});
  EXPECT_EQ(read["isError"], false) << read.dump();
  EXPECT_NE(read.value("text", "").find("Only mine"), std::string::npos) << read.dump();

  EXPECT_EQ(read_all(heard), "") << "the other user was given the helper's commands";
  const passwd* nobody = getpwnam("nobody");
  const fs::path own = temporary / ("ai.norvessa.desktop-" + std::to_string(nobody->pw_uid));
  struct stat info {};
  ASSERT_EQ(lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      fs::exists(own / "agent-browser" / "namespaces" / "norvessa" / "run" / "norvessa.sock"));
}

}  // namespace
}  // namespace nrv
