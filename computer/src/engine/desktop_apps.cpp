#include "engine/desktop_apps.hpp"

#include <utility>
#include <vector>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "nrv/base/js.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

std::optional<std::string> running_app_name(const Json& data, double pid) {
  if (!data.is_object()) {
    return std::nullopt;
  }
  const Json* apps = json_map_get(data, "apps");
  if (apps == nullptr || !apps->is_array()) {
    return std::nullopt;
  }
  for (const Json& app : *apps) {
    if (!app.is_object()) {
      continue;
    }
    const Json* app_pid = json_map_get(app, "pid");
    if (app_pid != nullptr && app_pid->is_number() && app_pid->get<double>() == pid) {
      return js_text(json_map_get(app, "name"));
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> list_running_apps(std::optional<Json> pid,
                                                              SharedHelperRunner runner,
                                                              CancellationToken cancel) {
  if (!pid || !pid->is_number()) {
    co_return std::nullopt;
  }
  std::vector<std::string> command{"list-apps"};
  // Whether the answer is "ok" does not matter: only a list with the app counts.
  const Envelope reply =
      co_await run_helper_plain(std::move(runner), std::move(command), std::move(cancel));
  co_return running_app_name(reply.data, pid->get<double>());
}

}  // namespace nrv::desktop_detail
