#pragma once

// The computer-control relay's shared state and the operations the application uses on it.
//
// One ControlState per process: the fixed start values, the collaborators (host, engine,
// transport, browser configuration), the live status, and the small pieces the relay task and
// the application hand back and forth (device-token cache, wake and restart tokens, running
// command). Its locks are held only for a copy or an update, never across a wait, and the
// status is handed to the host only after its lock is released.
//
// Plain C++ types only; starting the relay and the operations that wait are in relay_asio.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "nrv/base/log.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/platform.hpp"
#include "nrv/computer/status.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

class ComputerEngine;
class Transport;

inline constexpr std::string_view kRelayLogTarget = "nrv_computer::relay";

// The protocol this component speaks; sent in every poll, compared with the token answer's.
inline constexpr std::string_view kProtocolVersion = "2026-12-01.1";

// ---- timings (each overridable through RelayTimings) ----

// Back-off after consecutive failed cycles: min(2^min(failures, 5) x unit, limit).
inline constexpr std::chrono::milliseconds kBackOffUnit{2'000};
inline constexpr std::chrono::milliseconds kBackOffLimit{60'000};
// Wait after a cycle that found no credential.
inline constexpr std::chrono::milliseconds kSignedOutWait{20'000};
inline constexpr std::chrono::milliseconds kPollTimeout{35'000};
inline constexpr std::chrono::milliseconds kTokenTimeout{20'000};
// A poll answered this late was held open by the server: the next poll follows at once.
inline constexpr std::chrono::milliseconds kHeldPoll{3'000};
// The longest wait the server's nextPollMs can ask for.
inline constexpr std::chrono::milliseconds kNextPollLimit{30'000};
// Waits between polls when the server names none: control usable, or not.
inline constexpr std::chrono::milliseconds kActiveWait{2'000};
inline constexpr std::chrono::milliseconds kQuietWait{12'000};
// Quiet time after a failed engine start.
inline constexpr std::chrono::milliseconds kEngineRetry{300'000};
// A cached device token is used only while more than this is left before its expiry.
inline constexpr std::int64_t kTokenMarginMs = 120'000;
// The step check: first asked this long after a step starts, then this long after each check
// ends; each check may take at most kCheckTimeout.
inline constexpr std::chrono::milliseconds kCheckInterval{3'000};
inline constexpr std::chrono::milliseconds kCheckTimeout{5'000};
// Result posting: time limit of one post, and the waits before the three retries.
inline constexpr std::chrono::milliseconds kResultTimeout{30'000};
inline constexpr std::array<std::chrono::milliseconds, 3> kResultRetryDelays{
    std::chrono::milliseconds(1'000), std::chrono::milliseconds(3'000),
    std::chrono::milliseconds(6'000)};
// Time limit of the phone-call attestation post.
inline constexpr std::chrono::milliseconds kVoiceAttestTimeout{20'000};

// One wait of the relay loop, as its observer sees it.
struct RelayWait {
  enum class Kind : std::uint8_t {
    BackOff,       // after a failed cycle
    SignedOut,     // after a cycle without a credential
    BetweenPolls,  // after an answer without a command
  };
  Kind kind = Kind::BetweenPolls;
  std::chrono::milliseconds duration{0};

  friend bool operator==(const RelayWait&, const RelayWait&) = default;
};

// The relay's timings and clocks. Production uses the defaults; tests shorten the waits, drive
// the clocks and watch the waits.
struct RelayTimings {
  std::chrono::milliseconds back_off_unit = kBackOffUnit;
  std::chrono::milliseconds back_off_limit = kBackOffLimit;
  std::chrono::milliseconds signed_out_wait = kSignedOutWait;
  std::chrono::milliseconds poll_timeout = kPollTimeout;
  std::chrono::milliseconds token_timeout = kTokenTimeout;
  std::chrono::milliseconds held_poll = kHeldPoll;
  std::chrono::milliseconds next_poll_limit = kNextPollLimit;
  std::chrono::milliseconds active_wait = kActiveWait;
  std::chrono::milliseconds quiet_wait = kQuietWait;
  std::chrono::milliseconds engine_retry = kEngineRetry;
  std::int64_t token_margin_ms = kTokenMarginMs;
  std::chrono::milliseconds check_interval = kCheckInterval;
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::milliseconds result_timeout = kResultTimeout;
  std::array<std::chrono::milliseconds, 3> result_retry_delays = kResultRetryDelays;
  std::chrono::milliseconds voice_attest_timeout = kVoiceAttestTimeout;
  // The monotonic clock (poll durations, the engine's quiet time); empty: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The system clock in Unix milliseconds (token expiry); empty: the real one.
  std::function<std::int64_t()> unix_now;
  // Told of every wait of the loop just before it starts, on the relay's thread.
  std::function<void(const RelayWait&)> on_wait;
};

// ---- start values ----

// The relay's fixed start values, given by the application.
struct RelayConfig {
  Url base_url;           // the web app; every endpoint path replaces its path
  std::string device_id;  // the settings' deviceId
  std::string label;      // the machine's display name
  std::string app_version;
  bool enabled = false;  // the settings' computerEnabled at start
  Platform platform = Platform::Linux;
};

// The relay's other start values.
struct RelayOptions {
  // Where download_file saves; absent: the home folder's "Downloads" (default_downloads_dir).
  std::optional<std::filesystem::path> downloads_dir;
  std::shared_ptr<const BrowserConfig> browser;  // null: no private browser
  std::uint64_t phone_consent_epoch = 0;
  // Runs for a hosted computer rather than the person's own; the application passes false.
  bool hosted = false;
  bool allow_phone_calls = false;
};

// The home folder's "Downloads": HOME, else the password database's home folder, else the
// current folder ("./Downloads"). An empty HOME counts as unset.
std::filesystem::path default_downloads_dir();

// ---- parts of the state ----

// The device token and when it expires (Unix milliseconds).
struct CachedToken {
  std::string token;  // a secret: never logged
  std::int64_t expires_at = 0;
};

// The step now running: its stop token, run number and whether it came from the phone.
struct RunningCommand {
  CancellationToken token;
  std::uint64_t run = 0;
  bool from_phone = false;
};

// Shared by one step's run, its check watcher and the executor; each set by exchange.
struct StepFlags {
  std::atomic<bool> input_started{false};
  std::atomic<bool> stopped_by_check{false};
  std::atomic<bool> check_unconfirmed{false};
};

// A cancellation token that is replaced, never reset: holders of the old one see it cancelled,
// takers of the new one see it fresh.
class TokenSlot {
 public:
  // A handle to the token now in the slot.
  CancellationToken clone() const;
  // Puts a fresh token in, then cancels the old one outside the lock.
  void replace_and_cancel();

 private:
  mutable std::mutex mutex_;
  CancellationToken token_;
};

inline CancellationToken clone_token(const TokenSlot& slot) { return slot.clone(); }

struct TokenCache;  // the device-token cache behind its asynchronous lock (relay_asio.hpp)

// The relay's shared state. Fixed fields are public and never change; the rest are reached
// through the functions below and the methods.
class ControlState {
 public:
  struct Parts {
    RelayConfig config;
    std::filesystem::path downloads_dir;
    std::shared_ptr<ComputerHost> host;
    std::shared_ptr<ComputerEngine> engine;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const BrowserConfig> browser;
    std::uint64_t phone_consent_epoch = 0;
    bool allow_phone_calls = false;
    bool hosted = false;
    RelayTimings timings;
  };
  ControlState(Parts parts, std::unique_ptr<TokenCache> token_cache);
  ~ControlState();
  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  const RelayConfig config;
  const std::filesystem::path downloads_dir;
  const std::shared_ptr<ComputerHost> host;
  const std::shared_ptr<ComputerEngine> engine;
  const std::shared_ptr<Transport> transport;
  // Cancelled once, by the application when it quits.
  const CancellationToken shutdown;
  const std::shared_ptr<const BrowserConfig> browser;
  const bool hosted;
  const RelayTimings timings;

  TokenSlot wake;
  TokenSlot restart;
  // Written by the application, read by the poll report and the phone attestation.
  std::atomic<std::uint64_t> phone_consent_epoch;
  // The next run number: each started step takes it and adds one.
  std::atomic<std::uint64_t> run_counter{0};
  ElementRegistry elements;

  // ---- the status (under the status lock) ----
  ComputerStatus snapshot() const;
  // Changes the status under its lock and answers the whole copy taken under that lock.
  ComputerStatus update_status(const std::function<void(ComputerStatus&)>& change);

  // ---- the running step (under its lock) ----
  std::optional<RunningCommand> running() const;
  // Registers a step, replacing whatever was there (a replaced token is dropped, not cancelled).
  void set_running(RunningCommand command);
  // Empties the slot when it still holds that run.
  void clear_running(std::uint64_t run);
  // Cancels the running step's token, if a step runs; the slot is left for the run to clear.
  void cancel_running() const;

  // ---- the last failed engine start (under its lock) ----
  std::optional<std::chrono::steady_clock::time_point> last_engine_failure() const;
  void set_last_engine_failure(std::optional<std::chrono::steady_clock::time_point> at);

  // The clocks of `timings`.
  std::chrono::steady_clock::time_point steady_now() const;
  std::int64_t unix_now() const;

  TokenCache& token_cache() const { return *token_cache_; }

 private:
  mutable std::mutex status_mutex_;
  ComputerStatus status_;
  mutable std::mutex running_mutex_;
  std::optional<RunningCommand> running_;
  mutable std::mutex failure_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_engine_failure_;
  std::unique_ptr<TokenCache> token_cache_;
};

// The join handle of the relay task.
class RelayTask {
 public:
  struct State;
  explicit RelayTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool is_finished() const;
  // Blocks until the task has ended or `limit` has passed; true when it has ended.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Ends the task where it stands (its result is dropped). Nothing when it has ended.
  void abort() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The relay task's handle behind its own lock; the quit path takes it out.
class RelayTaskSlot {
 public:
  explicit RelayTaskSlot(std::optional<RelayTask> task) : task_(std::move(task)) {}
  // The handle, leaving the slot empty.
  std::optional<RelayTask> take();

 private:
  std::mutex mutex_;
  std::optional<RelayTask> task_;
};

// What start_relay hands back; the application keeps both for the life of the process.
struct StartedRelay {
  std::shared_ptr<ControlState> state;
  std::shared_ptr<RelayTaskSlot> task;
};

// ---- operations on the state ----

// A copy of the status, taken under the status lock.
ComputerStatus status_snapshot(const ControlState& state);

// The status pattern: change under the lock, copy, release, then hand the copy to the host's
// on_status. Answers the copy.
ComputerStatus publish_status(ControlState& state,
                              const std::function<void(ComputerStatus&)>& change);

// Ends whatever wait the relay is in: a fresh wake token replaces the old, which is cancelled.
void wake_relay(ControlState& state);

// Abandons a poll in flight (a fresh restart token replaces the old, which is cancelled), then
// wakes the relay.
void restart_polling(ControlState& state);

// Cancels the running step, if any; it ends as stopped by the person.
void stop_running_command(const ControlState& state);

// True when the command comes from the phone and phone calls are not allowed.
bool phone_call_refused(const ControlState& state, bool from_phone);

// Marks the link connected and publishes the status.
void mark_connected(ControlState& state);

// One record under the relay's log target, at the caller's level and source location. The
// caller checks the level first.
void log_relay_event(std::string_view message, LogLevel level,
                     const std::source_location& where = std::source_location::current());

}  // namespace nrv
