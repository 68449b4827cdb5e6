#pragma once

// The running apps as the helper lists them, and the name of the one with a given process id.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/helper_runner.hpp"

namespace nrv::desktop_detail {

// The name (as a script writes it; "undefined" when the app has none) of the first listed app
// whose "pid" is a number equal to `pid`. Nothing, without running the helper, when `pid` is
// absent or no number; nothing also when the helper fails or lists no such app.
boost::asio::awaitable<std::optional<std::string>> list_running_apps(std::optional<Json> pid,
                                                                     SharedHelperRunner runner,
                                                                     CancellationToken cancel);

// The first app object in the "data" of a "list-apps" answer whose "pid" is a number equal to
// `pid`; null when there is none.
const Json* listed_app(const Json& data, double pid);

// Runs "list-apps" and gives a copy of the listed app of `pid`. Nothing, without running the
// helper, when `pid` is absent or no number; nothing also when the helper fails or lists no
// such app.
boost::asio::awaitable<std::optional<Json>> find_listed_app(std::optional<Json> pid,
                                                            SharedHelperRunner runner,
                                                            CancellationToken cancel);

// The app of `pid` in the "data" of a "list-apps" answer.
std::optional<std::string> running_app_name(const Json& data, double pid);

}  // namespace nrv::desktop_detail
