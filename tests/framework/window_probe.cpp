// A small program on the real window backend for the single-instance tests:
//   nrv_window_probe <report folder> [arguments...]
// The running instance writes "<folder>/ready-<pid>" once its loop runs, and appends each
// hand-over it receives to "<folder>/handed-over" as one JSON line. With an argument
// "--restart-into=<program>" it restarts into that program, with its own arguments, once ready.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>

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
  std::optional<std::filesystem::path> restart_into;
  for (int i = 2; i < argc; ++i) {
    constexpr std::string_view kRestart = "--restart-into=";
    if (const std::string_view argument = argv[i]; argument.starts_with(kRestart)) {
      restart_into = std::filesystem::path(argument.substr(kRestart.size()));
    }
  }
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
  builder.setup([folder, restart_into](App& app) -> std::expected<void, std::string> {
    std::ofstream(folder / ("ready-" + std::to_string(::getpid()))) << "ready\n";
    if (restart_into) {
      app.post([app, program = *restart_into] { app.restart_into(program); });
    }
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
