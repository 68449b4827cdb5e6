#pragma once

#include <memory>
#include <optional>
#include <stop_token>

namespace nrv {

// A shared, fire-once signal that work should stop. Copies share one state; any thread may cancel
// it. A child token fires with its parent and can also be cancelled alone (a step's deadline
// token is a child of its stop token). Observers poll `is_cancelled` or register a
// std::stop_callback on `stop_token()`; coroutines await `wait_cancelled` (cancellation_asio.hpp).
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const noexcept { state_->source.request_stop(); }
  bool is_cancelled() const noexcept { return state_->source.stop_requested(); }
  std::stop_token stop_token() const noexcept { return state_->source.get_token(); }

  // A new token that is cancelled when this one is (at once when this one already is).
  CancellationToken child_token() const {
    CancellationToken child;
    child.state_->link.emplace(stop_token(), Forward{child.state_->source});
    return child;
  }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  struct State {
    std::stop_source source;
    // The registration on the parent; holds the parent's stop state, never the parent token.
    std::optional<std::stop_callback<Forward>> link;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nrv
