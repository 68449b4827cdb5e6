#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/framework/app.hpp"
#include "shell/control_slot.hpp"

namespace nrv::app {

// The collaborators of the set-up sequence. Production uses `default_setup_parts`; the parts
// whose own subsystems are not in this build yet stand empty and their steps do nothing.
struct SetupParts {
  std::function<std::expected<std::filesystem::path, std::string>(const framework::App&)>
      config_folder;
  // Builds and installs the application menu.
  std::function<std::expected<void, std::string>(const framework::App&)> build_app_menu;
  framework::MenuEventHandler on_menu_event;
  // The built-in tray image (PNG).
  std::span<const unsigned char> tray_png;
  std::function<std::expected<framework::Menu, std::string>(const framework::App&)> build_tray_menu;
  framework::TrayIconEventHandler on_tray_icon_event;
  std::function<std::shared_ptr<ComputerEngine>(const EngineEnv&, const EngineContext&)>
      build_desktop_engine;
  // Nothing: the relay runs without a private browser.
  std::function<std::shared_ptr<const BrowserConfig>(const EngineEnv&, const EngineContext&)>
      locate_browser;
  std::function<std::shared_ptr<ComputerHost>(const framework::App&)> make_host;
  std::function<std::string()> machine_name;
  std::function<ControlHandle(const framework::App&, RelayConfig, std::shared_ptr<ComputerHost>,
                              std::shared_ptr<ComputerEngine>, RelayOptions)>
      start_relay;
  std::function<void(const framework::App&)> register_quick_ask_shortcut;
  std::function<void(const framework::App&)> register_talk_shortcut;
  std::function<void(const framework::App&)> start_update_loop;
  std::function<void(const framework::App&)> refresh_tray;
  // Told the number of each step as it begins (1 to 14).
  std::function<void(int step)> on_step;
};

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kTrayTooltip = "Norvessa";

// The parts this build runs with.
SetupParts default_setup_parts();

// The one-time set-up, run by the framework on the main thread when the loop is ready: app URL,
// settings, Shell, runtime capabilities, application menu, tray icon, computer control, link
// scheme, main window, shortcuts, updates, tray refresh. The first failure stops it.
std::expected<void, std::string> setup_app(framework::App& app, const SetupParts& parts);
std::expected<void, std::string> setup_app(framework::App& app);

// Starts the relay on the process's asynchronous runtime.
ControlHandle start_relay_on_runtime(const framework::App& app, RelayConfig config,
                                     std::shared_ptr<ComputerHost> host,
                                     std::shared_ptr<ComputerEngine> engine, RelayOptions options);

// Puts the process's asynchronous runtime (AsyncRuntime) and its load-watch starter into the
// managed state; calling it again changes nothing.
void start_async_runtime(const framework::App& app);

}  // namespace nrv::app
