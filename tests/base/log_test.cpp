#include "nrv/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "nrv/base/product.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using namespace std::chrono_literals;

const auto kFixedTime = std::chrono::system_clock::time_point{1'700'000'000'123ms};

LogSettings file_only(const std::filesystem::path& folder) {
  return {.folder = folder, .to_stdout = false, .clock = [] { return kFixedTime; }};
}

// The permission bits of the path itself (a link is not followed).
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777U;
}

// The umask of a desktop session, for the life of the guard.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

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

TEST(Logger, TheFileAndTheFoldersItMakesArePrivateAndStaySoWhenBegunAnew) {
  const ScopedUmask desktop(022);
  test::TempDir dir;
  const auto existing = dir / "existing";
  std::filesystem::create_directory(existing);
  std::filesystem::permissions(existing, std::filesystem::perms(0755));
  const auto folder = existing / "state" / "logs";
  const auto path = folder / "Norvessa.log";
  const std::string big(45'000, 'y');  // one record past the size limit
  {
    Logger log(file_only(folder));
    log.write(LogLevel::Info, "t", big);
  }
  EXPECT_EQ(mode_of(existing), 0755U);  // not made by the logger: left as it is
  EXPECT_EQ(mode_of(existing / "state"), 0700U);
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(path), 0600U);

  // Begun anew at start (the file is past the limit) and when a record would pass the limit.
  const std::string record = Logger::format_line(kFixedTime, LogLevel::Info, "t", "m");
  {
    Logger log(file_only(folder));
    EXPECT_EQ(std::filesystem::file_size(path), 0U);
    EXPECT_EQ(mode_of(path), 0600U);
    log.write(LogLevel::Info, "t", big);
    log.write(LogLevel::Info, "t", "m");
  }
  EXPECT_EQ(test::read_file(path), record);
  EXPECT_EQ(mode_of(path), 0600U);

  // A log that an earlier version left readable by everyone is closed to others.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  { Logger log(file_only(folder)); }
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(test::read_file(path), record);
}

TEST(Logger, WhatIsPlantedAtTheLogsNameIsNeverWrittenAndRecordsGoToStandardOutput) {
  struct Case {
    const char* name;
    // Puts something at the log's path; what is in `dir` besides is the test's.
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& dir)> plant;
  };
  const Case cases[] = {
      {"a link to another file",
       [](const auto& log, const auto& dir) {
         test::write_file(dir / "victim", "untouched\n");
         std::filesystem::create_symlink(dir / "victim", log);
       }},
      {"a link to nothing",
       [](const auto& log, const auto& dir) {
         std::filesystem::create_symlink(dir / "absent", log);
       }},
      {"a pipe with a reader",
       [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto folder = dir / "logs";
    std::filesystem::create_directory(folder);
    const auto path = folder / "Norvessa.log";
    c.plant(path, dir.path());
    // A reader on the pipe, so that opening it for writing would not wait.
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));

    ::testing::internal::CaptureStdout();
    {
      Logger log(file_only(folder));
      log.write(LogLevel::Info, "t", "first");
      log.write(LogLevel::Warn, "t", "second");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::is_fifo(path));
    if (std::filesystem::exists(dir / "victim")) {
      EXPECT_EQ(test::read_file(dir / "victim"), "untouched\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    if (reader) {
      char buffer[64];
      EXPECT_LT(::read(reader.get(), buffer, sizeof buffer), 1) << "records went into the pipe";
    }
    // Said once, then every record on standard output.
    const std::string notice = "cannot open the log file " + path.string() + " safely";
    EXPECT_NE(out.find(notice), std::string::npos) << out;
    EXPECT_EQ(out.find(notice, out.find(notice) + 1), std::string::npos) << out;
    EXPECT_NE(out.find(Logger::format_line(kFixedTime, LogLevel::Info, "t", "first")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(Logger::format_line(kFixedTime, LogLevel::Warn, "t", "second")),
              std::string::npos)
        << out;
  }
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
