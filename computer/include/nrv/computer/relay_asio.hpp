#pragma once

// Starting the relay and the relay operations that wait, as Asio coroutines. Only sources that
// use Asio include this; everyone else sees relay.hpp.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/relay.hpp"

namespace nrv {

class ComputerEngine;

// A device token, no token (signed out: no credential, or the credential was refused), or an
// error text ("token 503", "token: malformed", a transport text).
using TokenResult = std::expected<std::optional<std::string>, std::string>;

// Builds the state without starting anything: the HTTP transport for config.base_url (a client
// that cannot be made ends the process with "Client::new()"), the Downloads folder, fresh
// tokens, the first status. `executor` serves the state's asynchronous token lock.
std::shared_ptr<ControlState> make_control_state(const boost::asio::any_io_executor& executor,
                                                 RelayConfig config,
                                                 std::shared_ptr<ComputerHost> host,
                                                 std::shared_ptr<ComputerEngine> engine,
                                                 RelayOptions options, RelayTimings timings = {});

// Builds the state, hands the first status to the host's on_status on the calling thread, and
// spawns the relay task on `executor`. Returns at once, without waiting for the network.
StartedRelay start_relay(const boost::asio::any_io_executor& executor, RelayConfig config,
                         std::shared_ptr<ComputerHost> host, std::shared_ptr<ComputerEngine> engine,
                         RelayOptions options, RelayTimings timings = {});

// The relay task's body: poll cycles until the shutdown token is cancelled.
boost::asio::awaitable<void> run_relay(std::shared_ptr<ControlState> state);

// A device token: the cached one while more than the margin is left, else a fresh one from the
// host's credentials (cloud token, else session token, else cookies). Holds the cache's lock for
// the whole fetch, so concurrent callers wait for one fetch and share its token.
boost::asio::awaitable<TokenResult> get_token(ControlState& state);

// Empties the token cache (waits for its lock).
boost::asio::awaitable<void> forget_token(ControlState& state);

// The token for a post made on behalf of a command: get_token's, else the command's own.
boost::asio::awaitable<std::string> device_token(ControlState& state, std::string command_token);

// Keeps the engine running exactly while control is enabled (and, on darwin, permitted), and the
// status's permissions and engine fields current. Never fails.
boost::asio::awaitable<void> ensure_engine(ControlState& state);

// Waits until `duration` has passed or `token` is cancelled, whichever comes first.
boost::asio::awaitable<void> sleep_or_wake(std::chrono::milliseconds duration,
                                           CancellationToken token);

// Waits for the relay task to end, at most `limit`; true when it has ended. Does not block a
// thread.
boost::asio::awaitable<bool> wait_relay_task(RelayTask task, std::chrono::milliseconds limit);

}  // namespace nrv
