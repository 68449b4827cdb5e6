#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "nrv/base/time.hpp"
#include "nrv/computer/relay.hpp"
#include "relay/token_cache.hpp"

namespace nrv {

// ---- status texts ----

std::string_view link_state_text(LinkState link) noexcept {
  switch (link) {
    case LinkState::Starting:
      return "starting";
    case LinkState::Connected:
      return "connected";
    case LinkState::SignedOut:
      return "signed-out";
    case LinkState::Offline:
      return "offline";
  }
  return "starting";
}

std::string_view engine_state_text(EngineState state) noexcept {
  switch (state) {
    case EngineState::Off:
      return "off";
    case EngineState::Starting:
      return "starting";
    case EngineState::Ready:
      return "ready";
    case EngineState::Error:
      return "error";
  }
  return "off";
}

std::string_view platform_text(Platform platform) noexcept {
  switch (platform) {
    case Platform::Darwin:
      return "darwin";
    case Platform::Win32:
      return "win32";
    case Platform::Linux:
      return "linux";
  }
  return "linux";
}

// ---- Downloads folder ----

namespace {

std::optional<std::filesystem::path> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::filesystem::path default_downloads_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / "Downloads";
  }
  if (auto home = home_from_password_database()) {
    return *home / "Downloads";
  }
  return std::filesystem::path(".") / "Downloads";
}

// ---- TokenSlot ----

CancellationToken TokenSlot::clone() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void TokenSlot::replace_and_cancel() {
  CancellationToken old;
  {
    std::lock_guard lock(mutex_);
    std::swap(old, token_);
  }
  old.cancel();
}

// ---- ControlState ----

ControlState::ControlState(Parts parts, std::unique_ptr<TokenCache> token_cache)
    : config(std::move(parts.config)),
      downloads_dir(std::move(parts.downloads_dir)),
      host(std::move(parts.host)),
      engine(std::move(parts.engine)),
      transport(std::move(parts.transport)),
      browser(std::move(parts.browser)),
      hosted(parts.hosted),
      timings(std::move(parts.timings)),
      phone_consent_epoch(parts.phone_consent_epoch),
      token_cache_(std::move(token_cache)) {
  status_.enabled = config.enabled;
  status_.platform = config.platform;
  status_.allow_phone_calls = parts.allow_phone_calls && !hosted;
}

ControlState::~ControlState() = default;

ComputerStatus ControlState::snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

ComputerStatus ControlState::update_status(const std::function<void(ComputerStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
  return status_;
}

std::optional<RunningCommand> ControlState::running() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

void ControlState::set_running(RunningCommand command) {
  std::optional<RunningCommand> replaced;
  {
    std::lock_guard lock(running_mutex_);
    replaced = std::exchange(running_, std::move(command));
  }
}

void ControlState::clear_running(std::uint64_t run) {
  std::optional<RunningCommand> cleared;
  std::lock_guard lock(running_mutex_);
  if (running_ && running_->run == run) {
    cleared = std::exchange(running_, std::nullopt);
  }
}

void ControlState::cancel_running() const {
  std::lock_guard lock(running_mutex_);
  if (running_) {
    running_->token.cancel();
  }
}

std::optional<std::chrono::steady_clock::time_point> ControlState::last_engine_failure() const {
  std::lock_guard lock(failure_mutex_);
  return last_engine_failure_;
}

void ControlState::set_last_engine_failure(
    std::optional<std::chrono::steady_clock::time_point> at) {
  std::lock_guard lock(failure_mutex_);
  last_engine_failure_ = at;
}

std::chrono::steady_clock::time_point ControlState::steady_now() const {
  return timings.steady_now ? timings.steady_now() : std::chrono::steady_clock::now();
}

std::int64_t ControlState::unix_now() const {
  return timings.unix_now ? timings.unix_now() : unix_millis_now();
}

// ---- RelayTaskSlot ----

std::optional<RelayTask> RelayTaskSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(task_, std::nullopt);
}

// ---- operations ----

ComputerStatus status_snapshot(const ControlState& state) { return state.snapshot(); }

ComputerStatus publish_status(ControlState& state,
                              const std::function<void(ComputerStatus&)>& change) {
  ComputerStatus copy = state.update_status(change);
  state.host->on_status(copy);
  return copy;
}

void wake_relay(ControlState& state) { state.wake.replace_and_cancel(); }

void restart_polling(ControlState& state) {
  state.restart.replace_and_cancel();
  wake_relay(state);
}

void stop_running_command(const ControlState& state) { state.cancel_running(); }

bool phone_call_refused(const ControlState& state, bool from_phone) {
  return from_phone && !status_snapshot(state).allow_phone_calls;
}

void mark_connected(ControlState& state) {
  publish_status(state, [](ComputerStatus& status) { status.link = LinkState::Connected; });
}

void log_relay_event(std::string_view message, LogLevel level, const std::source_location& where) {
  logger().write(level, kRelayLogTarget, message, where);
}

}  // namespace nrv
