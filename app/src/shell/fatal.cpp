#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace nrv::app {

void fatal(std::string_view message, std::source_location where) {
  const std::string line =
      fmt::format("fatal: {} at {}:{}\n", message, where.file_name(), where.line());
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed by hand, because abort need not flush open streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace nrv::app
