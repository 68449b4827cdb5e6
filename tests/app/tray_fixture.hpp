/*
 * Builds a small application on the fake backend with the dialog and autostart plugins, manages a
 * Shell and a TrayServices whose seams are replaced by lambdas that record into the fixture's
 * fields, and optionally adds the tray icon with on_tray_icon_event as its handler. Tests set
 * `now`, `status` and `phase` to steer what the tray sees, and read `actions`, `shown_urls` and
 * `timers` to learn what it asked for. Timers are only recorded; the fixture never runs them.
 */
#pragma once

// The application on the in-memory backend with a Shell, tray services whose seams the test
// controls, and the tray icon "tray".

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../framework/fake_app.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/test/temp_dir.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

namespace nrv::app::test {

using Clock = std::chrono::steady_clock;

struct TrayFixture {
  nrv::test::TempDir dir;
  framework::testing::FakeApp t;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<TrayServices> services;

  // What the seams report and what they were asked.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::optional<ComputerStatus> status;
  VoicePhase phase = VoicePhase::Idle;
  // Each delayed task with its delay, in the order asked for; a test runs one by calling its
  // function.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::vector<std::string> actions;
  std::vector<std::string> shown_urls;

  explicit TrayFixture(bool with_tray = true, bool wake_word_setting = false) {
    auto context = framework::testing::small_context();
    // Lets remote pages matching the app's origin pattern listen, limited to the "voice" entry.
    context.grants.allowed["plugin:event|listen"].push_back(framework::CommandGrant{
        framework::GrantContext::remote("https://app.example.com/*"), {"voice"}, {}, std::nullopt});
    t.build(
        {std::make_shared<framework::DialogPlugin>(),
         std::make_shared<framework::AutostartPlugin>(std::vector<std::string>{}, std::nullopt)},
        {}, {}, context);
    Settings settings;
    settings.device_id = "0123456789abcdef";
    // The stored wake word flag is chosen per fixture, so tests can start from either setting.
    settings.wake_word_enabled = wake_word_setting;
    shell = std::make_shared<Shell>(Url::parse("https://app.example.com/dashboard").value(),
                                    SettingsStore(dir / "settings.json", settings));
    t.app->manage(shell);

    // Starts from the default services and replaces only the seams below; any seam not set here
    // keeps its default behaviour.
    services = std::make_shared<TrayServices>(default_tray_services(*t.app));
    services->now = [this] { return now; };
    services->run_after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      timers.emplace_back(delay, std::move(task));
    };
    // The Shell argument is ignored; the answer is whatever the test last put in `phase` or
    // `status`.
    services->voice_phase = [this](Shell&) { return phase; };
    services->control_status = [this](Shell&) { return status; };
    services->show_main_window = [this] { actions.push_back("show_main_window"); };
    services->show_main_at = [this](const Url& url) { shown_urls.emplace_back(url.href()); };
    services->show_quick_ask = [this] { actions.push_back("show_quick_ask"); };
    services->start_voice_call = [this](VoiceSource source) {
      // Only the tray source is told apart; any other source records the plain entry.
      actions.emplace_back(source == VoiceSource::Tray ? "start_voice_call tray"
                                                       : "start_voice_call");
    };
    services->end_voice_call = [this] { actions.push_back("end_voice_call"); };
    services->set_wake_word_enabled = [this](bool on) {
      actions.emplace_back(on ? "set_wake_word_enabled true" : "set_wake_word_enabled false");
    };
    services->spawn_stop_computer = [this] { actions.push_back("spawn_stop_computer"); };
    services->spawn_quit = [this] { actions.push_back("spawn_quit"); };
    // Managed through the shared pointer, so a test that later replaces a seam on `services`
    // changes what the application calls.
    t.app->manage(services);

    if (with_tray) {
      auto tray = t.app->add_tray_icon(framework::TrayIconBuilder(std::string(kTrayIconId))
                                           .tooltip("Norvessa")
                                           .on_event(on_tray_icon_event));
      EXPECT_TRUE(tray.has_value());
    }
  }

  void control(bool enabled, bool phone_call = false) {
    // Every other field keeps its default value.
    ComputerStatus s;
    s.enabled = enabled;
    s.phone_call = phone_call;
    status = s;
  }

  // Dereferences the fake's tray for kTrayIconId, so it needs a fixture built with `with_tray`
  // true.
  framework::FakeTray& tray() { return *t.fake->tray(std::string(kTrayIconId)); }
};

// The ids of a menu's items, with "-" for separators.
inline std::vector<std::string> ids_of(const framework::Menu& menu) {
  std::vector<std::string> ids;
  for (const auto& item : menu.items) {
    // Separators show as "-" whatever their id.
    ids.push_back(item.kind == framework::MenuItem::Kind::Separator ? "-" : item.id);
  }
  return ids;
}

inline const framework::MenuItem* item_of(const framework::Menu& menu, std::string_view id) {
  for (const auto& item : menu.items) {
    // Returns the first of the menu's own items with that id, or nullptr when none has it.
    if (item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace nrv::app::test
