#pragma once

// Sends the process log to a file of its own for the life of the guard, so a test can read the
// records it caused.

#include <filesystem>
#include <string>

#include "nrv/base/log.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::test {

class LogCapture {
 public:
  LogCapture() {
    init_logger({.folder = dir_.path(), .to_stdout = false, .max_file_bytes = 1u << 30});
  }
  ~LogCapture() { init_logger({.to_stdout = false}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    const auto path = dir_ / "Norvessa.log";
    std::error_code error;
    return std::filesystem::exists(path, error) ? read_file(path) : std::string();
  }

  // How many records contain `part`.
  std::size_t count(const std::string& part) const {
    const std::string all = text();
    std::size_t found = 0;
    for (std::size_t at = all.find(part); at != std::string::npos;
         at = all.find(part, at + part.size())) {
      ++found;
    }
    return found;
  }

 private:
  TempDir dir_;
};

}  // namespace nrv::test
