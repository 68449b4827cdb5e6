/*
 * Builds the engine steps for reading and writing the clipboard and for launching an app, and runs
 * these tools along with opening a URL. A clipboard read first asks the host for permission,
 * racing the answer against the deadline. Only an explicit grant passes the step on to the desktop
 * path. Writes and app launches go straight to the desktop path. Opening a URL needs the person's
 * confirmation and then asks the host to reveal the address.
 */
#include "nrv/computer/clipboard_steps.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/tool_args.hpp"

namespace nrv {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

EngineStep clipboard_read_step(const ClipboardReadArgs& args) {
  return {"clipboard_read", clone_args(&args.args)};
}

EngineStep clipboard_write_step(const ClipboardWriteArgs& args) {
  return {"clipboard_write", clone_args(&args.args)};
}

// Only the fields that are present are copied, so with neither name nor bundle id the step carries
// an empty object.
EngineStep open_app_step(const OpenAppArgs& args) {
  Json arguments = Json::object();
  if (args.name) {
    arguments["name"] = *args.name;
  }
  if (args.bundle_id) {
    arguments["bundle_id"] = *args.bundle_id;
  }
  return {std::string(kLaunchAppTool), std::move(arguments)};
}

asio::awaitable<std::optional<ClipboardAnswer>> ask_clipboard_read(
    std::shared_ptr<ComputerHost> host, CancellationToken deadline) {
  // The answer may come on any thread, before the question returns, or never once the race is
  // over; the channel keeps an early answer and drops a late one.
  using AnswerChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, ClipboardAnswer)>;
  // Capacity one is enough, because the host sends at most this single answer.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
  host->ask_clipboard_read(deadline, [channel](ClipboardAnswer answer) {
    channel->try_send(boost::system::error_code{}, answer);
  });
  // The race yields a variant: index 0 holds the receive result and index 1 the deadline wait, and
  // whichever finishes first cancels the other.
  auto first = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         wait_cancelled(deadline));
  channel->close();
  const auto* received = std::get_if<0>(&first);
  // Returns nullopt when the deadline won or the receive reported an error.
  if (received == nullptr || std::get<0>(*received)) {
    co_return std::nullopt;
  }
  ClipboardAnswer answer = std::get<1>(*received);
  // A denial that arrives once the deadline has fired counts as no answer rather than a refusal.
  if (answer == ClipboardAnswer::Denied && deadline.is_cancelled()) {
    co_return std::nullopt;
  }
  co_return answer;
}

asio::awaitable<ToolOutcome> run_clipboard_read(std::shared_ptr<ComputerHost> host,
                                                ClipboardReadArgs args, CancellationToken deadline,
                                                CancellationToken stop, DesktopPath desktop_path) {
  std::optional<ClipboardAnswer> answer = co_await ask_clipboard_read(std::move(host), deadline);
  // Stop is checked before the answer, so a person's stop outranks both an unanswered and a denied
  // request.
  if (stop.is_cancelled()) {
    co_return stopped_by_person();
  }
  if (!answer) {
    co_return ToolFailed{std::string(kClipboardUnanswered)};
  }
  if (*answer == ClipboardAnswer::Denied) {
    co_return ToolFailed{std::string(kClipboardDenied)};
  }
  co_return co_await desktop_path(clipboard_read_step(args));
}

asio::awaitable<ToolOutcome> run_clipboard_write(ClipboardWriteArgs args,
                                                 DesktopPath desktop_path) {
  co_return co_await desktop_path(clipboard_write_step(args));
}

asio::awaitable<ToolOutcome> run_open_app(OpenAppArgs args, DesktopPath desktop_path) {
  co_return co_await desktop_path(open_app_step(args));
}

asio::awaitable<ToolOutcome> run_open_url(std::shared_ptr<ComputerHost> host, OpenUrlArgs args,
                                          ConfirmActing confirm, StepFlags& flags) {
  if (!co_await confirm()) {
    co_return stopped_by_person();
  }
  // Input is marked as started before the reveal is attempted, so a failed open still counts as
  // input started.
  flags.input_started.exchange(true);
  auto opened = host->reveal_path(args.url.href());
  if (!opened) {
    co_return ToolFailed{std::move(opened.error())};
  }
  co_return text_output(std::string(kOpenedInBrowser));
}

}  // namespace nrv
