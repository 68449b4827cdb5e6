// A small program on the real window backend for the single-instance tests:
//   nrv_window_probe <report folder> [arguments...]
// The running instance writes "<folder>/ready-<pid>" once its loop runs, and appends each
// hand-over it receives to "<folder>/handed-over" as one JSON line.

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "nrv/base/json.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/platform.hpp"
#include "nrv/framework/plugins/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace nrv::framework;
  if (argc < 2) {
    std::fprintf(stderr, "usage: nrv_window_probe <report folder> [arguments...]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  auto backend = make_platform_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  AppBuilder builder(*backend);
  builder.plugin(std::make_shared<SingleInstancePlugin>(
      [folder](const App&, const std::vector<std::string>& arguments,
               const std::filesystem::path& cwd) {
        std::ofstream out(folder / "handed-over", std::ios::app);
        out << nrv::Json{{"args", arguments}, {"cwd", cwd.string()}}.dump() << "\n";
      }));
  builder.setup([folder](App&) -> std::expected<void, std::string> {
    std::ofstream(folder / ("ready-" + std::to_string(::getpid()))) << "ready\n";
    return {};
  });
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.probe";
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    if (application.error().exit_code) {
      return *application.error().exit_code;
    }
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return 1;
  }
  auto code = std::move(*application).run({});
  return code ? *code : 1;
}
