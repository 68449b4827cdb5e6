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

const Json* listed_app(const Json& data, double pid) {
  if (!data.is_object()) {
    return nullptr;
  }
  const Json* apps = json_map_get(data, "apps");
  if (apps == nullptr || !apps->is_array()) {
    return nullptr;
  }
  for (const Json& app : *apps) {
    if (!app.is_object()) {
      continue;
    }
    const Json* app_pid = json_map_get(app, "pid");
    if (app_pid != nullptr && app_pid->is_number() && app_pid->get<double>() == pid) {
      return &app;
    }
  }
  return nullptr;
}

asio::awaitable<std::optional<Json>> find_listed_app(std::optional<Json> pid,
                                                     SharedHelperRunner runner,
                                                     CancellationToken cancel) {
  if (!pid || !pid->is_number()) {
    co_return std::nullopt;
  }
  std::vector<std::string> command{"list-apps"};
  // Whether the answer is "ok" does not matter: only a list with the app counts.
  const Envelope reply =
      co_await run_helper_plain(std::move(runner), std::move(command), std::move(cancel));
  const Json* app = listed_app(reply.data, pid->get<double>());
  if (app == nullptr) {
    co_return std::nullopt;
  }
  co_return *app;
}

std::optional<std::string> running_app_name(const Json& data, double pid) {
  const Json* app = listed_app(data, pid);
  if (app == nullptr) {
    return std::nullopt;
  }
  return js_text(json_map_get(*app, "name"));
}

asio::awaitable<std::optional<std::string>> list_running_apps(std::optional<Json> pid,
                                                              SharedHelperRunner runner,
                                                              CancellationToken cancel) {
  const std::optional<Json> app =
      co_await find_listed_app(std::move(pid), std::move(runner), std::move(cancel));
  if (!app) {
    co_return std::nullopt;
  }
  co_return js_text(json_map_get(*app, "name"));
}

}  // namespace nrv::desktop_detail
