#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "shell/fatal.hpp"

namespace nrv::app {

// What locking a mutex does after an earlier holder left it by an exception.
enum class PoisonRule {
  Fatal,     // the state may be half-changed: end the process with the lock's name
  UseAnyway  // the state stays usable: carry on
};

// A value that is only reached under its own mutex. A holder that leaves by an exception poisons
// the mutex (the value may be half-changed); what the next lock does then is the rule's.
template <class T, PoisonRule Rule>
class GuardedValue {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_.poisoned_.store(true, std::memory_order_release);
      }
      owner_.mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class GuardedValue;
    explicit Guard(GuardedValue& owner)
        : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

    GuardedValue& owner_;
    int exceptions_at_lock_;
  };

  explicit GuardedValue(std::string name, T value = T{})
      : name_(std::move(name)), value_(std::move(value)) {}

  // Takes over another's value and poison; only while nobody else can reach either.
  GuardedValue(GuardedValue&& other)
      : name_(other.name_),
        value_((other.mutex_.lock(), std::move(other.value_))),
        poisoned_(other.poisoned_.load()) {
    other.mutex_.unlock();
  }
  GuardedValue& operator=(GuardedValue&&) = delete;

  // Locks; a poisoned fatal-rule mutex ends the process with its name.
  [[nodiscard]] Guard lock() {
    mutex_.lock();
    if constexpr (Rule == PoisonRule::Fatal) {
      if (poisoned_.load(std::memory_order_acquire)) {
        mutex_.unlock();
        fatal(name_);
      }
    }
    return Guard(*this);
  }

  // A copy of the value, the lock held only for the copy.
  T copy() { return *lock(); }

  // Replaces the value; the previous one is returned.
  T exchange(T value) {
    auto guard = lock();
    return std::exchange(*guard, std::move(value));
  }

  std::string_view name() const noexcept { return name_; }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::string name_;
  std::mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

// The shell's named locks: a poisoned one is fatal, with its name as the message.
template <class T>
using NamedMutex = GuardedValue<T, PoisonRule::Fatal>;

// A lock whose state stays sound whatever a holder did: used even when poisoned.
template <class T>
using TolerantMutex = GuardedValue<T, PoisonRule::UseAnyway>;

}  // namespace nrv::app
