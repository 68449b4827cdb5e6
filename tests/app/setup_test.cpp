/*
 * Runs the desktop app's set-up sequence against a fake backend and checks what it builds, records
 * and reports. The SetUpSequence fixture makes a ShellApp with its app URL taken from the
 * environment, swaps in a load-watch starter that does nothing, and hands setup_app a SetupParts
 * whose relay stub stores its config, options and engine in fixture fields and reports each step
 * number into steps. Tests replace single parts or make the fake backend fail, then compare the
 * recorded values, the fake's trays, windows and calls, the written settings file and the captured
 * log. Loops that run setup_app more than once call rebuild first, so each run gets a new app and
 * backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/builtin_config.hpp"
#include "log_capture.hpp"
#include "navigation/load_watch.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/engine_selection.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/switching_engine.hpp"
#include "nrv/framework/permissions.hpp"
#include "settings/settings_file.hpp"
#include "setup/setup_app.hpp"
#include "shell_app.hpp"

namespace nrv::app {
namespace {

using framework::App;

// Load watches are left unstarted here: they would probe the network from the pool.
struct NoLoadWatch final : LoadWatchStarter {
  // The job is dropped, so no watch runs, while the tests can still read what each window wanted
  // through watches().
  void start(LoadWatchJob) override {}
};

class SetUpSequence : public test::ShellApp {
 protected:
  // Set for the whole life of the fixture; the Shell's app URL and the relay's base URL both come
  // from it, which is why the tests compare them to kTestAppUrl.
  nrv::test::ScopedEnv url{"NORVESSA_URL", test::kTestAppUrl};

  void SetUp() override {
    ShellApp::SetUp();
    // Goes after ShellApp::SetUp, which builds the app that manage is called on.
    app->manage<LoadWatchStarter>(std::make_shared<NoLoadWatch>());
  }

  // A fresh application on a fresh backend.
  void rebuild(const std::function<void(framework::FakeBackend&)>& arrange = {},
               const std::function<void(framework::AppContext&)>& tweak = {}) {
    // The backend is replaced and arranged before build, so settings such as launch arguments are
    // already in place when the new app reads them.
    fake = std::make_shared<framework::FakeBackend>();
    if (arrange) {
      arrange(*fake);
    }
    build(tweak);
    // The new app has its own managed parts, so the no-op starter has to be installed again.
    app->manage<LoadWatchStarter>(std::make_shared<NoLoadWatch>());
  }

  // The parts with a relay that starts nothing: it records what it was given and publishes a
  // first status through the host, as the relay does.
  SetupParts parts() {
    SetupParts p = default_setup_parts();
    // A fixed machine name, checked later as the relay's label.
    p.machine_name = [] { return std::string("studio"); };
    // Copies the relay's inputs into the fixture fields, publishes a first status whose enabled
    // flag mirrors config.enabled, and returns an empty handle without starting anything.
    p.start_relay = [this](const App&, RelayConfig config, std::shared_ptr<ComputerHost> host,
                           std::shared_ptr<ComputerEngine> engine, RelayOptions options) {
      relay_config = config;
      relay_options = options;
      relay_engine = engine;
      ComputerStatus first;
      first.enabled = config.enabled;
      host->on_status(first);
      return ControlHandle{};
    };
    // Each step number setup_app reports is appended, so tests can check the whole sequence or
    // only where it stopped.
    p.on_step = [this](int step) { steps.push_back(step); };
    return p;
  }

  // Empty until the relay stub runs; loops reset these so a value from an earlier case cannot pass
  // a later check.
  std::optional<RelayConfig> relay_config;
  std::optional<RelayOptions> relay_options;
  std::shared_ptr<ComputerEngine> relay_engine;
  std::vector<int> steps;
};

TEST_F(SetUpSequence, RunsItsFourteenStepsInOrder) {
  auto p = parts();
  std::vector<std::string> order;
  // Each replaced part appends its name to order, so the vector records the order in which
  // setup_app called them.
  p.build_app_menu = [&](const App&) -> std::expected<void, std::string> {
    order.push_back("menu");
    return {};
  };
  p.build_tray_menu = [&](const App&) -> std::expected<framework::Menu, std::string> {
    order.push_back("tray menu");
    return framework::Menu{};
  };
  p.register_quick_ask_shortcut = [&](const App&) { order.push_back("quick ask shortcut"); };
  p.register_talk_shortcut = [&](const App&) { order.push_back("talk shortcut"); };
  p.start_update_loop = [&](const App&) { order.push_back("updates"); };
  p.refresh_tray = [&](const App&) { order.push_back("refresh tray"); };
  // The recording relay is captured by value, so the wrapper calls it and not itself once
  // p.start_relay is reassigned.
  auto relay = p.start_relay;
  p.start_relay = [&, relay](const App& a, RelayConfig c, std::shared_ptr<ComputerHost> h,
                             std::shared_ptr<ComputerEngine> e, RelayOptions o) {
    order.push_back("relay");
    // The first status arrives before the control slot is filled.
    EXPECT_EQ(a.state<Shell>()->control.get(), nullptr);
    return relay(a, std::move(c), std::move(h), std::move(e), std::move(o));
  };

  ASSERT_TRUE(setup_app(*app, p).has_value());
  // All fourteen steps in increasing order, with none skipped or repeated.
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(order, (std::vector<std::string>{"menu", "tray menu", "relay", "quick ask shortcut",
                                             "talk shortcut", "updates", "refresh tray"}));

  // The Shell, its settings written once with a fresh device id, its control slot filled.
  auto shell = app->state<Shell>();
  EXPECT_EQ(shell->app_url.href(), test::kTestAppUrl);
  EXPECT_NE(shell->control.get(), nullptr);
  const auto settings_file = home.path() / "config" / "ai.norvessa.desktop" / "settings.json";
  auto saved = read_settings_json(nrv::test::read_file(settings_file));
  ASSERT_TRUE(saved.has_value());
  // A new device id is 32 characters long, and the relay gets the same one.
  EXPECT_EQ(saved->device_id.size(), 32u);
  // This status is the one the relay stub published; it is disabled because the default settings
  // leave control off.
  ASSERT_TRUE(shell->latest_status.copy().has_value());
  EXPECT_FALSE(shell->latest_status.copy()->enabled);

  // The relay's start values.
  ASSERT_TRUE(relay_config.has_value());
  EXPECT_EQ(relay_config->base_url.href(), test::kTestAppUrl);
  EXPECT_EQ(relay_config->device_id, saved->device_id);
  EXPECT_EQ(relay_config->label, "studio");
  EXPECT_EQ(relay_config->app_version, kVersion);
  EXPECT_FALSE(relay_config->enabled);
  EXPECT_EQ(relay_config->platform, Platform::Linux);
  EXPECT_FALSE(relay_options->downloads_dir.has_value());
  ASSERT_NE(relay_options->browser, nullptr);
  EXPECT_FALSE(relay_options->hosted);

  // The default engine: the switching engine, stopped, the agent-desktop engine first.
  ASSERT_NE(relay_engine, nullptr);
  // The engine setup_app built by default must be a SwitchingEngine that currently names
  // agent-desktop.
  auto* switching = dynamic_cast<SwitchingEngine*>(relay_engine.get());
  ASSERT_NE(switching, nullptr);
  EXPECT_EQ(switching->engine_name(), "agent-desktop");
  EXPECT_FALSE(relay_engine->is_running());

  // The tray, the link scheme, the main window at the app URL.
  auto* tray = fake->tray("tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->spec().tooltip, "Norvessa");
  EXPECT_TRUE(tray->spec().icon.has_value());
  EXPECT_FALSE(tray->spec().menu_on_left_click);
  EXPECT_EQ(fake->registered_schemes, std::vector<std::string>{"norvessa"});
  ASSERT_NE(fake->window("main"), nullptr);
  EXPECT_EQ(fake->window("main")->spec().url, test::kTestAppUrl);
  // The web app's pages may call the page commands.
  EXPECT_TRUE(
      app->permissions()
          .authorize_command("computer_status", "main", "main", "https://app.example.com/dashboard")
          .has_value());
}

TEST_F(SetUpSequence, TheBrowserConfigurationIsFoundAndHandedToTheRelay) {
  struct Case {
    const char* name;
    const char* variable;
  };
  // A null variable leaves AGENT_BROWSER_PATH unset, an empty one sets it to "", and the third
  // sets it to a path.
  for (const Case& c : {Case{"helper in the resources folder", nullptr}, Case{"empty variable", ""},
                        Case{"variable", "/opt/elsewhere/ab"}}) {
    SCOPED_TRACE(c.name);
    nrv::test::ScopedEnv variable("AGENT_BROWSER_PATH", c.variable);
    // Each case needs a new app, because setup_app runs only once per app here.
    rebuild();
    relay_options.reset();
    ASSERT_TRUE(setup_app(*app, parts()).has_value());
    ASSERT_TRUE(relay_options.has_value());
    ASSERT_NE(relay_options->browser, nullptr);
    const BrowserConfig& browser = *relay_options->browser;
    ASSERT_TRUE(app->data_folder().has_value());
    EXPECT_EQ(browser.data_dir, *app->data_folder() / "browser");
    std::optional<std::filesystem::path> helper;
    // A non-empty variable wins: "/opt/elsewhere/ab" is expected as is. Unset and empty behave
    // alike and fall back to resources/bin/agent-browser/agent-browser under the resource folder,
    // or to no helper when there is no resource folder.
    if (c.variable != nullptr && *c.variable != '\0') {
      helper = c.variable;
    } else if (auto folder = app->resource_folder()) {
      helper = *folder / "resources" / "bin" / "agent-browser" / "agent-browser";
    }
    EXPECT_EQ(browser.agent_browser, helper);
    EXPECT_TRUE(browser.requires_executable);
    EXPECT_NE(browser.system, nullptr);
    EXPECT_NE(browser.runner, nullptr);
    EXPECT_EQ(browser.platform, Platform::Linux);
    // Nothing of the browser's is made at start.
    EXPECT_FALSE(std::filesystem::exists(browser.data_dir));
  }
}

TEST_F(SetUpSequence, SettingsWithControlOnStartTheRelayEnabled) {
  const auto folder = home.path() / "config" / "ai.norvessa.desktop";
  // Settings written before setup_app are the ones it reads, so the relay gets this device id
  // instead of a new one, and control is on from the start.
  std::filesystem::create_directories(folder);
  Settings settings = default_settings();
  settings.computer_enabled = true;
  settings.allow_phone_calls = true;
  settings.phone_consent_epoch = 7;
  nrv::test::write_file(folder / "settings.json", write_settings_json(settings));
  ASSERT_TRUE(setup_app(*app, parts()).has_value());
  EXPECT_TRUE(relay_config->enabled);
  EXPECT_EQ(relay_config->device_id, settings.device_id);
  EXPECT_TRUE(relay_options->allow_phone_calls);
  // The consent epoch 7 reaches the relay options unchanged.
  EXPECT_EQ(relay_options->phone_consent_epoch, 7u);
  EXPECT_TRUE(app->state<Shell>()->latest_status.copy()->enabled);
}

// Puts the process's keeper program setting back as it leaves.
struct KeeperProgramKept {
  KeeperProgramKept() = default;
  KeeperProgramKept(const KeeperProgramKept&) = delete;
  KeeperProgramKept& operator=(const KeeperProgramKept&) = delete;
  ~KeeperProgramKept() { set_keeper_program(program); }
  std::filesystem::path program = keeper_program();
};

TEST_F(SetUpSequence, TheEngineIsBuiltFromTheEnvironmentAndTheResourcesBesideTheProgram) {
  // The empty CUA_DRIVER_PATH and the unset AGENT_BROWSER_PATH must both leave their fields at the
  // default in the expected EngineEnv below.
  nrv::test::ScopedEnv agent_desktop("AGENT_DESKTOP_PATH", "/opt/helpers/agent-desktop");
  nrv::test::ScopedEnv cua_driver("CUA_DRIVER_PATH", "");
  nrv::test::ScopedEnv agent_browser("AGENT_BROWSER_PATH", nullptr);
  nrv::test::ScopedEnv choice("NORVESSA_COMPUTER_ENGINE", "cua-driver");
  auto p = parts();
  std::optional<EngineEnv> engine_env;
  std::optional<EngineContext> engine_context;
  std::optional<EngineContext> browser_context;
  // Records its inputs, then calls the real builder, so relay_engine is a real engine whose type
  // can be checked.
  p.build_desktop_engine = [&](const EngineEnv& env, const EngineContext& context) {
    engine_env = env;
    engine_context = context;
    return build_desktop_engine(env, context);
  };
  // Returning no browser configuration is accepted; this stub only records its context so it can
  // be compared with the engine's.
  p.locate_browser = [&](const EngineEnv&,
                         const EngineContext& context) -> std::shared_ptr<const BrowserConfig> {
    browser_context = context;
    return nullptr;
  };

  // The keeper program is a setting of the whole process: this test's own comes back after it.
  const KeeperProgramKept built_keeper;

  ASSERT_TRUE(setup_app(*app, p).has_value());

  // Terminal commands and browser steps run under the keeper program of the resources folder.
  EXPECT_EQ(keeper_program(),
            fake->executable_path().parent_path() / "resources" / "bin" / "keeper" / "nrv-keeper");
  ASSERT_TRUE(engine_env.has_value());
  EXPECT_EQ(*engine_env, (EngineEnv{.agent_desktop_path = "/opt/helpers/agent-desktop",
                                    .engine_choice = "cua-driver"}));
  ASSERT_TRUE(engine_context.has_value());
  EXPECT_EQ(engine_context->resources_dir, fake->executable_path().parent_path() / "resources");
  EXPECT_EQ(engine_context->host_bundle_id, std::optional<std::string>("ai.norvessa.desktop"));
  EXPECT_EQ(engine_context->data_dir, app->data_folder().value());
  EXPECT_EQ(browser_context, engine_context);
  // Any choice but "agent-desktop" gives the driver engine alone.
  EXPECT_NE(dynamic_cast<CuaDriverEngine*>(relay_engine.get()), nullptr);
}

TEST_F(SetUpSequence, ALaunchLinkOpensTheMainWindowAtItsPath) {
  // Each link is paired with the URL the main window should open at: an open link with a normal
  // path gives that page, while a path starting with // or a link other than open falls back to
  // the app URL.
  const std::pair<const char*, const char*> cases[] = {
      {"norvessa://open?path=/dashboard/settings", "https://app.example.com/dashboard/settings"},
      {"norvessa://open?path=//evil.example/x", test::kTestAppUrl},
      {"norvessa://other", test::kTestAppUrl},
  };
  for (const auto& [link, address] : cases) {
    SCOPED_TRACE(link);
    // The link is put into the launch arguments before the app is built, as if the program had
    // been started with it.
    rebuild([&](framework::FakeBackend& backend) {
      backend.arguments = {"/usr/bin/norvessa", link};
    });
    ASSERT_TRUE(setup_app(*app, parts()).has_value());
    EXPECT_EQ(fake->window("main")->spec().url, address);
    // The load watch for the main window wants the same address the window was created with.
    EXPECT_EQ(watches().find("main")->wanted.copy().href(), address);
  }
}

TEST_F(SetUpSequence, AFailedSchemeRegistrationIsOneWarning) {
  test::LogCapture log;
  // Only scheme registration fails; setup still succeeds, the window and tray exist, and the error
  // appears as one warning line.
  fake->failing_link_scheme = "no desktop database";
  ASSERT_TRUE(setup_app(*app, parts()).has_value());
  EXPECT_NE(fake->window("main"), nullptr);
  EXPECT_NE(fake->tray("tray"), nullptr);
  EXPECT_NE(log.lines().find("[norvessa_desktop_lib][WARN] deep link registration: no desktop "
                             "database\n"),
            std::string::npos)
      << log.lines();
}

TEST_F(SetUpSequence, ALinkEventShowsTheMainWindowAtItsPath) {
  ASSERT_TRUE(setup_app(*app, parts()).has_value());
  // What the link plugin emits for a link handed over by a second launch.
  app->emit("deep-link://new-url", nrv::Json::array({"norvessa://open?path=/dashboard/tasks"}));
  // The emitted event is handled only after pump runs the fake's queue.
  fake->pump();
  EXPECT_EQ(fake->window("main")->current_url, "https://app.example.com/dashboard/tasks");
}

// A second launch handed over to the running program, after its set-up: a link goes through the
// link-scheme plugin's rule to the link event; without one the main window comes forward.
TEST_F(SetUpSequence, ASecondLaunchOpensItsLinkOrBringsTheMainWindowForward) {
  using Args = std::vector<std::string>;
  const std::string prog = "/usr/bin/norvessa";
  // The calls expected when no link is opened: unminimize, show and focus on the main window.
  const std::vector<std::string> forward{"main unminimize", "main show", "main set_focus"};
  struct Case {
    Args args;
    std::vector<std::string> calls;  // on the window "main"
    bool warned;
  };
  // A percent-encoded path is decoded before navigating; a path without a leading slash or an
  // upper-case scheme is ignored with a warning; an open link followed by another argument makes
  // no calls and no warning.
  const Case cases[] = {
      {{prog}, forward, false},
      {{}, forward, false},
      {{prog, "https://example.com"}, forward, false},
      {{prog, "--flag", "--other"}, forward, false},
      {{prog, "norvessa://open?path=%2Fdashboard%2Fsettings%2Fcomputer"},
       {"main navigate", "main navigate https://app.example.com/dashboard/settings/computer",
        "main unminimize", "main show", "main set_focus"},
       false},
      {{prog, "norvessa://open?path=dashboard"}, {}, true},
      {{prog, "NORVESSA://elsewhere"}, {}, true},
      {{prog, "norvessa://open", "--more"}, {}, false},
  };
  ASSERT_TRUE(setup_app(*app, parts()).has_value());
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    test::LogCapture log;
    // Calls recorded before this launch are skipped, so each case sees only its own.
    const auto mark = fake->calls().size();
    fake->play_second_launch(c.args, "/somewhere");
    std::vector<std::string> calls;
    const auto all = fake->calls();
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(),
                 std::back_inserter(calls), [](const std::string& call) {
                   // Window URL reads are filtered out, so only the actions on the main window are
                   // compared.
                   return call.starts_with("main ") && !call.starts_with("main url");
                 });
    EXPECT_EQ(calls, c.calls) << label;
    EXPECT_EQ(log.lines(), c.warned ? "[norvessa_desktop_lib][WARN] ignored a link that isn't an "
                                      "norvessa://open link\n"
                                    : "")
        << label;
  }

  // A main window the person closed comes back at the app URL.
  fake->window("main")->play_close();
  // Closing removes the window from the fake, so a second launch has to create it again.
  ASSERT_EQ(fake->window("main"), nullptr);
  fake->play_second_launch({prog}, "/somewhere");
  ASSERT_NE(fake->window("main"), nullptr);
  EXPECT_EQ(fake->window("main")->spec().url, test::kTestAppUrl);
}

// A null error accepts any non-empty message; last_step is the last step number expected before
// the sequence stops.
struct FatalCase {
  const char* name;
  std::function<void(SetupParts&, framework::FakeBackend&)> arrange;
  const char* error;
  int last_step;
};

TEST_F(SetUpSequence, TheFirstFailureStopsTheSequence) {
  // Three bytes that are not a PNG image, so the tray image fails at step 7 with a message the
  // test does not fix.
  static const unsigned char kNotPng[] = {'n', 'o', 't'};
  const FatalCase cases[] = {
      {"settings folder",
       [](SetupParts& p, framework::FakeBackend&) {
         p.config_folder = [](const App&) -> std::expected<std::filesystem::path, std::string> {
           return std::unexpected(std::string("no home folder is known"));
         };
       },
       "no home folder is known", 2},
      {"application menu",
       [](SetupParts& p, framework::FakeBackend&) {
         p.build_app_menu = [](const App&) -> std::expected<void, std::string> {
           return std::unexpected(std::string("menu refused"));
         };
       },
       "menu refused", 6},
      {"tray image", [](SetupParts& p, framework::FakeBackend&) { p.tray_png = kNotPng; }, nullptr,
       7},
      {"tray menu",
       [](SetupParts& p, framework::FakeBackend&) {
         p.build_tray_menu = [](const App&) -> std::expected<framework::Menu, std::string> {
           return std::unexpected(std::string("tray menu refused"));
         };
       },
       "tray menu refused", 7},
      {"tray icon",
       [](SetupParts&, framework::FakeBackend& backend) { backend.failing_tray = "no tray host"; },
       "no tray host", 7},
      {"main window",
       [](SetupParts&, framework::FakeBackend& backend) {
         backend.failing_windows["main"] = "no display";
       },
       "no display", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    steps.clear();
    relay_config.reset();
    auto p = parts();
    bool later = false;
    // The quick ask shortcut comes after the relay in the normal order, so a call here would mean
    // setup kept going after a failure.
    p.register_quick_ask_shortcut = [&](const App&) { later = true; };
    c.arrange(p, *fake);
    auto result = setup_app(*app, p);
    ASSERT_FALSE(result.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_FALSE(result.error().empty());
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), c.last_step);
    EXPECT_FALSE(later);
    // The relay stub has run only in cases that get past step 8: the main window failure at step
    // 10 has a relay config, and the failures at step 7 or earlier have none.
    EXPECT_EQ(relay_config.has_value(), c.last_step > 8);
  }
}

TEST_F(SetUpSequence, ACapabilityThatCannotBeAddedStopsAtStepFive) {
  rebuild({}, [](framework::AppContext& context) {
    // Without the app module's permission entry, step 5 fails, and the tray from step 7 is never
    // made.
    context.permissions.erase(std::string(framework::kAppModule));
  });
  auto result = setup_app(*app, parts());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(steps.back(), 5);
  EXPECT_EQ(fake->tray("tray"), nullptr);
}

TEST_F(SetUpSequence, AFailureEndsTheProcessWithTheFrameworksReport) {
  // The threadsafe style starts the test program again for the child, which is why the child makes
  // folders of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Started afresh, the child makes folders of its own and dies before it can remove them: they
  // go inside this test's folder, which goes with everything in it.
  const auto child_temp = home.path() / "child-temp";
  std::filesystem::create_directory(child_temp);
  // The child inherits TMPDIR, so its temporary folders end up under child_temp.
  nrv::test::ScopedEnv child_tmpdir("TMPDIR", child_temp.c_str());
  StartHooks hooks = application_hooks();
  hooks.setup_app = [this](App& a) { return setup_app(a, parts()); };
  // The main window failure makes setup fail at step 10, and run_with must end the process with
  // the framework's message, which ends in the step's own error.
  fake->failing_windows["main"] = "no display";
  EXPECT_DEATH(run_with(hooks, fake),
               "Failed to setup app: error encountered during setup hook: no display");
  // A non-empty folder shows the child really used the TMPDIR set above.
  EXPECT_FALSE(std::filesystem::is_empty(child_temp)) << "the child's folders went elsewhere";
}

}  // namespace
}  // namespace nrv::app
