/*
 * Sets the application up in numbered steps: app URL, config folder, settings, Shell,
 * capabilities, menus, tray, async runtime and relay, deep links, main window, shortcuts, update
 * loop and tray refresh. SetupParts holds each replaceable piece, and `default_setup_parts` fills
 * in the production ones. An empty part either falls back to the built-in function or skips its
 * step. Later steps read state managed by earlier ones: the relay reads the Shell's settings, and
 * the tray menu part installs TrayServices before building.
 */
#include "setup/setup_app.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime_capabilities.hpp"
#include "bridge/app_host.hpp"
#include "bridge/consent.hpp"
#include "config/app_url.hpp"
#include "config/builtin_embedded.hpp"
#include "config/builtin_icon.hpp"
#include "links/link_routing.hpp"
#include "links/open_link.hpp"
#include "navigation/load_watch_task.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/engine_selection.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/framework/plugins/deep_link.hpp"
#include "settings/settings_file.hpp"
#include "setup/async_runtime_asio.hpp"
#include "setup/machine_name.hpp"
#include "shell/fatal.hpp"
#include "shell/shell.hpp"
#include "shortcuts/global_shortcuts.hpp"
#include "tray/menu_handler.hpp"
#include "tray/quit.hpp"
#include "tray/tray.hpp"
#include "updater/updates.hpp"
#include "voice/voice_call_service.hpp"
#include "voice/wake_word.hpp"
#include "windows/app_menu.hpp"
#include "windows/main_window.hpp"
#include "windows/quick_ask.hpp"

namespace nrv::app {

namespace {

using framework::App;

std::span<const unsigned char> builtin_tray_png() {
  // The product's mark, as the windows carry it.
  const auto& icon = embedded::window_icon();
  // Empty span when there is no embedded window icon.
  return icon.empty() ? std::span<const unsigned char>() : icon.front().bytes;
}

std::optional<std::filesystem::path> present(
    std::expected<std::filesystem::path, std::string> folder) {
  // The folder's error text is dropped, and the engine simply gets no data folder.
  return folder ? std::optional(*folder) : std::nullopt;
}

// Each failure, whether decoding the icon, building the menu or adding the tray, is returned
// before the tray exists, so no half-built tray is added.
std::expected<void, std::string> build_tray(const App& app, const SetupParts& parts) {
  auto image = decode_png_rgba(parts.tray_png);
  if (!image) {
    return std::unexpected(image.error());
  }
  framework::TrayIconBuilder tray{std::string(kTrayId)};
  tray.icon(std::move(*image)).tooltip(std::string(kTrayTooltip));
  if (parts.build_tray_menu) {
    auto menu = parts.build_tray_menu(app);
    if (!menu) {
      return std::unexpected(menu.error());
    }
    tray.menu(std::move(*menu));
  }
  // A left click goes to the icon event handler instead of popping up the menu.
  tray.menu_on_left_click(false);
  if (parts.on_tray_icon_event) {
    tray.on_event(parts.on_tray_icon_event);
  }
  if (auto made = app.add_tray_icon(std::move(tray)); !made) {
    return std::unexpected(made.error());
  }
  return {};
}

void start_computer_control(const App& app, const SetupParts& parts) {
  auto shell = app.state<Shell>();
  // One snapshot feeds the relay's configuration, so settings changed later do not alter this
  // config.
  Settings snapshot = settings_snapshot(shell->settings_store);

  // The resources folder lies beside the program's real path, in the build tree as installed.
  EngineContext context;
  if (auto folder = app.resource_folder()) {
    context.resources_dir = *folder / "resources";
  }
  // Terminal commands and browser steps run under the keeper program of this build or install.
  if (auto keeper = resource_helper_path(context, kKeeperProgramName)) {
    set_keeper_program(*keeper);
  }
  context.host_bundle_id = app.context().config.identifier;
  context.data_dir = present(app.data_folder());

  const EngineEnv env = read_engine_env();
  auto engine = parts.build_desktop_engine ? parts.build_desktop_engine(env, context)
                                           : build_desktop_engine(env, context);
  // Without a locate_browser part, the relay gets no browser.
  auto browser = parts.locate_browser ? parts.locate_browser(env, context) : nullptr;

  RelayConfig config{shell->app_url,
                     snapshot.device_id,
                     parts.machine_name ? parts.machine_name() : machine_name(),
                     app.context().package.version.to_string(),
                     snapshot.computer_enabled,
                     Platform::Linux};
  auto host = parts.make_host ? parts.make_host(app) : make_app_host(app);
  RelayOptions options;
  options.browser = std::move(browser);
  options.phone_consent_epoch = snapshot.phone_consent_epoch;
  options.hosted = false;
  options.allow_phone_calls = snapshot.allow_phone_calls;

  auto start = parts.start_relay ? parts.start_relay : start_relay_on_runtime;
  // The started relay's handle is kept in the Shell.
  shell->control.set(
      start(app, std::move(config), std::move(host), std::move(engine), std::move(options)));
}

void register_link_scheme(const App& app, const Url& app_url) {
  auto links = app.state<framework::DeepLinkPlugin>();
  for (const auto& scheme : links->schemes()) {
    // Schemes are registered in order until the first failure. That failure is logged and the
    // remaining schemes are skipped, but setup continues.
    if (auto registered = links->register_scheme(scheme); !registered) {
      nrv::log_warn(kShellLogTarget, "deep link registration: {}", registered.error());
      break;
    }
  }
  // The listener holds only a weak app, so it does not keep the app alive and ignores events once
  // the app is gone.
  app.listen_any(std::string(kDeepLinkEvent), [weak = app.downgrade(),
                                               app_url](const framework::FrameworkEvent& event) {
    auto live = weak.lock();
    if (!live) {
      return;
    }
    // The payload is turned back into JSON text. `on_deep_link` then calls back with each path,
    // which is shown in the main window under the app URL.
    on_deep_link(write_json(event.payload), [&](const std::string& path) {
      show_main_at_path(app_url, path, [&](const Url& url) { show_main_at(*live, url); });
    });
  });
}

Url first_main_address(const App& app, const Url& app_url) {
  auto current = app.state<framework::DeepLinkPlugin>()->current_links();
  if (current) {
    // A link given at launch opens the main window at its path. Without one, the plain app URL is
    // used.
    if (auto path = handle_launch_links(*current)) {
      return app_url_for(app_url, *path);
    }
  }
  return app_url;
}

}  // namespace

void start_async_runtime(const App& app) {
  // The process's runtime, found by type like every other part; it is never destroyed.
  app.manage(std::shared_ptr<AsyncRuntime>(&AsyncRuntime::process(), [](AsyncRuntime*) {}));
  // Keeps a starter put there before (tests drive their own).
  app.manage(make_load_watch_starter(runtime_executor(AsyncRuntime::process()),
                                     default_load_watch_services()));
}

ControlHandle start_relay_on_runtime(const App&, RelayConfig config,
                                     std::shared_ptr<ComputerHost> host,
                                     std::shared_ptr<ComputerEngine> engine, RelayOptions options) {
  // The App is not used: the relay always runs on the process runtime's pool.
  auto started = nrv::start_relay(runtime_executor(AsyncRuntime::process()), std::move(config),
                                  std::move(host), std::move(engine), std::move(options));
  return ControlHandle{std::move(started.state), std::move(started.task)};
}

// The tray's and menu handler's services on the process runtime, with the windows' and the page
// bridge's operations filled in; put in the managed state before the tray menu is first built.
void install_tray_services(const App& app) {
  // Every callback holds a weak app and does nothing once the app is gone.
  auto executor = runtime_executor(AsyncRuntime::process());
  TrayServices services = runtime_tray_services(app, executor);
  const framework::WeakApp weak = app.downgrade();
  services.show_main_window = [weak] {
    if (auto live = weak.lock()) {
      show_main_window(*live);
    }
  };
  services.show_main_at = [weak](const Url& url) {
    if (auto live = weak.lock()) {
      show_main_at(*live, url);
    }
  };
  services.show_quick_ask = [weak] {
    if (auto live = weak.lock()) {
      show_quick_ask(*live);
    }
  };
  services.start_voice_call = [weak](VoiceSource source) {
    if (auto live = weak.lock()) {
      dispatch_voice_action(*live, voice_action::Start{source});
    }
  };
  services.end_voice_call = [weak] {
    if (auto live = weak.lock()) {
      dispatch_voice_action(*live, voice_action::End{});
    }
  };
  services.set_wake_word_enabled = [weak](bool enabled) {
    if (auto live = weak.lock()) {
      set_wake_word_enabled(*live, enabled);
    }
  };
  services.spawn_stop_computer = [weak, executor] {
    if (auto live = weak.lock()) {
      // Turning control off runs as a detached coroutine on the runtime, and nothing waits for its
      // result.
      boost::asio::co_spawn(executor, turn_control_off_task(*live), boost::asio::detached);
    }
  };
  app.manage(std::make_shared<TrayServices>(std::move(services)));
}

SetupParts default_setup_parts() {
  SetupParts parts;
  parts.config_folder = [](const App& app) { return app.config_folder(); };
  parts.build_app_menu = build_app_menu;
  parts.tray_png = builtin_tray_png();
  parts.build_tray_menu = [](const App& app) {
    // The services go into the managed state before the menu is built, since the menu's building
    // and events use them.
    install_tray_services(app);
    return build_tray_menu(app);
  };
  parts.on_tray_icon_event = on_tray_icon_event;
  parts.on_menu_event = on_menu_event;
  parts.refresh_tray = refresh_tray;
  parts.build_desktop_engine = [](const EngineEnv& env, const EngineContext& context) {
    return build_desktop_engine(env, context);
  };
  parts.locate_browser = [](const EngineEnv& env,
                            const EngineContext& context) -> std::shared_ptr<const BrowserConfig> {
    BrowserLocation where;
    where.agent_browser_path = env.agent_browser_path;
    where.resources_folder = context.resources_dir;
    where.data_folder = context.data_dir;
    where.platform = Platform::Linux;
    return std::make_shared<const BrowserConfig>(locate_browser(where));
  };
  parts.make_host = make_app_host;
  parts.machine_name = [] { return machine_name(); };
  // The same starter that `start_computer_control` falls back to when this part is empty.
  parts.start_relay = start_relay_on_runtime;
  parts.register_quick_ask_shortcut = register_quick_ask_shortcut;
  parts.register_talk_shortcut = register_talk_shortcut;
  parts.start_update_loop = start_update_loop;
  return parts;
}

// Returns at the first failing step with its error. Steps already done are not undone.
std::expected<void, std::string> setup_app(App& app, const SetupParts& parts) {
  auto step = [&](int number) {
    if (parts.on_step) {
      parts.on_step(number);
    }
  };

  step(1);
  const Url app_url = resolve_app_url();

  step(2);
  auto folder = parts.config_folder ? parts.config_folder(app) : app.config_folder();
  if (!folder) {
    return std::unexpected(folder.error());
  }

  step(3);
  // Reading and writing the settings file never fails this step: failures end in defaults or a
  // logged write error.
  SettingsStore settings = load_settings(*folder);

  step(4);
  // Steps 7 through 13 read the Shell from the managed state, so it must be in place first.
  app.manage(std::make_shared<Shell>(app_url, std::move(settings)));

  step(5);
  if (auto added = add_runtime_capabilities(app, app_url); !added) {
    return added;
  }

  step(6);
  if (parts.build_app_menu) {
    if (auto built = parts.build_app_menu(app); !built) {
      return built;
    }
  }
  if (parts.on_menu_event) {
    app.on_menu_event(parts.on_menu_event);
  }

  step(7);
  if (auto tray = build_tray(app, parts); !tray) {
    return tray;
  }

  step(8);
  // The load watches of the windows run on the same runtime as the relay.
  start_async_runtime(app);
  // The runtime and the load-watch starter are managed here, before the main window is created at
  // step 10.
  start_computer_control(app, parts);

  step(9);
  register_link_scheme(app, app_url);

  step(10);
  if (auto main = create_main_window(app, first_main_address(app, app_url)); !main) {
    return std::unexpected(main.error());
  }

  step(11);
  if (parts.register_quick_ask_shortcut) {
    parts.register_quick_ask_shortcut(app);
  }
  if (parts.register_talk_shortcut) {
    parts.register_talk_shortcut(app);
  }

  step(12);
  if (parts.start_update_loop) {
    parts.start_update_loop(app);
  }

  step(13);
  if (parts.refresh_tray) {
    parts.refresh_tray(app);
  }

  step(14);
  return {};
}

std::expected<void, std::string> setup_app(App& app) {
  // Built on the first call and reused by every later call.
  static const SetupParts parts = default_setup_parts();
  return setup_app(app, parts);
}

}  // namespace nrv::app
