// The lock that GUI tests taking global keys hold: one holder per display at a time, and nothing
// of it left in the temporary folder once the tests are done.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/xdotool.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;

// The entries of these folders whose names hold `word`.
std::vector<fs::path> named(const std::vector<fs::path>& folders, const std::string& word) {
  std::vector<fs::path> found;
  for (const auto& folder : folders) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
      if (item.path().filename().native().find(word) != std::string::npos) {
        found.push_back(item.path());
      }
    }
  }
  return found;
}

TEST(DisplayKeysLock, OneHolderAtATimeAndNothingLeftBehind) {
  const std::string display = ":nrv-keys-lock-test-" + std::to_string(::getpid());
  const test::ScopedEnv own_display("DISPLAY", display.c_str());
  std::atomic<bool> first_let_go = false;
  std::atomic<bool> second_waited = false;
  {
    auto first = std::make_unique<test::DisplayKeysLock>();
    std::thread second([&] {
      const test::DisplayKeysLock lock;
      second_waited = first_let_go.load();
    });
    first_let_go = true;
    first.reset();
    second.join();
  }
  EXPECT_TRUE(second_waited);
  // Once let go, the lock is taken again at once.
  { const test::DisplayKeysLock again; }
  EXPECT_EQ(named({fs::temp_directory_path(), "/tmp"}, "nrv-keys-lock-test"),
            std::vector<fs::path>{});
}

}  // namespace
}  // namespace nrv
