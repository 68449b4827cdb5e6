/*
 * The process's logging front end: one Logger, reached through logger(), is configured by
 * LogSettings. The log_* helpers ask the logger whether a level is enabled before they format
 * anything. They then hand the finished text to write together with the call site that LogFormat
 * recorded. A format text is checked against its arguments when the code is compiled.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace nrv {

// The order matters because enabled() tests level <= level_. A logger at Info writes Error, Warn
// and Info records and drops Debug and Trace.
enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogSettings {
  std::filesystem::path folder;  // empty: no file output
  std::string file_name = "Norvessa.log";
  bool to_stdout = true;
  std::uint64_t max_file_bytes = 40'000;
  LogLevel level = LogLevel::Info;
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

// One logger per process; the computer library and the application share it.
class Logger {
 public:
  explicit Logger(LogSettings settings);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel level) const { return level <= level_; }
  void write(LogLevel level, std::string_view target, std::string_view message,
             const std::source_location& where = std::source_location::current());

  // "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message"
  static std::string format_line(std::chrono::system_clock::time_point at, LogLevel level,
                                 std::string_view target, std::string_view message);

 private:
  struct State;
  LogLevel level_;
  std::unique_ptr<State> state_;
};

// Replaces the process logger; before the first call records go to standard output only.
void init_logger(LogSettings settings);
Logger& logger();

// A format text that remembers where it was written.
template <class... Args>
struct LogFormat {
  // Being consteval, the constructor takes only a constant format text, which fmt::format_string
  // checks against Args. Its default argument records the caller's line, not a line in this
  // header.
  template <class Text>
  consteval LogFormat(const Text& text,
                      std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// The format parameter goes through type_identity_t so that it takes no part in deducing Args.
// Args then come from the arguments alone, and a string literal converts into LogFormat.
template <class... Args>
void log_at(LogLevel level, std::string_view target,
            LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  Logger& sink = logger();
  // The test comes before fmt::format, so a record at a disabled level costs no formatting and no
  // argument conversion.
  if (!sink.enabled(level)) {
    return;
  }
  sink.write(level, target, fmt::format(format.format, std::forward<Args>(args)...),
             format.location);
}

template <class... Args>
void log_error(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
               Args&&... args) {
  // Args is named explicitly so that the forwarded arguments keep the types deduced at the
  // caller's call.
  log_at<Args...>(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
              Args&&... args) {
  log_at<Args...>(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, LogFormat<std::type_identity_t<Args>...> format,
              Args&&... args) {
  log_at<Args...>(LogLevel::Info, target, format, std::forward<Args>(args)...);
}

}  // namespace nrv
