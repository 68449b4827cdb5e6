/*
 * Sets up the shared fixture for bridge tests. build() creates, in order, the application, the
 * Shell, the ShellServices that record into ServiceLog, the AppHost and, if asked, the control
 * state. session_wait and clipboard_dialog must therefore be set before calling it. The helpers
 * open windows on the fake backend, register a page listener and decode the scripts sent to a
 * window back into event payloads. await_reply and pump_until drive fake->pump for answers that
 * arrive later. CountingEngine never runs a tool and only counts stops.
 */
#pragma once

// The page bridge on the in-memory backend: an application with the dialog, notification and
// opener plugins, the Shell with its settings in a temporary folder, a started relay state (its
// loop not running) with the application's host, and recording tray and window services. The
// test thread is the main thread; `pump_until` plays the event loop while tasks run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/app_host.hpp"
#include "bridge/page_commands.hpp"
#include "bridge/shell_services.hpp"
#include "bridge/task_runtime.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/fake_backend.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/notification.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "nrv/test/temp_dir.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"

namespace nrv::app::test {

// The app origin: it is the Shell's address, one granted origin and the default address of opened
// windows.
inline constexpr const char* kApp = "https://app.example/dashboard";
// A second granted origin, used to show that the handlers' own origin checks exclude it.
inline constexpr const char* kForeign = "https://evil.example/page";
inline constexpr const char* kVoicePage = "nrv://files.invalid/voice.html";

inline const std::vector<std::string>& bridge_commands() {
  // Built once. Every name gets a manifest entry and the same grants in bridge_context.
  static const std::vector<std::string> names{"computer_status",
                                              "computer_set_enabled",
                                              "computer_set_allow_phone_calls",
                                              "computer_request_permission",
                                              "computer_relaunch",
                                              "computer_session",
                                              "quick_ask_hide",
                                              "voice_overlay_navigate",
                                              "voice_request",
                                              "voice_state",
                                              "wake_word_status",
                                              "wake_word_set_enabled",
                                              "voice_overlay_ready",
                                              "voice_overlay_publish",
                                              "voice_overlay_attest",
                                              "voice_overlay_layout",
                                              "Computer_Status"};
  return names;
}

// Every window on either origin, and the built-in pages, may call every command: the handler's
// own checks are what these tests look at.
inline framework::AppContext bridge_context() {
  using namespace framework;
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.desktop";
  context.config.content_security_policy = "default-src 'self'";
  context.permissions = framework_permission_manifests();
  context.permissions.emplace(std::string(kAppModule), app_permission_manifest(bridge_commands()));
  // The three grants cover both remote origins and local pages, each allowing every command.
  std::vector<CommandGrant> anyone{
      {GrantContext::remote("https://app.example/*"), {"*"}, {}, std::nullopt},
      {GrantContext::remote("https://evil.example/*"), {"*"}, {}, std::nullopt},
      {GrantContext::local(), {"*"}, {}, std::nullopt}};
  for (const auto& name : bridge_commands()) {
    context.grants.allowed[name] = anyone;
  }
  // The event listen command is granted too, so listen() works in any window.
  context.grants.allowed["plugin:event|listen"] = anyone;
  context.global_script_modules = global_script_modules();
  return context;
}

// An engine that only counts its stops.
class CountingEngine final : public ComputerEngine {
 public:
  // start_engine reports version "1.0", and call_tool always fails with "not here".
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override { co_return "1.0"; }
  bool is_running() const override { return false; }
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(std::string("not here"));
  }
  // on_stop runs before the stop coroutine completes, so it observes state at that moment.
  boost::asio::awaitable<void> stop_engine() override {
    stops.fetch_add(1);
    if (on_stop) {
      on_stop();
    }
    co_return;
  }
  std::atomic<int> stops{0};
  // Runs inside each stop, to look at what has happened by then.
  std::function<void()> on_stop;
};

// What the tray and window services were asked, in order.
struct ServiceLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns and empties the list under the lock, so each check sees only the calls made since the
  // last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() = default;

  // Builds everything; `started` false leaves the relay slot empty.
  void build(bool started = true, Settings settings = {}) {
    using namespace framework;
    // The builder shares this fixture's fake backend, so windows, dialogs and notifications can be
    // inspected through fake.
    AppBuilder builder(fake);
    dialog_plugin = std::make_shared<DialogPlugin>();
    builder.plugin(std::make_shared<OpenerPlugin>())
        .plugin(dialog_plugin)
        .plugin(std::make_shared<NotificationPlugin>())
        .invoke_handler(dispatch_page_command);
    // A build failure stops the test with the builder's message before any later step uses app.
    auto built = std::move(builder).build(bridge_context());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    application.emplace(std::move(*built));
    app.emplace(application->handle());

    // A fixed device id feeds both the Shell's settings and the relay config.
    settings.device_id = "0123456789abcdef";
    shell = std::make_shared<Shell>(Url::parse(kApp).value(),
                                    SettingsStore(dir / "settings.json", settings));
    app->manage(shell);
    executor = task_executor(*app);

    auto services = std::make_shared<ShellServices>();
    // Each service only appends a fixed line to log; the tests compare those lines.
    services->refresh_tray = [this](const App&) { log.add("refresh_tray"); };
    services->emit_overlay_acting = [this](const App&, bool on) {
      log.add(on ? "acting true" : "acting false");
    };
    services->spawn_acting_timer = [this](const App&) { log.add("acting_timer"); };
    services->show_main_at = [this](const App&, const Url& url) {
      log.add("show_main_at " + std::string(url.href()));
    };
    services->show_main_window = [this](const App&) { log.add("show_main_window"); };
    app->manage(services);

    AppHostOptions options;
    // session_wait is copied here, so changing it after build() has no effect.
    options.session_token_wait = session_wait;
    options.request_ids = std::make_shared<RequestIdCounter>();
    // The host keeps its own dialog unless a test installed a recording one before build().
    if (clipboard_dialog) {
      options.clipboard_dialog = clipboard_dialog;
    }
    host = std::make_shared<AppHost>(*app, executor, blocking_pool(*app), options);
    // With started false, shell->control keeps no handle and no control state is made.
    if (started) {
      RelayConfig config{Url::parse("https://app.example/").value(),
                         settings.device_id,
                         "test machine",
                         "0.1.0",
                         settings.computer_enabled,
                         Platform::Linux};
      RelayOptions relay_options;
      relay_options.phone_consent_epoch = settings.phone_consent_epoch;
      relay_options.allow_phone_calls = settings.allow_phone_calls;
      state = make_control_state(executor, config, host, engine, relay_options);
      // The control handle pairs the state with an empty relay task slot, so no relay loop runs.
      shell->control.set(ControlHandle{state, std::make_shared<RelayTaskSlot>(std::nullopt)});
    }
  }

  // Plays the event loop until the condition holds (bounded, so a fault fails rather than hangs).
  template <class Condition>
  bool pump_until(Condition condition) {
    // At most 20,000 rounds with 250 µs sleeps, about five seconds plus pumping time, before it
    // returns false.
    for (int round = 0; round < 20'000; ++round) {
      fake->pump();
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return false;
  }

  framework::FakeWindow& open(const std::string& label, const std::string& url = kApp) {
    auto built = app->build_window(framework::WindowBuilder(label, url));
    EXPECT_TRUE(built.has_value());
    auto* window = fake->window(label);
    // Sets the window's current address so origin checks see the given url.
    window->current_url = url;
    return *window;
  }

  // Registers a page listener for the event in the window; its payloads are then read back.
  void listen(framework::FakeWindow& window, const std::string& event) {
    // Every listener uses the fixed handler id kListener, which events() looks for in the scripts.
    auto reply =
        window.invoke("plugin:event|listen", nrv::Json{{"event", event}, {"handler", kListener}});
    ASSERT_TRUE(reply && reply->ok);
  }

  // The payloads of the event that reached the window's listener, in order.
  static std::vector<nrv::Json> events(const framework::FakeWindow& window,
                                       const std::string& event) {
    std::vector<nrv::Json> found;
    // A delivered event arrives as runCallback(kListener, envelope). Removing the prefix and the
    // final ')' leaves the JSON envelope.
    const std::string prefix =
        "window.__NRV_INTERNALS__.runCallback(" + std::to_string(kListener) + ", ";
    for (const auto& script : window.scripts()) {
      if (!script.starts_with(prefix)) {
        continue;
      }
      auto envelope =
          nrv::Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
      // Several events can share the listener id, so they are told apart by the envelope's event
      // name.
      if (envelope["event"] == event) {
        found.push_back(envelope["payload"]);
      }
    }
    return found;
  }

  // A reply that may come from a task.
  std::optional<framework::PageReply> await_reply(framework::FakeWindow& window,
                                                  std::uint64_t call) {
    std::optional<framework::PageReply> reply;
    // The assignment inside the condition keeps the last reply seen; it stays empty if none
    // arrives within the bound.
    pump_until([&] { return (reply = window.reply_for(call)).has_value(); });
    return reply;
  }

  Settings saved_settings() {
    // Requires settings.json to have been written; it reads and parses the file each time.
    return read_settings_json(nrv::test::read_file(dir / "settings.json")).value();
  }

  static constexpr std::uint64_t kListener = 999'999;

  nrv::test::TempDir dir;
  std::shared_ptr<framework::FakeBackend> fake = std::make_shared<framework::FakeBackend>();
  std::optional<framework::Application> application;
  std::optional<framework::App> app;
  std::shared_ptr<framework::DialogPlugin> dialog_plugin;
  std::shared_ptr<Shell> shell;
  boost::asio::any_io_executor executor;
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  std::shared_ptr<AppHost> host;
  std::shared_ptr<ControlState> state;
  // One hour by default, so a pending session request never times out unless a test shortens the
  // wait before build().
  std::chrono::milliseconds session_wait{std::chrono::hours(1)};
  ClipboardDialog clipboard_dialog;
  ServiceLog log;
};

}  // namespace nrv::app::test
