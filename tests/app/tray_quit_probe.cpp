// A small program on the real window backend with the application's tray and menu handler:
//   nrv_tray_probe <report folder> [stuck]
// With "stuck", computer control runs (a relay against a closed local port) with an engine whose
// stop never ends, so quitting has to be cut off by its time limit. Once its loop runs it writes
// "<folder>/ready" holding its session-bus name; it ends with the loop's exit code.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/platform.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "tray/menu_handler.hpp"
#include "tray/quit.hpp"
#include "tray/tray.hpp"

namespace {

// A host that answers every request with no value or a denial and ignores status reports, so the
// relay needs no desktop session behind it.
class SilentHost final : public nrv::ComputerHost {
 public:
  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(std::nullopt); }
  nrv::HostPermissions check_permissions() override { return {}; }
  void ask_clipboard_read(nrv::CancellationToken, ClipboardDone done) override {
    done(nrv::ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void on_status(const nrv::ComputerStatus&) override {}
};

// An engine that never starts and whose stop waits on a token nothing ever cancels, so stopping it
// only ends when the quit time limit cuts it off.
class StuckEngine final : public nrv::ComputerEngine {
 public:
  std::string_view engine_name() const override { return "stuck"; }
  boost::asio::awaitable<nrv::EngineStartResult> start_engine() override {
    co_return std::unexpected(std::string("not here"));
  }
  bool is_running() const override { return false; }
  boost::asio::awaitable<nrv::EngineResult> call_tool(std::string, nrv::Json,
                                                      nrv::CancellationToken) override {
    co_return std::unexpected(std::string("not here"));
  }
  boost::asio::awaitable<void> stop_engine() override { co_await nrv::wait_cancelled(never_); }

 private:
  nrv::CancellationToken never_;
};

}  // namespace

// Only the report folder is required; a second argument turns on stuck mode only when it reads
// exactly "stuck".
int main(int argc, char** argv) {
  using namespace nrv::framework;
  using namespace nrv::app;
  if (argc < 2) {
    std::fprintf(stderr, "usage: nrv_tray_probe <report folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const bool stuck = argc > 2 && std::string_view(argv[2]) == "stuck";
  auto backend = make_platform_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  // The work guard keeps io.run from returning while the runtime has no work, so relay and tray
  // tasks can be posted at any time.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  runtime.detach();  // ends with the process, as the application's runtime does

  AppBuilder builder(*backend);
  // Setup builds the shell, in stuck mode the relay, then the tray services, menu handler, menu
  // and icon; the ready file is written last so the test queries the menu only once the icon
  // exists.
  builder.setup([&io, folder, stuck](App& app) -> std::expected<void, std::string> {
    nrv::app::Settings settings;
    settings.device_id = "0123456789abcdef";
    auto shell = std::make_shared<Shell>(nrv::Url::parse("https://app.example.com/").value(),
                                         SettingsStore(folder / "settings.json", settings));
    app.manage(shell);
    // Only stuck mode starts a relay, with control disabled in its config; its handle goes into
    // the shell so quitting has to stop it.
    if (stuck) {
      nrv::RelayConfig config{.base_url = *nrv::Url::parse("http://127.0.0.1:9/"),
                              .device_id = settings.device_id,
                              .label = "probe",
                              .app_version = "0.0.0",
                              .enabled = false,
                              .platform = nrv::Platform::Linux};
      auto started =
          nrv::start_relay(io.get_executor(), std::move(config), std::make_shared<SilentHost>(),
                           std::make_shared<StuckEngine>(), nrv::RelayOptions{});
      shell->control.set(ControlHandle{started.state, started.task});
    }
    // The runtime tray services post their work on the same io executor the relay uses.
    app.manage(std::make_shared<TrayServices>(runtime_tray_services(app, io.get_executor())));
    app.on_menu_event(on_menu_event);
    auto menu = build_tray_menu(app);
    if (!menu) {
      return std::unexpected(menu.error());
    }
    auto tray = app.add_tray_icon(TrayIconBuilder(std::string(kTrayIconId))
                                      .tooltip("Norvessa")
                                      .menu(std::move(*menu))
                                      .menu_on_left_click(false)
                                      .on_event(on_tray_icon_event));
    if (!tray) {
      return std::unexpected(tray.error());
    }
    refresh_tray(app);
    // The test sends its dbusmenu calls to this unique session-bus name; an empty line is written
    // when no bus connection is available.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::ofstream(folder / "ready") << (bus ? g_dbus_connection_get_unique_name(bus) : "") << "\n";
    return {};
  });
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.trayprobe";
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return 1;
  }
  // _Exit ends at once, without static destructors or waiting for the detached runtime thread, so
  // output is flushed first; a failed run maps to exit code 1.
  auto code = std::move(*application).run({});
  std::fflush(nullptr);
  std::_Exit(code ? *code : 1);
}
