// The framework's window on the GTK backend, as the program builds it: prints "loaded" when
// the page has finished loading, then runs until it is ended.
//   nrv_framework_window <url>

#include <cstdio>

#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/platform.hpp"

int main(int argc, char** argv) {
  using namespace nrv::framework;
  if (argc < 2) {
    std::fprintf(stderr, "usage: nrv_framework_window <url>\n");
    return 2;
  }
  // Kept as its own string so the setup callback can capture a copy by value.
  const std::string url = argv[1];
  auto backend = make_platform_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  AppBuilder builder(*backend);
  // Returns the window's build error unchanged, otherwise an empty success.
  builder.setup([url](App& app) -> std::expected<void, std::string> {
    WindowBuilder window("main", url);
    window.inner_size(800, 600).on_page_load(
        [](const WebviewWindow&, const std::string&, PageLoadEvent event, LoadCause) {
          // Only the Finished event prints, and stdout is flushed at once so a process reading the
          // pipe sees "loaded" without waiting for the buffer to fill.
          if (event == PageLoadEvent::Finished) {
            std::printf("loaded\n");
            std::fflush(stdout);
          }
        });
    auto built = app.build_window(std::move(window));
    if (!built) {
      return std::unexpected(built.error());
    }
    return {};
  });
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.bench";
  context.global_script_modules = global_script_modules();
  // Building consumes the builder, which must not be used after this line.
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return 1;
  }
  auto code = std::move(*application).run({});
  // A run that yields no code is reported as exit status 1.
  return code ? *code : 1;
}
