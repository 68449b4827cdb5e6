#pragma once

// What the relay's tests share: a host that records what the relay tells it and answers as
// scripted, an engine that starts as scripted, and a harness that runs the relay on worker
// threads against the fake web API server with its waits watched and its clocks driven.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "nrv/computer/engine.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/fake_api_server.hpp"

namespace nrv::test {

using namespace std::chrono_literals;

// Only guards against a hang; no test depends on how fast anything is.
inline constexpr auto kHangGuard = std::chrono::milliseconds(10'000);

inline const std::string kSessionToken = "session-from-the-page";
inline const std::string kCookies = "sid=abc; theme=dark";
inline const std::string kCloudToken = "nrve1_CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// A host whose credentials and permissions the test sets, and which keeps every status.
class RecordingHost final : public ComputerHost {
 public:
  void set_cloud_token(std::optional<std::string> token) { set(cloud_, std::move(token)); }
  void set_session_token(std::optional<std::string> token) { set(session_, std::move(token)); }
  void set_cookies(std::optional<std::string> cookies) { set(cookies_, std::move(cookies)); }
  void set_permissions(HostPermissions permissions) {
    std::lock_guard lock(mutex_);
    permissions_ = permissions;
  }
  // The session-token question stays unanswered until the test lets it go.
  void hold_session_token() {
    std::lock_guard lock(mutex_);
    hold_session_ = true;
  }

  // Answers the held session-token questions with nothing.
  void release_held_sessions() {
    std::vector<TextDone> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      hold_session_ = false;
    }
    for (auto& done : held) {
      done(std::nullopt);
    }
  }

  std::atomic<int> cloud_asks{0};
  std::atomic<int> session_asks{0};
  std::atomic<int> cookie_asks{0};

  void cookie_header(TextDone done) override {
    ++cookie_asks;
    done(get(cookies_));
  }
  void session_token(TextDone done) override {
    ++session_asks;
    {
      std::lock_guard lock(mutex_);
      if (hold_session_) {
        held_.push_back(std::move(done));
        return;
      }
    }
    done(get(session_));
  }
  HostPermissions check_permissions() override {
    std::lock_guard lock(mutex_);
    return permissions_;
  }
  void ask_clipboard_read(CancellationToken, ClipboardDone done) override {
    done(ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void on_status(const ComputerStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    }
    changed_.notify_all();
  }
  void cloud_token(TextDone done) override {
    ++cloud_asks;
    done(get(cloud_));
  }

  std::vector<ComputerStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::size_t status_count() const {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }

  // The first status at index `from` or later that meets `test`; nothing after the hang guard.
  std::optional<ComputerStatus> wait_for_status(
      const std::function<bool(const ComputerStatus&)>& test, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<ComputerStatus> found;
    changed_.wait_for(lock, kHangGuard, [&] {
      for (std::size_t i = from; i < statuses_.size(); ++i) {
        if (test(statuses_[i])) {
          found = statuses_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void set(std::optional<std::string>& slot, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    slot = std::move(value);
  }
  std::optional<std::string> get(const std::optional<std::string>& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> cloud_;
  std::optional<std::string> session_;
  std::optional<std::string> cookies_;
  HostPermissions permissions_;
  bool hold_session_ = false;
  std::vector<TextDone> held_;
  std::vector<ComputerStatus> statuses_;
};

// An engine whose starts answer as scripted (by default the version "1.2.3").
class ScriptedEngine final : public ComputerEngine {
 public:
  void script_start(EngineStartResult result) {
    std::lock_guard lock(mutex_);
    starts_script_.push_back(std::move(result));
  }
  // The engine went away on its own.
  void crash() { running_ = false; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    ++starts;
    EngineStartResult result = std::string("1.2.3");
    {
      std::lock_guard lock(mutex_);
      if (!starts_script_.empty()) {
        result = std::move(starts_script_.front());
        starts_script_.pop_front();
      }
    }
    running_ = result.has_value();
    co_return result;
  }
  bool is_running() const override { return running_; }
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(std::string(kEngineNotRunning));
  }
  boost::asio::awaitable<void> stop_engine() override {
    ++stops;
    running_ = false;
    co_return;
  }

 private:
  std::mutex mutex_;
  std::deque<EngineStartResult> starts_script_;
  std::atomic<bool> running_{false};
};

// The waits the relay loop began, in order.
class WaitLog {
 public:
  void add(const RelayWait& wait) {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
    }
    changed_.notify_all();
  }
  std::vector<RelayWait> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The n-th wait (1-based) once it has begun; nothing after the hang guard.
  std::optional<RelayWait> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kHangGuard, [&] { return waits_.size() >= n; })) {
      return std::nullopt;
    }
    return waits_[n - 1];
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RelayWait> waits_;
};

inline constexpr std::int64_t kUnixNow = 1'800'000'000'000;

// Runs relays and relay coroutines on two worker threads.
class RelayHarness : public ::testing::Test {
 protected:
  RelayHarness() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  ~RelayHarness() override {
    if (started_.state) {
      EXPECT_TRUE(quit()) << "the relay did not end";
    }
    started_ = {};
    states_.clear();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  RelayConfig config(bool enabled = true) const {
    return RelayConfig{.base_url = *Url::parse(server_.base_url()),
                       .device_id = "device-0123",
                       .label = "Test machine",
                       .app_version = "9.8.7",
                       .enabled = enabled,
                       .platform = Platform::Linux};
  }

  // Production timings, with the clocks driven by the test and every wait recorded (and, when
  // auto_wake is set, ended at once).
  RelayTimings timings() {
    RelayTimings timings;
    // The monotonic clock stands still unless the test moves it.
    timings.steady_now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::hours(1) +
                                                   std::chrono::nanoseconds(steady_shift_.load()));
    };
    timings.unix_now = [this] { return unix_now_.load(); };
    timings.on_wait = [this](const RelayWait& wait) {
      waits_.add(wait);
      if (auto_wake_) {
        wake_relay(*state_future_.get());
      }
    };
    return timings;
  }

  StartedRelay& start(RelayConfig relay_config, RelayOptions options = {}) {
    return start_with(std::move(relay_config), std::move(options), timings());
  }
  StartedRelay& start() { return start(config()); }

  StartedRelay& start_with(RelayConfig relay_config, RelayOptions options, RelayTimings timing) {
    started_ = start_relay(io_.get_executor(), std::move(relay_config), host_, relay_engine(),
                           std::move(options), std::move(timing));
    state_promise_.set_value(started_.state);
    return started_;
  }

  // A state without a relay task, for driving its operations directly.
  std::shared_ptr<ControlState> make_state(RelayConfig relay_config, RelayOptions options = {}) {
    auto state = make_control_state(io_.get_executor(), std::move(relay_config), host_,
                                    relay_engine(), std::move(options), timings());
    states_.push_back(state);
    return state;
  }

  std::shared_ptr<ComputerEngine> relay_engine() const {
    return other_engine_ ? other_engine_ : std::shared_ptr<ComputerEngine>(engine_);
  }

  ControlState& state() { return *started_.state; }
  RelayTaskSlot& start_slot() { return *started_.task; }
  boost::asio::any_io_executor io_executor() { return io_.get_executor(); }

  // Runs a coroutine on the worker threads and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  // The application's quit sequence: cancel shutdown, stop the running command, restart
  // polling, then wait for the task (3 seconds, as the application does). True when it ended.
  bool quit() {
    auto& relay = *started_.state;
    relay.shutdown.cancel();
    stop_running_command(relay);
    restart_polling(relay);
    auto task = started_.task->take();
    if (!task) {
      return true;
    }
    return task->wait_for(std::chrono::milliseconds(3'000));
  }

  // Waits until `test` holds; false after the hang guard.
  static bool wait_until(const std::function<bool()>& test) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!test()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Moves the monotonic clock on.
  void advance_steady(std::chrono::nanoseconds by) { steady_shift_ += by.count(); }

  FakeApiServer server_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  // When set, the relay gets this engine in place of engine_.
  std::shared_ptr<ComputerEngine> other_engine_;
  WaitLog waits_;
  std::atomic<bool> auto_wake_{false};
  std::atomic<std::int64_t> unix_now_{kUnixNow};
  std::atomic<std::int64_t> steady_shift_{0};

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::promise<std::shared_ptr<ControlState>> state_promise_;
  std::shared_future<std::shared_ptr<ControlState>> state_future_ =
      state_promise_.get_future().share();
  StartedRelay started_;
  std::vector<std::shared_ptr<ControlState>> states_;
};

}  // namespace nrv::test
