#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/no_display.hpp"
#include "app/start.hpp"
#include "nrv/base/open_files.hpp"
#include "nrv/framework/platform.hpp"
#include "shell/fatal.hpp"

namespace nrv::app {

namespace {

std::filesystem::path own_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("norvessa") : path;
}

}  // namespace

void run() {
  // Before any thread: the limit is the process's, and the one found is what children get back.
  (void)raise_open_file_limit();
  // Without a display the framework could only say that it failed to start, which reads like a
  // broken build.
  if (auto display = framework::check_display(); !display) {
    const std::string message = no_display_message(display.error(), own_program());
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::_Exit(kNoDisplayExitCode);
  }
  auto backend = framework::make_platform_backend();
  if (!backend) {
    fatal(fmt::format("error while building Norvessa: {}", backend.error()));
  }
  const int code = run_with(application_hooks(), std::move(*backend));
  // Worker threads may still be running: ending here, without tearing down statics under them,
  // is the safe way out. Every log line is already written.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace nrv::app
