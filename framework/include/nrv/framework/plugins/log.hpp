#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nrv/base/log.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

struct LogTarget {
  enum class Kind { Stdout, LogDir };
  Kind kind = Kind::Stdout;
  // LogDir: the file's name without ".log"; absent: the product name.
  std::optional<std::string> file_name;

  static LogTarget stdout_target() { return {}; }
  static LogTarget log_dir(std::optional<std::string> file_name = std::nullopt) {
    return {Kind::LogDir, std::move(file_name)};
  }
  friend bool operator==(const LogTarget&, const LogTarget&) = default;
};

struct LogPluginSettings {
  nrv::LogLevel level = nrv::LogLevel::Trace;
  std::vector<LogTarget> targets;
};

// Sends the process's log records (the one logger of nrv_base) to standard output and to a
// file in the application's log folder, which the logger keeps below its size limit.
class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogPluginSettings settings);

  std::string_view name() const override { return "log"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  const LogPluginSettings& settings() const noexcept { return settings_; }

 private:
  LogPluginSettings settings_;
};

}  // namespace nrv::framework
