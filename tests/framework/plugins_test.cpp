/*
 * Drives each framework plugin through FakeApp, whose backend records calls and lets a test play
 * platform events such as second launches, window moves, shortcuts and dialog answers. Each test
 * builds an app with one or more plugins, often with a config context. It then checks what the
 * plugin asked of the backend, what events it emitted, or what it wrote under a temporary home set
 * through XDG variables. The parsers the plugins rely on for URL schemes, accelerators and
 * semantic versions are checked with tables alongside.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "fake_app.hpp"
#include "nrv/base/log.hpp"
#include "nrv/framework/accelerator.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/deep_link.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/global_shortcut.hpp"
#include "nrv/framework/plugins/log.hpp"
#include "nrv/framework/plugins/notification.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "nrv/framework/plugins/single_instance.hpp"
#include "nrv/framework/plugins/updater.hpp"
#include "nrv/framework/plugins/window_state.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::framework {
namespace {

using testing::FakeApp;
using testing::kAppPage;

// DeepLinkPlugin takes its schemes from this config, here one desktop scheme.
AppContext with_link_scheme() {
  auto context = testing::small_context();
  context.config.plugins["deep-link"] = {
      {"desktop", {{"schemes", nrv::Json::array({"norvessa"})}}}};
  return context;
}

TEST(SingleInstance, SecondLaunchHandsOverAndEndsWithZero) {
  FakeApp t;
  // With another instance reported running, build hands the arguments over and fails with exit
  // code 0, before setup or the plugin's callback runs.
  t.fake->another_instance_running = true;
  t.fake->arguments = {"/usr/bin/norvessa", "norvessa://open"};
  AppBuilder builder(t.fake);
  bool called = false;
  builder.plugin(
      std::make_shared<SingleInstancePlugin>([&](const App&, const std::vector<std::string>&,
                                                 const std::filesystem::path&) { called = true; }));
  builder.setup([&](App&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "a second launch never sets up";
    return {};
  });
  auto built = std::move(builder).build(testing::small_context());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().exit_code, 0);
  // The hand-over passes the whole argument list unchanged, program path included.
  EXPECT_EQ(t.fake->handed_over,
            (std::vector<std::vector<std::string>>{{"/usr/bin/norvessa", "norvessa://open"}}));
  EXPECT_FALSE(called);
}

TEST(SingleInstance, RunningProcessGetsArgumentsOnTheMainThread) {
  FakeApp t;
  std::vector<std::string> got;
  std::filesystem::path where;
  // This is the first process: its callback gets each later launch's arguments and working
  // directory, and must run on the main thread.
  t.build({std::make_shared<SingleInstancePlugin>(
      [&](const App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
        EXPECT_TRUE(app.on_main_thread());
        got = args;
        where = cwd;
      })});
  // got and where are checked right after this call, so the launch is delivered before it returns.
  t.fake->play_second_launch({"/usr/bin/norvessa", "--x"}, "/home/me");
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/norvessa", "--x"}));
  EXPECT_EQ(where, "/home/me");
}

TEST(AbsoluteUrlScheme, WhatParsesAsAnAbsoluteUrl) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
  };
  // The scheme is lower-cased and surrounding spaces trimmed, and 'scheme:rest' without slashes
  // still counts. A space in the host, a port above 65535, user info with no host, https with no
  // host, a path, a scheme starting with a digit, a flag or empty text all give no scheme.
  const Case cases[] = {
      {"norvessa://open?path=/x", "norvessa"},
      {"NORVESSA://open", "norvessa"},
      {"  norvessa://open  ", "norvessa"},
      {"norvessa:open", "norvessa"},
      {"norvessa://", "norvessa"},
      {"norvessa://op en", std::nullopt},
      {"norvessa://open:99999", std::nullopt},
      {"norvessa://user@", std::nullopt},
      {"https://app.example.com/x", "https"},
      {"https://", std::nullopt},
      {"/usr/bin/norvessa", std::nullopt},
      {"1abc:x", std::nullopt},
      {"--flag", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_url_scheme(c.text), c.scheme) << c.text;
  }
}

TEST(DeepLink, ArgumentRuleAtStartAndOnSecondLaunch) {
  FakeApp t;
  t.fake->arguments = {"/usr/bin/norvessa", "norvessa://open?path=/dashboard/settings"};
  auto plugin = std::make_shared<DeepLinkPlugin>();
  // The start arguments already hold a link of the configured scheme, so building alone fills
  // current_links and makes the plugin available as app state.
  t.build({plugin}, {}, {}, with_link_scheme());
  EXPECT_EQ(plugin->schemes(), std::vector<std::string>{"norvessa"});
  EXPECT_EQ(t.app->state<DeepLinkPlugin>(), plugin);
  EXPECT_EQ(*plugin->current_links(),
            std::vector<std::string>{"norvessa://open?path=/dashboard/settings"});

  std::vector<std::string> events;
  t.app->listen_any(std::string(DeepLinkPlugin::kNewUrlEvent),
                    [&](const FrameworkEvent& e) { events.push_back(e.payload.dump()); });
  struct Case {
    std::vector<std::string> arguments;
    bool matches;
  };
  // In these cases a launch matches when its only argument after the program is an absolute URL of
  // a configured scheme, compared without case; an extra argument, none, another scheme or a
  // non-URL does not.
  const Case cases[] = {
      {{"/p", "norvessa://open"}, true},
      {{"/p", "Norvessa://open?path=/a"}, true},
      {{"/p", "norvessa://open", "--more"}, false},
      {{"/p"}, false},
      {{"/p", "https://app.example.com/"}, false},
      {{"/p", "not a link"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin->handle_arguments(c.arguments), c.matches) << c.arguments.back();
  }
  // Each match emits the new-URL event with a one-element array keeping the link's own case, and
  // replaces current_links; non-matches emit nothing.
  EXPECT_EQ(events,
            (std::vector<std::string>{"[\"norvessa://open\"]", "[\"Norvessa://open?path=/a\"]"}));
  EXPECT_EQ(*plugin->current_links(), std::vector<std::string>{"Norvessa://open?path=/a"});

  ASSERT_TRUE(plugin->register_scheme("norvessa"));
  EXPECT_EQ(t.fake->registered_schemes, std::vector<std::string>{"norvessa"});
  // Once failing_link_scheme is set the backend refuses registration, and register_scheme returns
  // that same error text.
  t.fake->failing_link_scheme = "no desktop database";
  EXPECT_EQ(plugin->register_scheme("norvessa").error(), "no desktop database");
}

TEST(DeepLink, OtherArgumentsLeaveNoLink) {
  FakeApp t;
  t.fake->arguments = {"/usr/bin/norvessa", "https://app.example.com/"};
  auto plugin = std::make_shared<DeepLinkPlugin>();
  t.build({plugin}, {}, {}, with_link_scheme());
  EXPECT_TRUE(plugin->current_links()->empty());
}

class WindowState : public ::testing::Test {
 protected:
  nrv::test::TempDir home;
  // Points the config home at the temporary folder, so the state file lands at file() inside it.
  nrv::test::ScopedEnv config{"XDG_CONFIG_HOME", home.path().c_str()};

  std::shared_ptr<WindowStatePlugin> plugin() {
    // Only the label exactly equal to 'main' is tracked; the check is case-sensitive, so 'Main'
    // and 'mainx' are not.
    return std::make_shared<WindowStatePlugin>(WindowStateSettings{
        ".window-state.json", kStateAll, [](std::string_view label) { return label == "main"; }});
  }
  std::filesystem::path file() const {
    return home.path() / "ai.norvessa.desktop" / ".window-state.json";
  }
};

TEST_F(WindowState, OnlyTrackedWindowsAreSavedAtExit) {
  FakeApp t;
  t.build({plugin()});
  for (const char* label : {"main", "Main", "mainx", "quick-ask"}) {
    t.window(label);
  }
  auto* main = t.fake->window("main");
  main->inner = {1240, 820};
  main->play_move({300, 200});
  t.fake->window("Main")->play_move({1, 1});
  // Exit is queued for the main loop, so run returns 0 only after the exit-time save has happened.
  t.fake->then([&] { t.app->exit(0); });
  ASSERT_EQ(std::move(*t.application).run({}).value(), 0);

  std::ifstream in(file());
  ASSERT_TRUE(in) << file();
  const auto saved = nrv::Json::parse(in);
  // One key only: untracked windows are left out, even 'Main', which was moved.
  ASSERT_EQ(saved.size(), 1u);
  const auto& state = saved.at("main");
  // Ten fields: width and height, x and y, prev_x and prev_y, and the visible, maximized,
  // decorated and fullscreen flags.
  EXPECT_EQ(state.size(), 10u);
  EXPECT_EQ(state.at("width"), 1240);
  EXPECT_EQ(state.at("height"), 820);
  EXPECT_EQ(state.at("x"), 300);
  EXPECT_EQ(state.at("y"), 200);
  EXPECT_EQ(state.at("visible"), true);
  EXPECT_EQ(state.at("maximized"), false);
  EXPECT_EQ(state.at("decorated"), true);
  EXPECT_EQ(state.at("fullscreen"), false);
  for (const char* key : {"prev_x", "prev_y"}) {
    EXPECT_TRUE(state.contains(key));
  }
}

TEST_F(WindowState, SavedStateIsAppliedToTheTrackedWindowOnly) {
  std::filesystem::create_directories(file().parent_path());
  // The quick-ask entry is valid but must be ignored because that label is not tracked.
  std::ofstream(file()) << R"({"main":{"width":900,"height":700,"x":40,"y":50,"prev_x":0,)"
                           R"("prev_y":0,"maximized":true,"visible":true,"decorated":true,)"
                           R"("fullscreen":false},"quick-ask":{"width":1,"height":1,"x":9,"y":9}})";
  FakeApp t;
  t.build({plugin()});
  t.window("main");
  t.window("quick-ask");
  auto* main = t.fake->window("main");
  EXPECT_EQ(main->inner, (PhysicalSize{900, 700}));
  EXPECT_EQ(main->position, (PhysicalPosition{40, 50}));
  EXPECT_TRUE(main->maximized);
  // The untracked window stays at (0, 0), not at its saved (9, 9).
  EXPECT_EQ(t.fake->window("quick-ask")->position, (PhysicalPosition{0, 0}));
}

TEST_F(WindowState, PlaceOffEveryMonitorIsNotRestored) {
  std::filesystem::create_directories(file().parent_path());
  // x 5000 lies outside the only monitor, which is 1920 by 1080, so the position is dropped while
  // the size still applies.
  std::ofstream(file()) << R"({"main":{"width":900,"height":700,"x":5000,"y":50}})";
  FakeApp t;
  Monitor screen;
  screen.size = {1920, 1080};
  t.fake->monitors = {screen};
  t.build({plugin()});
  t.window("main");
  EXPECT_EQ(t.fake->window("main")->position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(t.fake->window("main")->inner, (PhysicalSize{900, 700}));
}

TEST_F(WindowState, UnreadableFileIsIgnored) {
  std::filesystem::create_directories(file().parent_path());
  // A file that fails to parse counts as no saved state, and building goes on.
  std::ofstream(file()) << "{not json";
  FakeApp t;
  t.build({plugin()});
  t.window("main");
  EXPECT_EQ(t.fake->window("main")->position, (PhysicalPosition{0, 0}));
}

// Another process of the user may put anything at the file's place or at the name it was once
// written through: the start neither waits for nor reads it, and the save replaces it without
// writing through a link.
TEST_F(WindowState, WhatStandsAtTheFilesPlaceIsNoStateAndIsNeverWrittenThrough) {
  const auto persons_file = home.path() / "notes.txt";
  const std::string saved_state = R"({"main":{"width":900,"height":700,"x":40,"y":50}})";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // A FIFO is included because opening one for reading can block; /dev/zero never ends; the
  // person's file holds valid state that must be neither applied nor overwritten; and the '.tmp'
  // link targets the save step.
  const std::vector<Case> cases = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file()); }},
      {"a link to a file with a saved state",
       [&] { std::filesystem::create_symlink(persons_file, file()); }},
      {"its former temporary name a link to the person's file",
       [&] {
         std::filesystem::create_symlink(persons_file,
                                         file().parent_path() / ".window-state.json.tmp");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and a fresh copy of the person's file, so no case sees
    // an earlier case's pipe or link.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    nrv::test::write_file(persons_file, saved_state);
    c.make();
    FakeApp t;
    t.build({plugin()});
    t.window("main");
    auto* main = t.fake->window("main");
    // Position (0, 0) shows nothing was restored, even where the link leads to valid state.
    EXPECT_EQ(main->position, (PhysicalPosition{0, 0}));
    main->play_move({300, 200});
    t.fake->then([&] { t.app->exit(0); });
    ASSERT_EQ(std::move(*t.application).run({}).value(), 0);
    // The person's file keeps its bytes, and symlink_status shows a regular file at the state
    // path, so the save put its own file there instead of following the link or pipe.
    EXPECT_EQ(nrv::test::read_file(persons_file), saved_state);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
    const auto saved = nrv::Json::parse(nrv::test::read_file(file()));
    EXPECT_EQ(saved.at("main").at("x"), 300);
  }
}

TEST(LogPluginTest, WritesInfoAndAboveToTheLogFolder) {
  nrv::test::TempDir home;
  nrv::test::ScopedEnv state("XDG_STATE_HOME", home.path().c_str());
  const auto folder = home.path() / "ai.norvessa.desktop" / "logs";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Norvessa.log") << std::string(40'000, 'x');  // at the limit: replaced
  FakeApp t;
  t.build({std::make_shared<LogPlugin>(
      LogPluginSettings{nrv::LogLevel::Info, {LogTarget::stdout_target(), LogTarget::log_dir()}})});
  // Size 0 right after build shows the old file is replaced at start, before anything is logged.
  EXPECT_EQ(std::filesystem::file_size(folder / "Norvessa.log"), 0u);
  nrv::log_info("norvessa_desktop_lib", "hello {}", 1);
  // Debug is below the configured Info level, so 'hidden' must not reach the file.
  nrv::log_at<>(nrv::LogLevel::Debug, "norvessa_desktop_lib", "hidden");
  const std::string text = nrv::test::read_file(folder / "Norvessa.log");
  EXPECT_NE(text.find("[norvessa_desktop_lib][INFO] hello 1\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // Sets the logger again with default settings, so the one the plugin installed does not stay in
  // place for later tests.
  nrv::init_logger({});
}

TEST(Accelerators, ParseTheMenuLibrarySyntax) {
  struct Case {
    const char* text;
    const char* canonical;  // empty: refused
  };
  // 'CommandOrControl' and 'CmdOrCtrl' become Control, modifier names ignore case and letter keys
  // are upper-cased. Hyper, a missing key, a modifier after the key and F25 are refused.
  const Case cases[] = {
      {"Alt+Space", "Alt+Space"},
      {"CommandOrControl+Shift+Space", "Control+Shift+Space"},
      {"CmdOrCtrl+1", "Control+1"},
      {"ctrl+n", "Control+N"},
      {"Super+F12", "Super+F12"},
      {"Alt+Hyper+Space", ""},
      {"Alt+", ""},
      {"Space+Alt", ""},
      {"F25", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    // An empty canonical text marks a case that must be refused.
    if (*c.canonical == '\0') {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(accelerator_text(*parsed), c.canonical);
    }
  }
}

TEST(GlobalShortcuts, RegisteredOnTheMainThreadAndDelivered) {
  FakeApp t;
  auto plugin = std::make_shared<GlobalShortcutPlugin>();
  t.build({plugin});
  std::vector<std::string> presses;
  ASSERT_TRUE(plugin->register_shortcut(
      "Alt+Space", [&](const App&, const std::string& shortcut, ShortcutState state) {
        presses.push_back(shortcut + (state == ShortcutState::Pressed ? " down" : " up"));
      }));
  // Marking the combination as taken makes the next registration fail, and the error names it in
  // canonical form.
  t.fake->taken_shortcuts = {*parse_accelerator("Control+Shift+Space")};
  EXPECT_EQ(plugin->register_shortcut("CommandOrControl+Shift+Space", {}).error(),
            "Control+Shift+Space is already registered");
  // 'Nothing' is no key, so the text fails to parse before any registration.
  EXPECT_FALSE(plugin->register_shortcut("Alt+Nothing", {}).has_value());
  EXPECT_TRUE(t.fake->play_shortcut("Alt+Space", true));
  EXPECT_TRUE(t.fake->play_shortcut("Alt+Space", false));
  // Returns false for the shortcut whose registration failed; only the Alt+Space press and release
  // reach the handler.
  EXPECT_FALSE(t.fake->play_shortcut("CommandOrControl+Shift+Space", true));
  EXPECT_EQ(presses, (std::vector<std::string>{"Alt+Space down", "Alt+Space up"}));
}

TEST(Services, NotificationsDialogsOpenerAndAutostart) {
  FakeApp t;
  auto notifications = std::make_shared<NotificationPlugin>();
  auto dialogs = std::make_shared<DialogPlugin>();
  auto opener = std::make_shared<OpenerPlugin>();
  auto autostart = std::make_shared<AutostartPlugin>(std::vector<std::string>{}, std::nullopt);
  t.build({notifications, dialogs, opener, autostart});
  t.window("main");

  std::vector<std::string> failures;
  notifications->show({"Quick ask shortcut unavailable", "body"},
                      [&](const std::string& e) { failures.push_back(e); });
  EXPECT_TRUE(t.fake->notifications.empty());  // shown from the main loop, not in the call
  // pump runs the queued main-loop work; the second show fails there, so its error reaches the
  // callback and not a return value.
  t.fake->pump();
  t.fake->failing_notification = "no notification daemon";
  notifications->show({"second", "body"}, [&](const std::string& e) { failures.push_back(e); });
  t.fake->pump();
  // Only the first notification was recorded; the failed one left no entry.
  ASSERT_EQ(t.fake->notifications.size(), 1u);
  EXPECT_EQ(t.fake->notifications[0].title, "Quick ask shortcut unavailable");
  EXPECT_EQ(failures, std::vector<std::string>{"no notification daemon"});

  std::optional<bool> answer;
  MessageDialog question{
      "Norvessa", "Allow?", MessageDialog::Kind::Info, MessageDialog::Buttons::OkCancel, "Allow",
      "Cancel",   "main"};
  dialogs->message(question, [&](bool yes) { answer = yes; });
  t.fake->pump();
  ASSERT_EQ(t.fake->dialogs.size(), 1u);
  EXPECT_EQ(t.fake->dialogs[0].parent_label, "main");
  EXPECT_EQ(t.fake->dialogs[0].dialog.ok_label, "Allow");
  // answer(true) runs the dialog's callback at once, so answer is set on the next line.
  t.fake->dialogs[0].answer(true);
  EXPECT_EQ(answer, true);

  // Its own buttons: the index of the pressed one, none when closed.
  std::vector<DialogChoice> choices;
  MessageDialog pick{"Norvessa",
                     "Which?",
                     MessageDialog::Kind::Info,
                     MessageDialog::Buttons::Ok,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt};
  // Both choose calls queue a dialog; after pump they become entries 1 and 2, behind the earlier
  // message dialog.
  dialogs->choose(pick, {"One", "Two", "Three"}, [&](DialogChoice c) { choices.push_back(c); });
  dialogs->choose(pick, {"One", "Two", "Three"}, [&](DialogChoice c) { choices.push_back(c); });
  t.fake->pump();
  ASSERT_EQ(t.fake->dialogs.size(), 3u);
  EXPECT_EQ(t.fake->dialogs[1].buttons, (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(t.fake->dialogs[1].parent_label, std::nullopt);
  // A choose dialog has no yes/no answer callback; it reports through choose with an index or
  // nullopt.
  EXPECT_FALSE(t.fake->dialogs[1].answer);
  t.fake->dialogs[1].choose(2);
  t.fake->dialogs[2].choose(std::nullopt);
  // Index 2 is the third button, 'Three'; nullopt is the dialog closed without a choice.
  EXPECT_EQ(choices, (std::vector<DialogChoice>{2, std::nullopt}));

  ASSERT_TRUE(opener->open_url("mailto:someone@example.com"));
  ASSERT_TRUE(opener->reveal_item_in_dir("/home/me/Downloads/a.pdf"));
  EXPECT_EQ(t.fake->opened_urls, std::vector<std::string>{"mailto:someone@example.com"});
  EXPECT_EQ(t.fake->revealed.front(), "/home/me/Downloads/a.pdf");

  EXPECT_EQ(autostart->is_enabled().value(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled().value(), true);
  const auto calls = t.fake->calls();
  // The recorded backend call carries the app name and the enabled flag.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_autostart Norvessa true 0"), calls.end());
}

TEST(Updater, EndpointsFilledAndHttpsOnly) {
  auto context = testing::small_context();
  context.package.version = *SemVer::parse("0.2.0");
  // The plugin reads pubkey, requireSignedVersion and windows.installMode, and fills {{target}},
  // {{arch}} and {{current_version}} in each endpoint template.
  context.config.plugins["updater"] = {
      {"endpoints",
       nrv::Json::array({"https://app.example.com/u/{{target}}/{{arch}}/{{current_version}}"})},
      {"pubkey", "key"},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}}};
  FakeApp t;
  auto plugin = std::make_shared<UpdaterPlugin>();
  t.build({plugin}, {}, {}, context);
  EXPECT_EQ(plugin->settings().pubkey, "key");
  EXPECT_TRUE(plugin->settings().require_signed_version);
  EXPECT_EQ(plugin->settings().install_mode, "passive");
  // On Linux the target becomes 'linux', arch comes from UpdaterPlugin::arch() and the version is
  // the package's 0.2.0.
  EXPECT_EQ(plugin->endpoint_urls().value(),
            std::vector<std::string>{"https://app.example.com/u/linux/" +
                                     std::string(UpdaterPlugin::arch()) + "/0.2.0"});

  // A plain http endpoint is refused when endpoint_urls is asked for, with the offending URL in
  // the message.
  context.config.plugins["updater"]["endpoints"] = nrv::Json::array({"http://app.example.com/u"});
  FakeApp plain;
  auto refused = std::make_shared<UpdaterPlugin>();
  plain.build({refused}, {}, {}, context);
  EXPECT_EQ(refused->endpoint_urls().error(),
            "The update endpoint http://app.example.com/u does not use https");
}

TEST(SemVerTest, ParsesAndWrites) {
  EXPECT_EQ(SemVer::parse("0.2.0")->to_string(), "0.2.0");
  // pre_release stops before the '+build.7' metadata, while to_string writes both parts back.
  EXPECT_EQ(SemVer::parse("1.10.3-beta.2+build.7")->pre_release, "beta.2");
  EXPECT_EQ(SemVer::parse("1.10.3-beta.2+build.7")->to_string(), "1.10.3-beta.2+build.7");
  // A missing patch number, a leading zero, an empty pre-release or build part, and non-numeric
  // parts are all refused.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "a.b.c", "1.2.3+"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nrv::framework
