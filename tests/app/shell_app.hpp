#pragma once

// The application on the in-memory backend, as the program assembles it (its plugins and its
// built-in context), with its own configuration and log folders. Tests that need the Shell get
// one for https://app.example.com/dashboard.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/start.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/fake_backend.hpp"
#include "nrv/test/temp_dir.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"

namespace nrv::app::test {

inline constexpr const char* kTestAppUrl = "https://app.example.com/dashboard";

class ShellApp : public ::testing::Test {
 protected:
  nrv::test::TempDir home;
  nrv::test::ScopedEnv config_home{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  nrv::test::ScopedEnv state_home{"XDG_STATE_HOME", (home.path() / "state").c_str()};
  nrv::test::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "data").c_str()};
  nrv::test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home.path() / "run").c_str()};
  std::shared_ptr<framework::FakeBackend> fake = std::make_shared<framework::FakeBackend>();
  std::optional<framework::Application> application;
  std::optional<framework::App> app;

  void SetUp() override { build(); }
  void TearDown() override { nrv::init_logger({.to_stdout = false}); }

  // Builds the application on `fake` (replace it first for a fresh one); `tweak` may change the
  // context.
  void build(const std::function<void(framework::AppContext&)>& tweak = {}) {
    app.reset();
    application.reset();
    framework::AppBuilder builder(fake);
    register_plugins(builder, application_hooks().on_second_instance);
    auto context = build_context_on_config_thread();
    if (tweak) {
      tweak(context);
    }
    auto built = std::move(builder).build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    application.emplace(std::move(*built));
    app.emplace(application->handle());
  }

  std::shared_ptr<Shell> manage_shell(const char* app_url = kTestAppUrl) {
    auto shell =
        std::make_shared<Shell>(Url::parse(app_url).value(),
                                SettingsStore(home.path() / "settings.json", default_settings()));
    app->manage(shell);
    return shell;
  }
};

}  // namespace nrv::app::test
