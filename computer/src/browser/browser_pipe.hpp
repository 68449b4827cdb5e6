#pragma once

// The private browser as a child of this process, reached over its DevTools pipe (descriptors 3
// and 4 of the browser, NUL-separated JSON messages). Nothing but this process can speak to the
// browser; when the pipe closes (this process ends, or `close` is called) the browser ends.
//
// The helper program speaks DevTools only over a WebSocket, so the pipe is offered to it on a
// loopback endpoint of our own that answers only requests carrying the endpoint's key (256
// random bits made at the start) in a header: other local users can connect but get nothing.
// Several clients share the one pipe: each one's message ids are rewritten on the way in and
// restored on the way back, and the messages of a DevTools session go to the client that opened
// it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "browser/socket_owner.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

// What the endpoint allows clients that have not yet sent their request: anyone on the computer
// can connect to a loopback port, so a connection of another user is closed as soon as it is
// accepted, and the person's own that say nothing are few and short-lived. When this process is
// out of descriptors, a connection waiting to be accepted is taken with a spare one and closed,
// and accepting pauses, rather than failing again and again at once.
struct EndpointLimits {
  std::size_t requests_awaited = 8;
  std::chrono::milliseconds request_wait{5'000};
  std::chrono::milliseconds pause_out_of_files{250};
  // How many commands whose answer goes to nobody are kept in case it comes.
  std::size_t unanswered_kept = 256;
  // How long a client that closed its connection is given to read what is still written to it
  // (the close frame last).
  std::chrono::milliseconds close_linger{2'000};
  // Who owns the other end of an accepted connection; it reads the kernel's tables, so it runs
  // apart from the messages of the pages.
  std::function<std::optional<std::uint32_t>(const TcpConnection&)> peer_owner = tcp_peer_owner;
};

class PipeBrowser {
 public:
  class State;

  // Starts the program with the arguments and its pipe, in a session of its own, and opens the
  // endpoint on 127.0.0.1 at a port the system chooses. Runs on `executor` from then on.
  static std::expected<std::shared_ptr<PipeBrowser>, std::string> start(
      const boost::asio::any_io_executor& executor, const std::filesystem::path& program,
      const std::vector<std::string>& arguments, EndpointLimits limits = {});

  explicit PipeBrowser(std::shared_ptr<State> state);
  ~PipeBrowser();
  PipeBrowser(const PipeBrowser&) = delete;
  PipeBrowser& operator=(const PipeBrowser&) = delete;

  BrowserEndpoint endpoint() const;
  pid_t pid() const;
  // False once the browser closed its end of the pipe or `close` was called.
  bool running() const;
  // The browser's own target id, asked over the pipe: what the endpoint's address carries and
  // what tells this browser from a later one. Nothing when it does not answer in time.
  boost::asio::awaitable<std::optional<std::string>> identify(std::chrono::milliseconds timeout);
  // One command on this process's own connection: its "result", or a text when the browser
  // answered with an error, did not answer in time, or is gone.
  boost::asio::awaitable<std::expected<Json, std::string>> command(
      std::string method, Json params, std::chrono::milliseconds timeout);
  // Called with every event the browser sends outside a session (on the browser's executor).
  void add_event_listener(std::function<void(const Json&)> listener);
  // One command inside a session this process's own connection opened (Target.attachToTarget or
  // Target.attachToBrowserTarget, or a session attached inside one of those).
  boost::asio::awaitable<std::expected<Json, std::string>> session_command(
      std::string session, std::string method, Json params, std::chrono::milliseconds timeout);
  // Several commands inside such a session, sent together: each one's answer as session_command
  // gives it, in their order. Each has the whole time from their sending.
  boost::asio::awaitable<std::vector<std::expected<Json, std::string>>> session_commands(
      std::string session, std::vector<DevtoolsCall> calls, std::chrono::milliseconds timeout);
  // Called with every event of the sessions this process's own connection opened (on the
  // browser's executor); each carries its "sessionId".
  void add_session_event_listener(std::function<void(const Json&)> listener);
  // Closes the pipe and the endpoint: the browser ends, its profile stays.
  void close();
  // How many times the endpoint asked the system for a connection (each accept call, those that
  // failed included), and how many connections it closed as another user's.
  std::uint64_t accept_calls() const;
  // What became of the last navigation a client asked for (pipe_navigations.cpp).
  NavigationAsked navigation_asked() const;
  std::uint64_t other_users_refused() const;
  // How many commands sent to the browser still wait for its answer, those whose answer goes to
  // nobody included.
  boost::asio::awaitable<std::size_t> commands_awaited();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nrv
