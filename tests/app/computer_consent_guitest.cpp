// Turning computer control on from the web app, through the real program: the page asks, the
// person answers the native consent dialog, the page sees the relay connect with the session
// token it handed over, and a terminal command posted by the web app runs and answers. The web
// app's pages and its API come from one fake server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "../framework/gui_harness.hpp"
#include "nrv/base/json.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv::app {
namespace {

using framework::testing::GuiEnvironment;
using framework::testing::kGuiWait;
using framework::testing::reports;
using framework::testing::wait_for_report;
using framework::testing::wait_for_report_where;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::have_desktop;
using nrv::test::xdotool;

constexpr const char* kPageToken = "hdr-1.body_2.sig-3";
// xdotool's --name is an extended regular expression: the question mark is escaped.
constexpr const char* kDialogTitlePattern = "^Let your Norvessa see and use this computer\\?$";

// The signed-in page: answers every session request with its token, reports every status it gets
// (as received: JSON.stringify keeps the keys in the order they arrived) and, while control is
// off, asks twice to turn it on, the second time once the first answer is in; once connected,
// and once the test lets it go on (its fetch of /go answered), it starts the program again. Loaded
// by the program started again, it reports the status it finds.
std::string signed_in_page() {
  return framework::testing::page(R"(<p>dashboard</p><script>
var desktop = window.norvessaDesktop;
if (!desktop) {
  report('no bridge');
} else {
  desktop.computer.onSessionRequest(function (id) {
    report('session-request ' + id);
    desktop.computer.provideSession(id, ')" +
                                  std::string(kPageToken) + R"(');
  });
  // Set for the first run only, below: the program started again finds control already on.
  var relaunched = true;
  desktop.computer.onStatus(function (status) {
    report('status ' + JSON.stringify(status)).then(function () {
      // Once connected, the program is started again from the page.
      // The test lets it go on once it has run a command through the relay.
      if (status.enabled && status.link === 'connected' && !relaunched) {
        relaunched = true;
        fetch('/go').then(function () {
          return report('relaunching');
        }).then(function () { desktop.computer.relaunch(); });
      }
    });
  });
  var ask = function (n) {
    desktop.computer.setEnabled(true).then(function (reply) {
      report('reply' + n + ' ' + JSON.stringify(reply)).then(function () {
        if (n === 1) { ask(2); }
      });
    }, function (error) { report('error ' + error); });
  };
  desktop.computer.status().then(function (status) {
    if (status && status.enabled) {
      report('after relaunch ' + JSON.stringify(status));
      return;
    }
    relaunched = false;
    report('ready').then(function () { ask(1); });
  }, function (error) { report('error ' + error); });
}
</script>)");
}

// The consent dialog's X window, found by its title once it is on screen.
std::optional<std::string> find_consent_dialog() {
  return nrv::test::wait_for_visible_window(kDialogTitlePattern, kGuiWait);
}

TEST(ComputerConsentGuiTest, PageTurnsControlOnSeesTheRelayConnectAndStartsTheProgramAgain) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  FakeApiServer server;
  server.set_fallback("/dashboard", Answer::html(200, signed_in_page()));
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/go", Answer::empty(204).hold());
  GuiEnvironment environment;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url("/dashboard").c_str());
  // Control is turned on here: the program must not drive a real desktop helper on the display
  // the other GUI tests share.
  const auto no_helper = environment.root / "no-such-helper";
  nrv::test::ScopedEnv agent_desktop("AGENT_DESKTOP_PATH", no_helper.c_str());
  nrv::test::ScopedEnv cua_driver("CUA_DRIVER_PATH", no_helper.c_str());

  // In a process group of its own, with its web processes: ended as a whole, so nothing of it
  // outlives the test.
  nrv::test::Program run({.arguments = {NRV_APP_PROGRAM}, .own_group = true});
  ASSERT_GT(run.pid(), 0);

  ASSERT_TRUE(wait_for_report(server, "ready")) << "the page did not load with its bridge";

  // The first question is closed with Escape: a refusal, and nothing changes.
  auto first = find_consent_dialog();
  ASSERT_TRUE(first) << "no consent dialog";
  ASSERT_TRUE(xdotool("windowfocus " + *first + " key Escape"));
  const auto refused = wait_for_report(server, "reply1 ");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("\"enabled\":false"), std::string::npos) << *refused;

  // The second is answered by clicking "Allow": the right-hand one of the dialog's two buttons
  // ("Cancel", "Allow"), which share its bottom edge.
  auto second = find_consent_dialog();
  ASSERT_TRUE(second) << "no second consent dialog";
  const auto geometry = xdotool("getwindowgeometry --shell " + *second);
  ASSERT_TRUE(geometry);
  const auto width = nrv::test::geometry_value(*geometry, "WIDTH");
  const auto height = nrv::test::geometry_value(*geometry, "HEIGHT");
  ASSERT_TRUE(width && height) << *geometry;
  ASSERT_TRUE(xdotool("mousemove --window " + *second + " " + std::to_string(*width * 3 / 4) + " " +
                      std::to_string(*height - 12) + " click 1"));
  const auto allowed = wait_for_report(server, "reply2 ");
  ASSERT_TRUE(allowed) << "no answer after Allow";
  EXPECT_NE(allowed->find("\"enabled\":true"), std::string::npos) << *allowed;

  // The page sees control on and the relay connected, the status's keys in their declared order.
  const auto connected = wait_for_report_where(server, [](const std::string& text) {
    return text.starts_with("status {\"enabled\":true,\"link\":\"connected\",");
  });
  ASSERT_TRUE(connected) << "statuses seen:\n"
                         << [&] {
                              std::string all;
                              for (const auto& text : reports(server)) {
                                all += text + "\n";
                              }
                              return all;
                            }();
  EXPECT_TRUE(connected->starts_with(
      "status {\"enabled\":true,\"link\":\"connected\",\"paused\":false,\"controlHeld\":false,"
      "\"permissions\":{\"accessibility\":true,\"screenRecording\":true},\"engine\":{\"status\":"))
      << *connected;
  EXPECT_TRUE(connected->ends_with(
      ",\"platform\":\"linux\",\"allowPhoneCalls\":false,\"phoneCall\":false}"))
      << *connected;

  // The relay's token request carried the page's session token, and no cookie.
  EXPECT_TRUE(wait_for_report(server, "session-request "));
  bool bearer_seen = false;
  for (const auto& request : server.requests("token")) {
    if (request.header("authorization") == std::string("Bearer ") + kPageToken) {
      bearer_seen = true;
      EXPECT_FALSE(request.header("cookie").has_value());
    }
  }
  EXPECT_TRUE(bearer_seen) << server.requests("token").size() << " token requests";

  // Connected, the program runs a terminal command posted by the web app (under its own keeper,
  // from its resources) and posts its output; then the page may start it again.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  server.script(
      "poll", Answer::json(200, Json{{"command", Json{{"id", "cmd-0001-term"},
                                                      {"tool", "run_command"},
                                                      {"args", {{"command", "echo kept-$((6*7))"}}},
                                                      {"deadlineAt", now_ms + 60'000}}}}));
  ASSERT_TRUE(server.wait_for_requests("result", 1)) << "no result of the terminal command" << [&] {
    std::string all;
    for (const auto& request : server.all_requests()) {
      all += request.method + " " + request.path + " " + request.body.substr(0, 300) + "\n";
    }
    return all;
  }();
  const Json posted = server.requests("result")[0].json();
  EXPECT_EQ(posted.value("id", ""), "cmd-0001-term") << posted.dump();
  EXPECT_EQ(posted.value("ok", false), true) << posted.dump();
  EXPECT_NE(posted.dump().find("kept-42"), std::string::npos) << posted.dump();
  server.release("/go");

  // Started again from the page: the new program (the same process, its image replaced) finds
  // the single-instance lock free, so it stays, shows the app and has control on from its
  // settings, rather than handing over to the instance that is going away.
  ASSERT_TRUE(wait_for_report(server, "relaunching"));
  const auto after = wait_for_report(server, "after relaunch ");
  ASSERT_TRUE(after) << "the program did not come back";
  EXPECT_NE(after->find("\"enabled\":true"), std::string::npos) << *after;
  EXPECT_TRUE(run.running());

  for (const auto& text : reports(server)) {
    std::printf("page: %s\n", text.c_str());
  }
}

}  // namespace
}  // namespace nrv::app
