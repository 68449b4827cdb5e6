#pragma once

// An application on the in-memory backend with a small permission set, for framework tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "nrv/framework/app.hpp"
#include "nrv/framework/fake_backend.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework::testing {

inline constexpr const char* kAppPage = "https://app.example.com/dashboard";

// Commands "ping" and "pong" of the application; pages on https://app.example.com may call
// "ping" and listen to events in the window "main"; built-in pages may start dragging there.
inline AppContext small_context() {
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.desktop";
  context.config.content_security_policy = "default-src 'self'";
  context.permissions = framework_permission_manifests();
  context.permissions.emplace(std::string(kAppModule), app_permission_manifest({"ping", "pong"}));
  const CommandGrant remote_main{
      GrantContext::remote("https://app.example.com/*"), {"main"}, {}, std::nullopt};
  const CommandGrant local_main{GrantContext::local(), {"main"}, {}, std::nullopt};
  context.grants.allowed["ping"] = {remote_main};
  context.grants.allowed["plugin:event|listen"] = {remote_main};
  context.grants.allowed["plugin:event|unlisten"] = {remote_main};
  context.grants.allowed["plugin:window|start_dragging"] = {local_main};
  context.global_script_modules = global_script_modules();
  return context;
}

struct FakeApp {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::optional<Application> application;
  std::optional<App> app;

  FakeApp() = default;

  // Builds with the given plugins and handlers; the test thread is the main thread.
  void build(std::vector<std::shared_ptr<Plugin>> plugins = {}, InvokeHandler invoke = {},
             SetupHook setup = {}, AppContext context = small_context()) {
    AppBuilder builder(fake);
    for (auto& plugin : plugins) {
      builder.plugin(std::move(plugin));
    }
    if (invoke) {
      builder.invoke_handler(std::move(invoke));
    }
    if (setup) {
      builder.setup(std::move(setup));
    }
    auto built = std::move(builder).build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    application.emplace(std::move(*built));
    app.emplace(application->handle());
  }

  WebviewWindow window(const std::string& label, const std::string& url = kAppPage) {
    auto built = app->build_window(WindowBuilder(label, url));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return *built;
  }
};

}  // namespace nrv::framework::testing
