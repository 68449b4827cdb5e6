/*
 * Builds a line for test failure messages about a LibreOffice program: that it still runs, or the
 * signal or exit code that ended it plus what it wrote to soffice.out.
 */
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include "nrv/test/program.hpp"
#include "nrv/test/temp_dir.hpp"
#include "private_desktop.hpp"

namespace nrv::test {

// Whether LibreOffice still runs, else how it ended and what it wrote.
inline std::string how_calc_is(Program& app, const PrivateDesktop& desktop) {
  // A zero wait only polls, so a status comes back just when the program has already ended.
  if (const std::optional<int> status = app.wait_status(std::chrono::milliseconds(0))) {
    return (WIFSIGNALED(*status)
                ? "LibreOffice was ended by signal " + std::to_string(WTERMSIG(*status))
                : "LibreOffice exited with " + std::to_string(WEXITSTATUS(*status))) +
           "; its output: " + read_file(desktop.home() / "soffice.out");
  }
  return "LibreOffice still runs";
}

}  // namespace nrv::test
