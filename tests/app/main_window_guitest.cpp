// The main road on the real GTK/WebKitGTK backend: the program opens the web app (pages from a
// fake server on 127.0.0.1) in its main window with the page script, sends other sites to the
// desktop's default browser, and puts the offline page in when the app cannot be reached, until
// it can be again.

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../framework/gui_harness.hpp"
#include "app/start.hpp"
#include "config/app_url.hpp"
#include "navigation/load_watch.hpp"
#include "navigation/load_watch_task.hpp"
#include "navigation/navigation_handlers.hpp"
#include "navigation/navigation_rules.hpp"
#include "nrv/framework/platform.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "setup/async_runtime.hpp"
#include "setup/async_runtime_asio.hpp"
#include "windows/window_policy.hpp"

namespace nrv::app {
namespace {

using namespace std::chrono_literals;
using framework::testing::GuiEnvironment;
using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::reports;
using framework::testing::wait_for_report;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::have_desktop;
using nrv::test::read_file;
using nrv::test::wait_until;
using nrv::test::xdotool;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// What the app's own page reports about its handle on the shell: its type, whether it and its
// groups are frozen, its platform, the root element's mark, whether it is hidden from
// enumeration and whether it survives being written over.
constexpr const char* kDescribeDesktop = R"(
function describeDesktop() {
  var d = window.norvessaDesktop;
  var frozen = !!d && Object.isFrozen(d) && Object.isFrozen(d.computer) &&
               Object.isFrozen(d.voice) && Object.isFrozen(d.wakeWord);
  var hidden = Object.keys(window).indexOf('norvessaDesktop') < 0;
  try { window.norvessaDesktop = null; } catch (e) {}
  try { d.platform = 'other'; } catch (e) {}
  var kept = window.norvessaDesktop === d;
  return typeof d + ':' + frozen + ':' + (d ? d.platform : '-') + ':' +
         document.documentElement.getAttribute('data-desktop') + ':' + hidden + ':' + kept;
}
)";
constexpr const char* kAppPageSeen = "app:object:true:linux:linux:true:true";
constexpr const char* kAppOriginSeen = "object:true:linux:linux:true:true";
constexpr const char* kForeignPageSeen = "undefined:false:-:null:true:false";

// The program, started with its own home and XDG folders under `home`, `NORVESSA_URL` as given
// (none when empty), its output in output_in(`home`); `prefix` comes before it on the command line.
nrv::test::Launch program_at(const std::filesystem::path& home, const std::string& app_url,
                             std::vector<std::string> prefix = {}) {
  nrv::test::Launch launch{.arguments = std::move(prefix),
                           .environment = nrv::test::own_user_folders(home),
                           .unset = {"NORVESSA_URL"},
                           .output = home / "out.log"};
  launch.arguments.emplace_back(NRV_APP_PROGRAM);
  if (!app_url.empty()) {
    launch.environment.emplace_back("NORVESSA_URL", app_url);
  }
  return launch;
}

std::string output_in(const std::filesystem::path& home) { return read_file(home / "out.log"); }

// The desktop's default handler for http and https links, as the person's desktop would have
// one: a .desktop file that writes each address it is given to `opened`.
void install_recording_browser(const std::filesystem::path& home,
                               const std::filesystem::path& opened) {
  std::filesystem::create_directories(home);
  const auto script = home / "recorder.sh";
  nrv::test::write_file(script,
                        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", opened.string()));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "data" / "applications");
  nrv::test::write_file(home / "data" / "applications" / "nrv-recorder.desktop",
                        fmt::format("[Desktop Entry]\nType=Application\nName=Recorder\n"
                                    "Exec={} %u\nNoDisplay=true\n"
                                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                                    script.string()));
  std::filesystem::create_directories(home / "config");
  nrv::test::write_file(home / "config" / "mimeapps.list",
                        "[Default Applications]\n"
                        "x-scheme-handler/http=nrv-recorder.desktop\n"
                        "x-scheme-handler/https=nrv-recorder.desktop\n");
}

TEST(MainWindowGuiTest, TheProgramShowsTheAppWithItsHandleAndSendsOtherSitesToTheDesktop) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  FakeApiServer server;
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto opened = dir / "opened.txt";
  install_recording_browser(home, opened);
  const std::string elsewhere = fmt::format("http://localhost:{}/elsewhere", server.port());
  server.set_fallback("/report", Answer::empty(204));
  // The app's page: reports what it sees, then (once per tab) follows a link to another site.
  server.set_fallback(
      "/", Answer::html(200, page(fmt::format(R"(<a id="away" href="{}">elsewhere</a><script>{}
report('app:' + describeDesktop()).then(function () {{
  if (!sessionStorage.getItem('away')) {{
    sessionStorage.setItem('away', '1');
    document.getElementById('away').click();
  }}
}});
</script>)",
                                              elsewhere, kDescribeDesktop))));
  server.set_fallback("/elsewhere", Answer::html(200, page("<p>another site</p>")));

  nrv::test::Program program(program_at(home, server.base_url()));
  ASSERT_GT(program.pid(), 0);
  EXPECT_EQ(wait_for_report(server, "app:"), std::string(kAppPageSeen)) << output_in(home);

  // The link went to the desktop's browser, and the window went back to the app's page.
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    return read_file(opened).find(elsewhere) != std::string::npos;
  })) << output_in(home);
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    const auto all = reports(server);
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& r) { return r.starts_with("app:"); }) >= 2;
  })) << "the main window did not return to the app";
  EXPECT_EQ(read_file(opened), elsewhere + "\n");
  EXPECT_TRUE(program.running()) << output_in(home);
}

// A screen region with the offline page on it: mostly the page's black, with its white heading,
// text and button. A blank window is black only.
struct Placed {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's largest visible window is its main window (the tray may show a small one).
Placed main_window_of(pid_t pid) {
  Placed placed;
  const auto ids = xdotool(
      fmt::format("search --all --onlyvisible --pid {} --name '^Norvessa$' 2>/dev/null", pid));
  if (!ids) {
    return placed;
  }
  std::size_t start = 0;
  while (start < ids->size()) {
    const std::size_t end = std::min(ids->find('\n', start), ids->size());
    const std::string id = ids->substr(start, end - start);
    const auto geometry = xdotool("getwindowgeometry --shell " + id);
    start = end + 1;
    if (!geometry) {
      continue;
    }
    auto value = [&](const std::string& key) {
      return nrv::test::geometry_value(*geometry, key).value_or(0);
    };
    if (value("WIDTH") * value("HEIGHT") > placed.width * placed.height) {
      placed = Placed{id, value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    }
  }
  return placed;
}

bool shows_offline_page(pid_t pid) {
  const auto [id, x, y, width, height] = main_window_of(pid);
  if (width <= 0 || height <= 0) {
    return false;
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (shot == nullptr) {
    return false;
  }
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int w = gdk_pixbuf_get_width(shot);
  const int h = gdk_pixbuf_get_height(shot);
  long bright = 0;
  long dark = 0;
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
        ++bright;
      } else if (p[0] < 40 && p[1] < 40 && p[2] < 40) {
        ++dark;
      }
    }
  }
  g_object_unref(shot);
  const long all = static_cast<long>(w) * h;
  return bright > 500 && dark > all * 6 / 10;
}

TEST(MainWindowGuiTest, ANewUserWithoutNetworkSeesTheOfflinePage) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  if (!nrv::test::output_of("unshare -n true 2>&1")) {
    GTEST_SKIP() << "unshare -n is not allowed here";
  }
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  nrv::test::Program program(program_at(home, "", {"unshare", "-n", "--"}));
  ASSERT_GT(program.pid(), 0);
  const std::string warning =
      fmt::format("main: https://{} is unreachable, showing the offline page", NRV_WEB_APP_HOST);
  EXPECT_TRUE(wait_until(kGuiWait, [&] {
    return output_in(home).find(warning) != std::string::npos;
  })) << output_in(home);
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return shows_offline_page(program.pid()); }))
      << "the main window does not show the offline page";
  EXPECT_TRUE(program.running()) << output_in(home);
  EXPECT_EQ(count_of(output_in(home), "is unreachable"), 1u) << output_in(home);
}

// The program in this process on the real backend, with the load watch's retries shortened:
// `drive` runs on a thread of its own once the set-up is done; the program ends when it returns.
LoadWatchTimings quick_retries() {
  LoadWatchTimings quick;
  quick.retry_unit = 20ms;
  quick.retry_limit = 100ms;
  return quick;
}

void run_program(const std::function<void(framework::App)>& drive,
                 LoadWatchTimings timings = quick_retries(),
                 const std::function<void(framework::App&)>& prepare = {}) {
  StartHooks hooks = application_hooks();
  const auto setup = hooks.setup_app;
  hooks.setup_app = [setup, timings, prepare](framework::App& app) {
    app.manage(make_load_watch_starter(runtime_executor(AsyncRuntime::process()),
                                       default_load_watch_services(timings)));
    if (prepare) {
      prepare(app);
    }
    return setup(app);
  };
  std::thread driver;
  const auto rules = hooks.on_run_event;
  hooks.on_run_event = [&](const framework::App& app, const framework::RunEvent& event) {
    if (event.kind() == framework::RunEvent::Kind::Ready) {
      driver = std::thread([&drive, app] {
        drive(app);
        app.exit(0);
      });
    }
    if (rules) {
      rules(app, event);
    }
    // The driver's handle on the application goes before the program lets go of it: the last
    // handle ends the application, and its windows may only be torn down on this thread.
    if (event.kind() == framework::RunEvent::Kind::Exit && driver.joinable()) {
      driver.join();
    }
  };
  auto backend = framework::make_platform_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_EQ(run_with(hooks, std::move(*backend)), 0);
  if (driver.joinable()) {
    driver.join();
  }
}

TEST(MainWindowGuiTest, OfflinePageStandsInWhileTheAppIsDownAndTheAppComesBack) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  GuiEnvironment environment;
  FakeApiServer server;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.base_url().c_str());
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/alive", Answer::empty(204));
  // The app's page: once the server stops answering, the person follows a link of the app.
  server.set_fallback(
      "/", Answer::html(
               200, page(fmt::format(R"(<a id="in" href="/dashboard?tab=1">dashboard</a><script>{}
report('app:' + describeDesktop());
var check = setInterval(function () {{
  fetch('/alive').catch(function () {{
    clearInterval(check);
    document.getElementById('in').click();
  }});
}}, 20);
</script>)",
                                     kDescribeDesktop))));
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<script>report('dashboard');</script>")));
  // A page of another origin, and one of the app's, shown in turn in a window with the policy.
  server.set_fallback(
      "/other", Answer::html(200, page(fmt::format("<script>{}report('other:' + describeDesktop());"
                                                   "</script>",
                                                   kDescribeDesktop))));
  server.set_fallback(
      "/again", Answer::html(200, page(fmt::format("<script>{}report('again:' + describeDesktop());"
                                                   "</script>",
                                                   kDescribeDesktop))));

  const std::string dashboard = server.url("/dashboard?tab=1");
  const std::string warning =
      fmt::format("main: {} is unreachable, showing the offline page", server.base_url());
  // The program runs in this process: its XDG folders are the environment's.
  const auto log = nrv::test::program_log(environment.root.path());
  run_program([&](framework::App app) {
    EXPECT_EQ(wait_for_report(server, "app:"), std::string(kAppPageSeen));

    // Another origin: no handle and no mark; back on the app's origin, both again.
    auto built = app.run_on_main([&] {
      framework::WindowBuilder builder("child-1",
                                       fmt::format("http://localhost:{}/other", server.port()));
      builder = attach_window_policy(app, std::move(builder), WindowKind::Child, "child-1");
      return app.build_window(std::move(builder));
    });
    ASSERT_TRUE(built.has_value() && built->has_value());
    EXPECT_EQ(wait_for_report(server, "other:"), std::string("other:") + kForeignPageSeen);
    ASSERT_TRUE((*built)->navigate(server.url("/again")).has_value());
    EXPECT_EQ(wait_for_report(server, "again:"), std::string("again:") + kAppOriginSeen);
    (void)(*built)->destroy();

    // The server goes down and the person follows a link: the offline page, told where to
    // return, and one warning.
    server.stop();
    auto main = app.webview_window("main");
    ASSERT_TRUE(main.has_value());
    const auto wanted = Url::parse(dashboard);
    ASSERT_TRUE(wanted.has_value());
    const std::string offline(offline_page_url(*wanted).href());
    std::string shown;
    EXPECT_TRUE(wait_until(kGuiWait, [&] {
      shown = main->url().value_or("");
      return shown == offline;
    })) << shown;
    // The view's address changes as soon as it is sent; what the person sees is the page itself.
    EXPECT_TRUE(wait_until(
        kGuiWait,
        [&] {
          return app.run_on_main([] { return shows_offline_page(::getpid()); }).value_or(false);
        }))
        << "the main window does not show the offline page: " << main->url().value_or("");
    EXPECT_TRUE(wait_until(kGuiWait, [&] { return count_of(read_file(log), warning) == 1; }))
        << read_file(log);

    // The server is back: the next retry finds it and the window returns to the page.
    ASSERT_TRUE(server.start());
    EXPECT_EQ(wait_for_report(server, "dashboard"), "dashboard");
    EXPECT_TRUE(wait_until(kGuiWait, [&] { return main->url().value_or("") == dashboard; }));
    EXPECT_EQ(count_of(read_file(log), warning), 1u) << read_file(log);
  });
}

// An address of the app that the server redirects to another site: the site goes to the
// desktop's browser once, its page never runs in the main window, and the window ends on a page
// of the app (or, when the app's own first address is the one that redirects, a blank page),
// without going round between the two.
struct RedirectCase {
  const char* name;
  const char* app_path;     // the program's app URL on the app's server
  const char* redirecting;  // the app address that the server sends on to the other site
  const char* ends_on;      // the main window's address at the end, on the app's server, or
                            // "about:blank"
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class RedirectOffTheOrigin : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectOffTheOrigin, IsOpenedOutsideOnceAndTheWindowStaysOnTheApp) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  const RedirectCase& c = GetParam();
  GuiEnvironment environment;
  const auto opened = environment.root / "opened.txt";
  install_recording_browser(environment.root.path(), opened);
  FakeApiServer server;
  FakeApiServer site;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url(c.app_path).c_str());
  server.set_fallback("/report", Answer::empty(204));
  site.set_fallback("/report", Answer::empty(204));
  // The app's page follows the redirecting link once per tab.
  server.set_fallback("/",
                      Answer::html(200, page(fmt::format(R"(<a id="away" href="{}">away</a><script>
var back = !!sessionStorage.getItem('away');
report(back ? 'app:back' : 'app:first');
if (!back) {{
  sessionStorage.setItem('away', '1');
  document.getElementById('away').click();
}}
</script>)",
                                                         c.redirecting))));
  const std::string foreign = site.url("/x");
  server.set_fallback(c.redirecting, Answer::redirect(302, foreign));
  // Its script reports to its own server, should it ever run.
  site.set_fallback("/x", Answer::html(200, page("<script>report('foreign ran');</script>")));
  const std::string ends_on =
      std::string_view(c.ends_on) == "about:blank" ? c.ends_on : server.url(c.ends_on);

  auto gets = [](const FakeApiServer& of, const char* path) {
    const auto all = of.requests(path);
    return std::count_if(all.begin(), all.end(),
                         [](const nrv::test::RecordedRequest& r) { return r.method == "GET"; });
  };
  run_program([&](framework::App app) {
    auto main = app.webview_window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(wait_until(kGuiWait, [&] {
      return read_file(opened).find(foreign) != std::string::npos;
    })) << read_file(opened);
    if (ends_on != "about:blank") {
      EXPECT_EQ(wait_for_report(server, "app:back"), "app:back");
    }
    std::string shown;
    EXPECT_TRUE(wait_until(kGuiWait, [&] {
      shown = main->url().value_or("");
      return shown == ends_on;
    })) << shown;
    // Once: one launch of the browser, one load of the redirecting address, and the other
    // site's page never ran here.
    EXPECT_EQ(read_file(opened), foreign + "\n");
    EXPECT_EQ(gets(server, c.redirecting), 1);
    EXPECT_EQ(site.requests("/report").size(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    MainWindowGuiTest, RedirectOffTheOrigin,
    ::testing::Values(RedirectCase{"FromAnAppPage", "/", "/redir", "/"},
                      RedirectCase{"AsTheAppUrlItself", "/start", "/start", "about:blank"}),
    [](const ::testing::TestParamInfo<RedirectCase>& param_info) { return param_info.param.name; });

// An app page that sends the window off the app's origin again each time it shows, through an
// address of the app that the server redirects (as a sign-in whose return leads there again
// does): the person's browser opens that origin once, the window comes back to the page each
// time, and the other site's page never runs in it. A person's own click on a link to the same
// origin is no such attempt and still opens.
TEST(MainWindowGuiTest, APageThatKeepsLeavingItsOriginOpensTheOtherOnceButAClickStillOpens) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  nrv::test::TempDir dir;
  const auto home = dir / "home";
  const auto opened = dir / "opened.txt";
  install_recording_browser(home, opened);
  FakeApiServer server;
  FakeApiServer site;
  server.set_fallback("/report", Answer::empty(204));
  site.set_fallback("/report", Answer::empty(204));
  const std::string foreign = site.url("/x");
  server.set_fallback("/redir", Answer::redirect(302, foreign));
  site.set_fallback("/x", Answer::html(200, page("<script>report('foreign ran');</script>")));
  // Shortly after each of its first eight loads the dashboard leaves; then it stays, a link to
  // the other site over all of it.
  constexpr int kLeaves = 8;
  server.set_fallback(
      "/dashboard",
      Answer::html(200, page(fmt::format(R"(<a id="away" href="{0}" style="position:fixed;left:0;
top:0;width:100%;height:100%;display:block">away</a><script>
var left = Number(sessionStorage.getItem('left') || 0);
if (left < {1}) {{
  sessionStorage.setItem('left', String(left + 1));
  report('dashboard ' + left).then(function () {{
    setTimeout(function () {{ location.href = '/redir?to=' + encodeURIComponent('{0}'); }}, 100);
  }});
}} else {{
  report('dashboard stays');
}}
</script>)",
                                         foreign, kLeaves))));
  auto lines = [&] {
    const std::string text = read_file(opened);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto stays = [&] {
    const auto all = reports(server);
    return std::count(all.begin(), all.end(), std::string("dashboard stays"));
  };

  nrv::test::Program program(program_at(home, server.url("/dashboard")));
  ASSERT_GT(program.pid(), 0);
  ASSERT_EQ(wait_for_report(server, "dashboard stays"), "dashboard stays") << output_in(home);
  // Each leave loaded the redirecting address once (the load watch's probes aside), and the
  // window came back to the dashboard each time.
  const auto redirecting = server.requests("/redir");
  EXPECT_EQ(std::count_if(redirecting.begin(), redirecting.end(),
                          [](const nrv::test::RecordedRequest& r) { return r.method == "GET"; }),
            kLeaves);
  EXPECT_EQ(site.requests("/report").size(), 0u) << "the other site's page ran in the window";

  // The person clicks the link: opened, though the origin was opened moments ago, and the
  // window is back on the dashboard.
  const Placed window = main_window_of(program.pid());
  ASSERT_GT(window.width, 0);
  ASSERT_TRUE(xdotool(fmt::format("mousemove --window {} {} {} click 1", window.id,
                                  window.width / 2, window.height / 2)));
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return lines() >= 2; })) << read_file(opened);
  EXPECT_EQ(read_file(opened), foreign + "\n" + foreign + "\n");
  EXPECT_TRUE(wait_until(kGuiWait, [&] { return stays() == 2; })) << output_in(home);
  EXPECT_EQ(site.requests("/report").size(), 0u) << "the other site's page ran in the window";
  // Told of once, however often the page tried.
  EXPECT_EQ(count_of(output_in(home), "was opened outside less than 30000 ms ago"), 1u)
      << output_in(home);
  EXPECT_TRUE(program.running()) << output_in(home);
}

// An app page that sends the window to another origin at each of its loads, 60 in turn
// (127.0.0.2, 127.0.0.3, …, all on this machine): the person's browser opens the first few and
// no more, the window comes back to the page each time, and the refusals take one line of the
// log, whose earlier lines all stay. The clock of the rule stands still, so that however slowly
// the page cycles, all of it falls within one span.
TEST(MainWindowGuiTest, APageThatLeavesForANewOriginAtEachLoadOpensOnlyAFew) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  GuiEnvironment environment;
  const auto opened = environment.root / "opened.txt";
  install_recording_browser(environment.root.path(), opened);
  FakeApiServer server;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.url("/dashboard").c_str());
  server.set_fallback("/report", Answer::empty(204));
  constexpr int kOrigins = 60;
  server.set_fallback("/dashboard", Answer::html(200, page(fmt::format(R"(<script>
var left = Number(sessionStorage.getItem('left') || 0);
if (left < {0}) {{
  sessionStorage.setItem('left', String(left + 1));
  report('dashboard ' + left).then(function () {{
    location.href = 'http://127.0.0.' + (left + 2) + ':{1}/x';
  }});
}} else {{
  report('dashboard stays');
}}
</script>)",
                                                                       kOrigins, server.port()))));
  // What earlier runs logged: three quarters of what the log holds before it begins anew.
  const auto log = nrv::test::program_log(environment.root.path());
  std::string before;
  while (before.size() < 30'000) {
    before +=
        fmt::format("[2026-01-01][00:00:00][earlier][INFO] an earlier line {}\n", before.size());
  }
  std::filesystem::create_directories(log.parent_path());
  nrv::test::write_file(log, before);
  const auto still = std::chrono::steady_clock::now();
  run_program(
      [&](framework::App) {
        EXPECT_EQ(wait_for_report(server, "dashboard stays"), "dashboard stays") << read_file(log);
        std::string expected;
        for (int i = 0; i < static_cast<int>(kOutsideOpensPerSpan); ++i) {
          expected += fmt::format("http://127.0.0.{}:{}/x\n", i + 2, server.port());
        }
        EXPECT_TRUE(wait_until(kGuiWait, [&] { return read_file(opened) == expected; }))
            << read_file(opened);
        const std::string after = read_file(log);
        EXPECT_TRUE(after.starts_with(before)) << after;
        EXPECT_EQ(count_of(after, "were opened outside within"), 1u) << after;
        EXPECT_EQ(count_of(after, "not opening"), 1u) << after;
        EXPECT_EQ(read_file(opened), expected);
      },
      quick_retries(),
      [still](framework::App& app) {
        auto limit = std::make_shared<OutsideOpenLimit>();
        limit->now = [still] { return still; };
        app.manage(limit);
      });
}

TEST(MainWindowGuiTest, TryAgainOnTheOfflinePageReturnsToTheApp) {
  if (!have_desktop()) {
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
  }
  GuiEnvironment environment;
  FakeApiServer server;
  nrv::test::ScopedEnv app_url("NORVESSA_URL", server.base_url().c_str());
  server.set_fallback("/report", Answer::empty(204));
  server.set_fallback("/alive", Answer::empty(204));
  server.set_fallback("/",
                      Answer::html(200, page(R"(<a id="in" href="/dashboard">dashboard</a><script>
report('app');
var check = setInterval(function () {
  fetch('/alive').catch(function () {
    clearInterval(check);
    document.getElementById('in').click();
  });
}, 20);
</script>)")));
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<script>report('dashboard');</script>")));
  const std::string dashboard = server.url("/dashboard");
  // No retry comes by itself while the test runs: only the button brings the app back.
  LoadWatchTimings never;
  never.retry_unit = std::chrono::hours(1);
  never.retry_limit = std::chrono::hours(1);
  run_program(
      [&](framework::App app) {
        EXPECT_EQ(wait_for_report(server, "app"), "app");
        server.stop();
        auto main = app.webview_window("main");
        ASSERT_TRUE(main.has_value());
        const auto wanted = Url::parse(dashboard);
        ASSERT_TRUE(wanted.has_value());
        const std::string offline(offline_page_url(*wanted).href());
        ASSERT_TRUE(wait_until(kGuiWait, [&] { return main->url().value_or("") == offline; }));
        ASSERT_TRUE(server.start());
        // The button sits in the middle of the page, below its texts: clicked where it is.
        const Placed window = main_window_of(::getpid());
        ASSERT_GT(window.width, 0);
        int row = window.height / 2;
        EXPECT_TRUE(wait_until(kGuiWait, [&] {
          if (main->url().value_or("") == dashboard) {
            return true;
          }
          row = row + 8 > window.height * 3 / 4 ? window.height / 2 : row + 8;
          (void)xdotool(
              fmt::format("mousemove --window {} {} {} click 1", window.id, window.width / 2, row));
          return false;
        })) << main->url().value_or("");
        EXPECT_EQ(wait_for_report(server, "dashboard"), "dashboard");
      },
      never);
}

}  // namespace
}  // namespace nrv::app
