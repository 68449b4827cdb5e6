// A small program on the real window backend for the overlay's GUI test:
//   nrv_overlay_probe <base address> <settings folder>
// It opens a normal window "Below" (maximized, focused, page <base>/below) and the voice overlay
// built and clipped as a call builds it (page <base>/overlay) with its event handler, and shows
// the overlay as a call from the tray would once "Below" has the keyboard focus. The call stays
// on; after each display change it prints "display-changed stale=<0|1>" once the overlay's rule
// has run. Its place is saved to <settings folder>/settings.json.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/platform.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "windows/voice_overlay.hpp"

int main(int argc, char** argv) {
  using namespace nrv::framework;
  if (argc < 3) {
    std::fprintf(stderr, "usage: nrv_overlay_probe <base address> <settings folder>\n");
    return 2;
  }
  const std::string base = argv[1];
  const auto address = nrv::Url::parse(base);
  if (!address) {
    std::fprintf(stderr, "not an address: %s\n", argv[1]);
    return 2;
  }
  auto shell = std::make_shared<nrv::app::Shell>(
      *address, nrv::app::SettingsStore(std::filesystem::path(argv[2]) / "settings.json",
                                        nrv::app::default_settings()));
  auto backend = make_platform_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  AppBuilder builder(*backend);
  builder.setup([base, shell](App& app) -> std::expected<void, std::string> {
    WindowBuilder below("below", base + "/below");
    below.title("Below").inner_size(800, 600);
    auto below_window = app.build_window(std::move(below));
    if (!below_window) {
      return std::unexpected(below_window.error());
    }
    (void)below_window->maximize();
    auto overlay = app.build_window(nrv::app::overlay_window_builder(base + "/overlay"));
    if (!overlay) {
      return std::unexpected(overlay.error());
    }
    const nrv::app::OverlayLayout layout;
    nrv::app::OverlayEventHooks hooks;
    hooks.run_after = [](std::chrono::milliseconds delay, std::function<void()> task) {
      std::thread([delay, task = std::move(task)] {
        std::this_thread::sleep_for(delay);
        task();
      }).detach();
    };
    hooks.on_closed = [] {};
    hooks.call_in_progress = [] { return true; };
    overlay->on_window_event(
        nrv::app::overlay_window_event_handler(app.downgrade(), shell, std::move(hooks)));
    // Queued after the rule's own job, so it runs once that has.
    overlay->on_window_event([app, shell](const WebviewWindow&, const WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::DisplayChanged) {
        (void)app.post([shell] {
          std::printf("display-changed stale=%d\n", shell->overlay_stale.load() ? 1 : 0);
          std::fflush(stdout);
        });
      }
    });
    nrv::app::apply_overlay_layout(*overlay, layout);
    nrv::app::set_overlay_click_through(*overlay, true);
    auto shown = std::make_shared<bool>(false);
    below_window->on_window_event(
        [app, overlay = *overlay, layout, shown](const WebviewWindow&, const WindowEvent& event) {
          if (event.kind == WindowEvent::Kind::Focused && event.focused && !*shown) {
            *shown = true;
            nrv::app::show_overlay(app, overlay, nrv::app::VoiceSource::Tray, nrv::app::Settings{},
                                   layout);
          }
        });
    return {};
  });
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.overlay-probe";
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return 1;
  }
  auto code = std::move(*application).run({});
  return code ? *code : 1;
}
