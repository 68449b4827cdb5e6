#include "nrv/base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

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

}  // namespace

struct Logger::State {
  std::mutex mutex;
  LogSettings settings;
  std::filesystem::path path;
  std::FILE* file = nullptr;
  std::uint64_t file_bytes = 0;

  void open(const char* mode) {
    file = std::fopen(path.c_str(), mode);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    file_bytes = ec ? 0 : size;
  }

  void start_new_file() {
    if (file != nullptr) {
      std::fclose(file);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    open("wb");
  }
};

Logger::Logger(LogSettings settings) : level_(settings.level), state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  const auto& folder = state_->settings.folder;
  if (folder.empty()) {
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  state_->path = folder / state_->settings.file_name;
  const auto size = std::filesystem::file_size(state_->path, ec);
  if (!ec && size >= state_->settings.max_file_bytes) {
    state_->start_new_file();
  } else {
    state_->open("ab");
  }
  if (state_->file == nullptr) {
    std::fprintf(stderr, "cannot open the log file %s\n", state_->path.c_str());
  }
}

Logger::~Logger() {
  if (state_->file != nullptr) {
    std::fclose(state_->file);
  }
}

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
  const auto& clock = state_->settings.clock;
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const std::string line = format_line(now, level, target, message);

  std::lock_guard lock(state_->mutex);
  if (state_->settings.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (state_->path.empty()) {
    return;
  }
  if (state_->file_bytes > 0 &&
      state_->file_bytes + line.size() > state_->settings.max_file_bytes) {
    state_->start_new_file();
  }
  if (state_->file == nullptr) {
    return;
  }
  if (std::fwrite(line.data(), 1, line.size(), state_->file) == line.size()) {
    state_->file_bytes += line.size();
  }
  std::fflush(state_->file);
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
