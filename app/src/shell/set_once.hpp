#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace nrv::app {

// A slot that is filled at most once and then read from any thread without a lock. A second
// fill leaves the first value in place and drops the new one.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // True when this call filled the slot.
  bool set(T value) {
    State expected = State::Empty;
    if (!state_.compare_exchange_strong(expected, State::Filling, std::memory_order_acquire)) {
      return false;
    }
    value_.emplace(std::move(value));
    state_.store(State::Ready, std::memory_order_release);
    return true;
  }

  // The value, or nullptr while the slot is empty (or being filled by another thread).
  const T* get() const noexcept {
    if (state_.load(std::memory_order_acquire) != State::Ready) {
      return nullptr;
    }
    return std::addressof(*value_);
  }

 private:
  enum class State { Empty, Filling, Ready };
  std::atomic<State> state_{State::Empty};
  std::optional<T> value_;
};

}  // namespace nrv::app
