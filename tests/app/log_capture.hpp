#pragma once

#include <string>

#include "nrv/base/log.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::app::test {

// Sends the process log to a file of its own for the life of the guard, so a test can read
// exactly the records it caused.
class LogCapture {
 public:
  LogCapture() { init_logger({.folder = dir_.path(), .to_stdout = false}); }
  ~LogCapture() { init_logger({.to_stdout = false}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records written so far, each line without its time stamp.
  std::string lines() const {
    const auto path = dir_ / "Norvessa.log";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return {};
    }
    std::string out;
    std::string text = nrv::test::read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      // "[date][time]" then the rest
      const std::string line = text.substr(start, end - start);
      const std::size_t second = line.find(']', line.find(']') + 1);
      out += line.substr(second + 1) + "\n";
      start = end + 1;
    }
    return out;
  }

 private:
  nrv::test::TempDir dir_;
};

}  // namespace nrv::app::test
