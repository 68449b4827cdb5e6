/*
 * Tests the pieces of program start-up: the main-window filter, the message shown without a
 * display, the plugin list and its settings, and whole runs of run_with against a fake backend.
 * Each run starts from application_hooks, replaces the setup_app or dispatch_page_command hook,
 * and queues actions with fake->then that the fake backend plays once the app is running. The
 * ProcessStart fixture points the XDG config and state variables into a temporary folder, so
 * window state and logs land there. Its TearDown resets the logger.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/no_display.hpp"
#include "app/runtime_capabilities.hpp"
#include "app/start.hpp"
#include "nrv/base/log.hpp"
#include "nrv/framework/fake_backend.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/deep_link.hpp"
#include "nrv/framework/plugins/log.hpp"
#include "nrv/framework/plugins/single_instance.hpp"
#include "nrv/framework/plugins/window_state.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::app {
namespace {

using framework::App;
using framework::FakeBackend;
using framework::WindowBuilder;

TEST(MainWindowFilter, OnlyTheFourBytesMain) {
  // Only the exact four bytes count: case, trailing space, prefixes, longer names and a view of
  // length 5 that ends in a NUL byte are all rejected.
  const std::pair<std::string_view, bool> cases[] = {
      {"main", true},       {"Main", false},
      {"MAIN", false},      {"main ", false},
      {"mai", false},       {"mainx", false},
      {"", false},          {std::string_view("main\0", 5), false},
      {"quick-ask", false},
  };
  for (const auto& [label, tracked] : cases) {
    EXPECT_EQ(main_window_filter(label), tracked) << label;
  }
}

TEST(NoDisplayMessage, TheVirtualDisplayLineNamesTheProgramAsOneShellWord) {
  // Paths with shell-special characters are wrapped in single quotes, and an inner quote is
  // written as '\'' (close, escaped quote, reopen). A `$` inside single quotes stays literal; a
  // plain path is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/lib/norvessa/norvessa", "/usr/lib/norvessa/norvessa"},
      {"/home/ann/my apps/lib/norvessa/norvessa", "'/home/ann/my apps/lib/norvessa/norvessa'"},
      {"/home/o'neil/$x/norvessa", "'/home/o'\\''neil/$x/norvessa'"},
  };
  for (const auto& [program, word] : cases) {
    EXPECT_EQ(no_display_message("DISPLAY is not set", program),
              "Norvessa needs a graphical desktop (an X11 display) and cannot open one: DISPLAY "
              "is not set.\nTo run it without a desktop, start it on a virtual display:\n"
              "    dbus-run-session -- xvfb-run -a " +
                  word + "\n")
        << program;
  }
}

TEST(Plugins, TenInTheTablesOrderWithTheirSettings) {
  framework::AppBuilder builder(std::make_shared<FakeBackend>());
  // Records whether registration itself calls the single-instance callback; it must not.
  bool second = false;
  register_plugins(builder, [&](const App&, const std::vector<std::string>&,
                                const std::filesystem::path&) { second = true; });
  std::vector<std::string> names;
  for (const auto& plugin : builder.plugins()) {
    names.emplace_back(plugin->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "deep-link", "opener", "dialog",
                                             "notification", "global-shortcut", "updater",
                                             "autostart", "window-state", "log"}));
  const auto& plugins = builder.plugins();
  // The indices follow the order checked above; a change in that order breaks these casts.
  EXPECT_TRUE(dynamic_cast<framework::SingleInstancePlugin&>(*plugins[0]).has_callback());

  const auto& autostart = dynamic_cast<framework::AutostartPlugin&>(*plugins[7]);
  EXPECT_TRUE(autostart.launcher_arguments().empty());
  EXPECT_FALSE(autostart.configured_app_name().has_value());

  const auto& window_state = dynamic_cast<framework::WindowStatePlugin&>(*plugins[8]);
  EXPECT_EQ(window_state.settings().filename, ".window-state.json");
  // The tracked flags value is compared as a number; tracking is by the same exact label rule as
  // main_window_filter.
  EXPECT_EQ(window_state.settings().flags, 63u);
  EXPECT_TRUE(window_state.tracks("main"));
  EXPECT_FALSE(window_state.tracks("Main"));
  EXPECT_FALSE(window_state.tracks("quick-ask"));

  const auto& log = dynamic_cast<framework::LogPlugin&>(*plugins[9]);
  EXPECT_EQ(log.settings().level, nrv::LogLevel::Info);
  EXPECT_EQ(log.settings().targets,
            (std::vector<framework::LogTarget>{framework::LogTarget::stdout_target(),
                                               framework::LogTarget::log_dir()}));
  EXPECT_FALSE(second);
}

// Each run gets its own configuration and log folders.
class ProcessStart : public ::testing::Test {
 protected:
  nrv::test::TempDir home;
  // Declared after home, so home's folder exists when these paths are built.
  nrv::test::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  nrv::test::ScopedEnv state{"XDG_STATE_HOME", (home.path() / "state").c_str()};
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();

  // Resets the logger with empty settings, so a run's logging setup does not carry over to the
  // next test.
  void TearDown() override { nrv::init_logger({}); }

  std::filesystem::path window_state_file() const {
    // The window-state file lives in the config folder under the app's identifier.
    return home.path() / "config" / "ai.norvessa.desktop" / ".window-state.json";
  }
};

TEST_F(ProcessStart, RunsUntilTheLastWindowClosesAndSavesTheMainWindowOnly) {
  StartHooks hooks = application_hooks();
  int setups = 0;
  hooks.setup_app = [&](App& app) -> std::expected<void, std::string> {
    ++setups;
    for (const char* label : {"main", "Main", "quick-ask"}) {
      if (auto built = app.build_window(WindowBuilder(label, "https://app.norvessa.ai/dashboard"));
          !built) {
        return std::unexpected(built.error());
      }
    }
    return {};
  };
  // Moves "main" and "Main" to different places, then closes every window, which ends the run.
  fake->then([&] {
    fake->window("main")->play_move({120, 80});
    fake->window("Main")->play_move({5, 5});
    for (auto* window : fake->open_windows()) {
      window->play_close();
    }
  });
  EXPECT_EQ(run_with(hooks, fake), 0);
  EXPECT_EQ(setups, 1);

  std::ifstream in(window_state_file());
  ASSERT_TRUE(in) << window_state_file();
  const auto saved = nrv::Json::parse(in);
  // Only "main" is saved, at x 120; "Main", moved to 5,5, is left out.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.at("main").at("x"), 120);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "state" / "ai.norvessa.desktop" / "logs" /
                                      "Norvessa.log"));
}

TEST_F(ProcessStart, SecondLaunchEndsWithZeroBeforeSetUp) {
  // With another instance running, the launch arguments are handed over once and the process ends
  // with 0, with no setup and no windows.
  fake->another_instance_running = true;
  fake->arguments = {"/usr/bin/norvessa", "norvessa://open?path=/dashboard"};
  StartHooks hooks = application_hooks();
  hooks.setup_app = [](App&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "set-up ran in a second process";
    return {};
  };
  EXPECT_EQ(run_with(hooks, fake), 0);
  EXPECT_TRUE(fake->open_windows().empty());
  EXPECT_EQ(fake->handed_over.size(), 1u);
}

TEST_F(ProcessStart, LaunchLinkBecomesTheCurrentLink) {
  fake->arguments = {"/usr/bin/norvessa", "norvessa://open?path=/dashboard/settings"};
  StartHooks hooks = application_hooks();
  std::vector<std::string> links;
  hooks.setup_app = [&](App& app) -> std::expected<void, std::string> {
    // The link from the command line is already the current link while setup runs.
    links = app.state<framework::DeepLinkPlugin>()->current_links().value();
    return {};
  };
  run_with(hooks, fake);
  EXPECT_EQ(links, std::vector<std::string>{"norvessa://open?path=/dashboard/settings"});
}

TEST_F(ProcessStart, PageCallsPassThePermissionTestBeforeTheDispatcher) {
  StartHooks hooks = application_hooks();
  std::vector<std::string> dispatched;
  hooks.dispatch_page_command = [&](const framework::PageCommand& command) {
    dispatched.push_back(command.name() + " from " + command.window_label());
    // Resolving with null gives the page an ok reply.
    command.resolve(nullptr);
    return true;
  };
  hooks.setup_app = [](App& app) -> std::expected<void, std::string> {
    auto added =
        add_runtime_capabilities(app, Url::parse("https://app.norvessa.ai/dashboard").value());
    if (!added) {
      return added;
    }
    for (const char* label : {"main", "quick-ask", "voice"}) {
      if (auto built = app.build_window(WindowBuilder(label, "https://app.norvessa.ai/dashboard"));
          !built) {
        return std::unexpected(built.error());
      }
    }
    return {};
  };
  fake->then([&] {
    auto* main = fake->window("main");
    EXPECT_TRUE(main->invoke("computer_status", nrv::Json::object())->ok);
    EXPECT_EQ(main->invoke("quick_ask_hide", nrv::Json::object())->error,
              "Command quick_ask_hide not allowed by ACL");
    EXPECT_TRUE(fake->window("quick-ask")->invoke("quick_ask_hide", nrv::Json::object())->ok);
    auto* voice = fake->window("voice");
    // Capabilities follow the page's URL, so the voice window is moved to the overlay page before
    // it calls.
    voice->current_url = "https://app.norvessa.ai/overlay/voice";
    EXPECT_TRUE(voice->invoke("voice_overlay_attest", nrv::Json::object())->ok);
    EXPECT_EQ(voice->invoke("computer_status", nrv::Json::object())->error,
              "Command computer_status not allowed by ACL");
  });
  run_with(hooks, fake);
  // Calls denied by the permission check never reach the dispatcher; only the three allowed ones
  // do.
  EXPECT_EQ(dispatched,
            (std::vector<std::string>{"computer_status from main", "quick_ask_hide from quick-ask",
                                      "voice_overlay_attest from voice"}));
}

TEST_F(ProcessStart, BuiltInFilesAreServedOnTheLocalOrigin) {
  StartHooks hooks = application_hooks();
  std::optional<framework::LocalResponse> voice;
  fake->then([&] { voice = fake->request_builtin_file("/voice"); });
  run_with(hooks, fake);
  ASSERT_TRUE(voice.has_value());
  // "/voice" is served from voice.html, with a content security policy that forbids connections.
  EXPECT_EQ(voice->path, "/voice.html");
  EXPECT_NE(voice->content_security_policy->find("connect-src 'none'"), std::string::npos);
}

TEST_F(ProcessStart, FailedSetUpIsFatal) {
  // The picture library's worker threads do not survive a plain fork: start the child afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Started afresh, the child makes folders of its own and dies before it can remove them: they
  // go inside this test's folder, which goes with everything in it.
  const auto child_temp = home.path() / "child-temp";
  std::filesystem::create_directory(child_temp);
  nrv::test::ScopedEnv child_tmpdir("TMPDIR", child_temp.c_str());
  StartHooks hooks = application_hooks();
  hooks.setup_app = [](App&) -> std::expected<void, std::string> {
    return std::unexpected("the tray icon could not be created");
  };
  EXPECT_DEATH(run_with(hooks, fake),
               "Failed to setup app: error encountered during setup hook: the tray icon could "
               "not be created");
  // A non-empty folder shows that the child used TMPDIR as set here.
  EXPECT_FALSE(std::filesystem::is_empty(child_temp)) << "the child's folders went elsewhere";
}

}  // namespace
}  // namespace nrv::app
