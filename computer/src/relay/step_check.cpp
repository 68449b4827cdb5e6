#include "nrv/computer/step_check.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/transport_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

bool is_acting_tool(const ToolCall& call) noexcept {
  switch (tool_of(call)) {
    case Tool::clipboard_write:
    case Tool::click:
    case Tool::type_text:
    case Tool::press_key:
    case Tool::hotkey:
    case Tool::scroll:
    case Tool::open_app:
    case Tool::open_url:
    case Tool::vault_fill:
      return true;
    case Tool::browser_page: {
      const Json& args = std::get<BrowserPageArgs>(call).args;
      const Json* op = json_map_get(args, "op");
      return op != nullptr && op->is_string() && op->get_ref<const std::string&>() == "act";
    }
    default:
      return false;
  }
}

Json check_body(std::string_view id, std::optional<std::uint64_t> claim_generation,
                std::optional<bool> input_stopped) {
  Json body = Json::object();
  body["id"] = std::string(id);
  if (claim_generation) {
    body["claimGeneration"] = *claim_generation;
  }
  if (input_stopped) {
    body["inputStopped"] = *input_stopped;
  }
  return body;
}

CheckVerdict check_verdict(const PostResult& reply) {
  if (!reply || reply->status < 200 || reply->status > 299) {
    return CheckVerdict::Unconfirmed;
  }
  if (!reply->body.is_object() || reply->body.empty()) {
    return CheckVerdict::Unconfirmed;
  }
  const Json* stop = json_map_get(reply->body, "stop");
  if (stop == nullptr || !stop->is_boolean()) {
    return CheckVerdict::Unconfirmed;
  }
  return stop->get<bool>() ? CheckVerdict::Stop : CheckVerdict::Continue;
}

asio::awaitable<CheckVerdict> check_command(std::optional<std::uint64_t> claim_generation,
                                            ControlState& state, std::string id,
                                            std::string command_token,
                                            std::optional<bool> input_stopped) {
  std::string token = co_await device_token(state, std::move(command_token));
  ApiRequest request;
  request.endpoint = Endpoint::Check;
  request.credential = Credential::device_bearer(std::move(token));
  request.timeout = state.timings.check_timeout;
  request.body = check_body(id, claim_generation, input_stopped);
  co_return check_verdict(co_await http_post(*state.transport, std::move(request)));
}

namespace {

// The order matters: a reader that sees the stop token cancelled sees both flags.
void stop_by_check(StepFlags& flags, const CancellationToken& stop, CheckVerdict verdict) {
  flags.check_unconfirmed.store(verdict == CheckVerdict::Unconfirmed);
  flags.stopped_by_check.store(true);
  stop.cancel();
}

// Waits for `duration`; false when the done token fired first.
asio::awaitable<bool> wait_undone(std::chrono::milliseconds duration, CancellationToken done) {
  using namespace asio::experimental::awaitable_operators;
  if (done.is_cancelled()) {
    co_return false;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto first = co_await (timer.async_wait(asio::use_awaitable) || wait_cancelled(done));
  co_return first.index() == 0 && !done.is_cancelled();
}

}  // namespace

asio::awaitable<void> watch_command(std::optional<std::uint64_t> claim_generation, std::string id,
                                    std::string command_token, CancellationToken done,
                                    ControlState& state, std::shared_ptr<StepFlags> flags,
                                    CancellationToken stop, bool acting) {
  while (co_await wait_undone(state.timings.check_interval, done)) {
    const CheckVerdict verdict =
        co_await check_command(claim_generation, state, id, command_token, std::nullopt);
    if (verdict == CheckVerdict::Stop || (verdict == CheckVerdict::Unconfirmed && acting)) {
      stop_by_check(*flags, stop, verdict);
      co_return;
    }
  }
}

asio::awaitable<void> deadline_timer(std::chrono::milliseconds budget, CancellationToken done,
                                     CancellationToken deadline) {
  bool spent = !done.is_cancelled();
  if (budget > std::chrono::milliseconds::zero()) {
    spent = co_await wait_undone(budget, done);
  }
  if (spent) {
    deadline.cancel();
  }
  co_return;
}

asio::awaitable<bool> confirm_before_acting(ControlState& state, const ComputerCommand& command,
                                            std::string command_token, CancellationToken stop,
                                            StepFlags& flags) {
  if (stop.is_cancelled()) {
    co_return false;
  }
  if (phone_call_refused(state, command.from_phone)) {
    stop.cancel();
    co_return false;
  }
  const CheckVerdict verdict = co_await check_command(command.claim_generation, state, command.id,
                                                      std::move(command_token), std::nullopt);
  if (verdict != CheckVerdict::Continue) {
    stop_by_check(flags, stop, verdict);
    co_return false;
  }
  co_return true;
}

}  // namespace nrv
