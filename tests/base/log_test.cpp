#include "nrv/base/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nrv/base/product.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using namespace std::chrono_literals;

const auto kFixedTime = std::chrono::system_clock::time_point{1'700'000'000'123ms};

LogSettings file_only(const std::filesystem::path& folder) {
  return {.folder = folder, .to_stdout = false, .clock = [] { return kFixedTime; }};
}

TEST(Logger, WritesOneLinePerRecordInTheFixedFormat) {
  EXPECT_EQ(Logger::format_line(kFixedTime, LogLevel::Warn, "nrv_computer::relay",
                                "computer-result-retry status=503"),
            "[2023-11-14][22:13:20][nrv_computer::relay][WARN] computer-result-retry status=503\n");

  test::TempDir dir;
  const auto folder = dir / "logs";  // created when missing
  {
    Logger log(file_only(folder));
    log.write(LogLevel::Info, "norvessa_desktop_lib", "started");
    log.write(LogLevel::Error, "norvessa_desktop_lib::tray", "no tray");
    log.write(LogLevel::Debug, "norvessa_desktop_lib", "below the level: never written");
    EXPECT_FALSE(log.enabled(LogLevel::Debug));
    EXPECT_TRUE(log.enabled(LogLevel::Info));
  }
  EXPECT_EQ(test::read_file(folder / "Norvessa.log"),
            "[2023-11-14][22:13:20][norvessa_desktop_lib][INFO] started\n"
            "[2023-11-14][22:13:20][norvessa_desktop_lib::tray][ERROR] no tray\n");
}

TEST(Logger, BeginsAnewOnEitherSizeTrigger) {
  test::TempDir dir;
  const auto path = dir / "Norvessa.log";

  // A file of 40,000 bytes or more found at start is replaced; one just under is kept.
  test::write_file(path, std::string(40'000, 'x'));
  { Logger log(file_only(dir.path())); }
  EXPECT_EQ(std::filesystem::file_size(path), 0U);

  test::write_file(path, std::string(39'999, 'x'));
  { Logger log(file_only(dir.path())); }
  EXPECT_EQ(std::filesystem::file_size(path), 39'999U);

  // A non-empty file that the next record would take past 40,000 bytes is begun anew.
  const std::string record =
      Logger::format_line(kFixedTime, LogLevel::Info, "t", "m");  // the line the log writes
  test::write_file(path, std::string(40'000 - record.size(), 'x'));
  {
    Logger log(file_only(dir.path()));
    log.write(LogLevel::Info, "t", "m");  // reaches exactly 40,000: kept
    EXPECT_EQ(std::filesystem::file_size(path), 40'000U);
    log.write(LogLevel::Info, "t", "m");  // would pass it: a new file with this record alone
  }
  EXPECT_EQ(test::read_file(path), record);

  // A single record larger than the limit still goes into an empty file.
  test::write_file(path, "");
  {
    Logger log(file_only(dir.path()));
    log.write(LogLevel::Info, "t", std::string(50'000, 'y'));
  }
  EXPECT_GT(std::filesystem::file_size(path), 50'000U);
}

TEST(Logger, FormatsThroughTheProcessLogger) {
  test::TempDir dir;
  init_logger(file_only(dir.path()));
  log_warn("nrv_computer::relay", "computer-engine-fallback engine={}", "agent-desktop");
  log_info("nrv_computer::relay", "count={} ok={}", 3, true);
  init_logger({.to_stdout = false});
  EXPECT_EQ(test::read_file(dir / "Norvessa.log"),
            "[2023-11-14][22:13:20][nrv_computer::relay][WARN] computer-engine-fallback "
            "engine=agent-desktop\n"
            "[2023-11-14][22:13:20][nrv_computer::relay][INFO] count=3 ok=true\n");
}

TEST(AppFolders, FollowTheXdgVariablesAndFallBackToHome) {
  test::TempDir dir;
  const std::string home = dir.path().string();
  test::ScopedEnv home_env("HOME", home.c_str());
  {
    test::ScopedEnv state("XDG_STATE_HOME", nullptr);
    test::ScopedEnv config("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(app_log_folder(), dir.path() / ".local/state/ai.norvessa.desktop/logs");
    EXPECT_EQ(app_config_folder(), dir.path() / ".config/ai.norvessa.desktop");
  }
  test::ScopedEnv state("XDG_STATE_HOME", "/var/tmp/state");
  EXPECT_EQ(app_log_folder(), std::filesystem::path("/var/tmp/state/ai.norvessa.desktop/logs"));
}

}  // namespace
}  // namespace nrv
