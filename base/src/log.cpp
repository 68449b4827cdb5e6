#include "nrv/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "nrv/base/file_text.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/unique_fd.hpp"

namespace nrv {
namespace {

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "INFO";
}

// The logger's own records, about its file.
constexpr std::string_view kLogTarget = "nrv_base::log";

}  // namespace

struct Logger::State {
  std::mutex mutex;
  LogSettings settings;
  std::filesystem::path path;
  UniqueFd file;
  std::uint64_t file_bytes = 0;

  std::chrono::system_clock::time_point now() const {
    return settings.clock ? settings.clock() : std::chrono::system_clock::now();
  }

  // The log is the user's alone, as the settings are: its folders are made with mode 0700, the
  // file is created with 0600 and made so if an earlier version left it open to others. Whatever
  // else stands at its name (a link, a pipe, a device) is never opened for writing: a link is not
  // followed, and opening does not wait for a pipe's reader.
  std::expected<void, std::string> open() {
    if (auto made = create_private_folders(settings.folder); !made) {
      return std::unexpected(made.error());
    }
    file.reset(::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      S_IRUSR | S_IWUSR));
    if (!file) {
      return std::unexpected(errno == ELOOP ? std::string("it is a symbolic link")
                                            : std::string(std::strerror(errno)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
      const std::string why = std::strerror(errno);
      file.reset();
      return std::unexpected(why);
    }
    if (!S_ISREG(info.st_mode)) {
      file.reset();
      return std::unexpected(std::string("it is not a regular file"));
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      ::fchmod(file.get(), S_IRUSR | S_IWUSR);
    }
    file_bytes = static_cast<std::uint64_t>(info.st_size);
    if (file_bytes >= settings.max_file_bytes) {
      if (auto failed = begin_anew()) {
        file.reset();
        return std::unexpected("cannot begin it anew: " + *failed);
      }
    }
    return {};
  }

  // Empties the file in place, so that it keeps its mode (appends go to its new end); why it
  // could not.
  std::optional<std::string> begin_anew() {
    if (::ftruncate(file.get(), 0) != 0) {
      return std::string(std::strerror(errno));
    }
    file_bytes = 0;
    return std::nullopt;
  }

  // From now on records go to standard output only; says why, this once.
  void give_up_file(std::string_view problem) {
    file.reset();
    settings.to_stdout = true;
    const std::string line =
        Logger::format_line(now(), LogLevel::Warn, kLogTarget,
                            fmt::format("{}: logging to standard output only", problem));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

Logger::Logger(LogSettings settings) : level_(settings.level), state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  const auto& folder = state_->settings.folder;
  if (folder.empty()) {
    return;
  }
  state_->path = folder / state_->settings.file_name;
  if (auto opened = state_->open(); !opened) {
    state_->give_up_file(fmt::format("cannot open the log file {} safely ({})",
                                     state_->path.string(), opened.error()));
  }
}

Logger::~Logger() = default;

std::string Logger::format_line(std::chrono::system_clock::time_point at, LogLevel level,
                                std::string_view target, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_word(level), message);
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message,
                   const std::source_location& /*where*/) {
  if (!enabled(level)) {
    return;
  }
  const std::string line = format_line(state_->now(), level, target, message);

  std::lock_guard lock(state_->mutex);
  if (state_->file && state_->file_bytes > 0 &&
      state_->file_bytes + line.size() > state_->settings.max_file_bytes) {
    if (auto failed = state_->begin_anew()) {
      state_->give_up_file(
          fmt::format("cannot begin the log file {} anew ({})", state_->path.string(), *failed));
    }
  }
  if (state_->settings.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (state_->file && write_all(state_->file.get(), line)) {
    state_->file_bytes += line.size();
  }
}

namespace {

std::mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;
// A replaced logger may still be in a caller's hands: keep it alive until the process ends.
std::vector<std::shared_ptr<Logger>> g_retired;

}  // namespace

void init_logger(LogSettings settings) {
  auto fresh = std::make_shared<Logger>(std::move(settings));
  std::lock_guard lock(g_logger_mutex);
  if (g_logger) {
    g_retired.push_back(std::move(g_logger));
  }
  g_logger = std::move(fresh);
}

Logger& logger() {
  std::lock_guard lock(g_logger_mutex);
  if (!g_logger) {
    g_logger = std::make_shared<Logger>(LogSettings{});
  }
  return *g_logger;
}

}  // namespace nrv
