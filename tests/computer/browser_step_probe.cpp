// Browser steps as the application takes them, from the start: the configuration found the way
// the set-up finds it (AGENT_BROWSER_PATH, the resources folder, the XDG data folder), the
// private browser made sure of, and one helper command against it. Prints one JSON line:
// {"port", "id", "url"} or {"error"}. Given a browser_page argument object as well, runs that
// step instead and prints {"text", "isError"} and, with a picture, its "width" and "height";
// with NRV_PROBE_STOP_IN_STEP set, the person's stop comes as soon as the step's own helper run
// begins. The private browser ends with the probe.
//
// Given "--serve" and a FIFO instead, runs as the application does, one step after another in
// the same process and browser: each line read from the FIFO is {"session": true} or {"page":
// arguments, "stop": flag} or {"personOpens": address} (the person opens that address in a new
// tab) or {"devtools": {"target": id or none, "calls": [[method, params], ...]}} (commands sent
// together on the program's own session of that page), and its answer is one line "ANSWER "
// followed by the JSON above. A line "quit" ends it, as the application's Quit does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/base/json.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/private_browser_end.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<nrv::Json> one_step(std::shared_ptr<const nrv::BrowserConfig> config) {
  nrv::Json answer = nrv::Json::object();
  nrv::CancellationToken never;
  auto session = co_await nrv::ensure_browser(config, never);
  if (!session) {
    answer["error"] = session.error();
    co_return answer;
  }
  std::vector<std::string> words{"get", "url"};
  auto url = co_await nrv::call_browser_helper(*config, *session, std::move(words), never);
  answer["port"] = session->port;
  answer["id"] = session->browser_id;
  if (url) {
    answer["url"] = *url;
  } else {
    answer["helperError"] = url.error();
  }
  co_return answer;
}

// The person opens an address in a new tab of the private browser, as they may type any address
// there: {"targetId"} or {"error"}.
asio::awaitable<nrv::Json> person_opens(std::shared_ptr<const nrv::BrowserConfig> config,
                                        std::string url) {
  nrv::Json answer = nrv::Json::object();
  nrv::CancellationToken never;
  auto session = co_await nrv::ensure_browser(config, never);
  if (!session) {
    answer["error"] = session.error();
    co_return answer;
  }
  nrv::Json params = nrv::Json::object();
  params["url"] = url;
  auto created = co_await config->system->browser_command(session->port, "Target.createTarget",
                                                          std::move(params));
  if (!created) {
    answer["error"] = created.error();
    co_return answer;
  }
  answer["targetId"] = created->value("targetId", "");
  co_return answer;
}

// DevTools commands sent together on this program's own session of the page `target` (the
// helper's own tab when none is named): {"target", "answers": [{"result": ...} or {"error":
// text}, ...] in their order}, or {"error"}.
asio::awaitable<nrv::Json> devtools_together(std::shared_ptr<const nrv::BrowserConfig> config,
                                             nrv::Json request) {
  nrv::Json answer = nrv::Json::object();
  nrv::CancellationToken never;
  auto session = co_await nrv::ensure_browser(config, never);
  if (!session) {
    answer["error"] = session.error();
    co_return answer;
  }
  std::vector<nrv::DevtoolsCall> calls;
  for (const nrv::Json& call : request.value("calls", nrv::Json::array())) {
    calls.push_back({call.at(0).get<std::string>(), call.at(1)});
  }
  std::string target = request.value("target", "");
  if (target.empty()) {
    // The helper's own tab.
    std::vector<std::string> words{"tab", "list"};
    auto tabs = co_await nrv::call_browser_helper(*config, *session, std::move(words), never);
    const nrv::Json* active = tabs ? nrv::active_tab_of(*tabs) : nullptr;
    target = active != nullptr ? active->value("targetId", "") : "";
  }
  auto answered = co_await config->system->page_commands(session->port, target, std::move(calls));
  answer["target"] = target;
  answer["answers"] = nrv::Json::array();
  for (const auto& one : answered) {
    answer["answers"].push_back(one ? nrv::Json{{"result", *one}}
                                    : nrv::Json{{"error", one.error()}});
  }
  co_return answer;
}

// Fires the stop when the step's own helper run begins (not a read of the checks).
class StoppingRunner final : public nrv::BrowserRunner {
 public:
  StoppingRunner(std::shared_ptr<nrv::BrowserRunner> inner,
                 std::shared_ptr<std::optional<nrv::CancellationToken>> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  asio::awaitable<nrv::StepResult> run_browser_step(std::filesystem::path program,
                                                    std::vector<std::string> arguments,
                                                    nrv::BrowserStepOptions options) override {
    if (arguments.size() > 2 && arguments[2] != "--json" && *stop_) {
      (*stop_)->cancel();
    }
    return inner_->run_browser_step(std::move(program), std::move(arguments), std::move(options));
  }
  std::optional<nrv::HelperDaemon> running_daemon(const std::filesystem::path& program,
                                                  const nrv::EnvPairs& environment) override {
    return inner_->running_daemon(program, environment);
  }
  bool end_daemon(const std::filesystem::path& program, const nrv::EnvPairs& environment) override {
    return inner_->end_daemon(program, environment);
  }

 private:
  std::shared_ptr<nrv::BrowserRunner> inner_;
  // The stop of the step that runs now, when that step is to be stopped.
  std::shared_ptr<std::optional<nrv::CancellationToken>> stop_;
};

nrv::Json outcome_json(const nrv::EngineOutcome& outcome) {
  nrv::Json answer{{"text", outcome.text}, {"isError", outcome.is_error}};
  if (outcome.image) {
    answer["width"] = outcome.image->width.value_or(0);
    answer["height"] = outcome.image->height.value_or(0);
    answer["picture"] = outcome.image->base64;
  }
  return answer;
}

}  // namespace

// Steps read from the FIFO, one after another, until "quit".
int serve(std::shared_ptr<const nrv::BrowserConfig> config,
          const std::shared_ptr<std::optional<nrv::CancellationToken>>& stop,
          const std::string& fifo) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  bool quit = false;
  // Opened for writing as well: with no writer left between two requests a reader that closed
  // the FIFO at its end would drop a request written just then.
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  std::ifstream requests(fifo);
  while (!quit && requests) {
    std::string line;
    while (!quit && std::getline(requests, line)) {
      if (line == "quit") {
        quit = true;
        break;
      }
      auto request = nrv::read_json(line);
      nrv::Json answer;
      if (!request || !request->is_object()) {
        answer = nrv::Json{{"error", "the request is not JSON"}};
      } else if (request->contains("page")) {
        nrv::CancellationToken token;
        *stop = request->value("stop", false) ? std::optional(token) : std::nullopt;
        auto ran = asio::co_spawn(
            io,
            nrv::run_browser_page(config, nrv::read_browser_page_request((*request)["page"]),
                                  std::nullopt, token),
            asio::use_future);
        answer = outcome_json(ran.get());
        *stop = std::nullopt;
      } else if (request->contains("devtools")) {
        answer =
            asio::co_spawn(io, devtools_together(config, (*request)["devtools"]), asio::use_future)
                .get();
      } else if (request->contains("personOpens")) {
        const std::string url = request->value("personOpens", "");
        answer = asio::co_spawn(io, person_opens(config, url), asio::use_future).get();
      } else {
        answer = asio::co_spawn(io, one_step(config), asio::use_future).get();
      }
      std::cout << "ANSWER " << answer.dump() << std::endl;
    }
  }
  if (held >= 0) {
    close(held);
  }
  nrv::close_private_browser(*config);
  work.reset();
  runtime.join();
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3 && !(argc == 4 && std::string_view(argv[2]) == "--serve")) {
    std::cerr << "usage: browser_step_probe <resources folder> [browser_page arguments | "
                 "--serve <fifo>]\n";
    return 2;
  }
  nrv::BrowserLocation where;
  if (const char* path = std::getenv("AGENT_BROWSER_PATH"); path != nullptr && *path != '\0') {
    where.agent_browser_path = std::filesystem::path(path);
  }
  where.resources_folder = std::filesystem::path(argv[1]);
  // The keeper beside the helpers, as the application runs it: the build tree's own may lie
  // where the user running this cannot reach.
  nrv::set_keeper_program(std::filesystem::path(argv[1]) / "bin" / nrv::kKeeperProgramName);
  where.data_folder = nrv::app_data_folder();
  nrv::BrowserConfig located = nrv::locate_browser(where);
  nrv::CancellationToken stop;
  auto step_stop = std::make_shared<std::optional<nrv::CancellationToken>>();
  if (std::getenv("NRV_PROBE_STOP_IN_STEP") != nullptr) {
    *step_stop = stop;
  }
  located.runner = std::make_shared<StoppingRunner>(located.runner, step_stop);
  auto config = std::make_shared<const nrv::BrowserConfig>(std::move(located));
  if (argc == 4) {
    return serve(config, step_stop, argv[3]);
  }
  // One step: the browser ends once it is answered, as it does when the application quits.
  asio::io_context io;
  if (argc == 3) {
    auto arguments = nrv::read_json(argv[2]);
    if (!arguments) {
      std::cerr << "the arguments are not JSON\n";
      return 2;
    }
    auto ran =
        asio::co_spawn(io,
                       nrv::run_browser_page(config, nrv::read_browser_page_request(*arguments),
                                             std::nullopt, stop),
                       asio::use_future);
    while (ran.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.run_one();
    }
    std::cout << outcome_json(ran.get()).dump() << std::endl;
    nrv::close_private_browser(*config);
    io.run();
    return 0;
  }
  auto result = asio::co_spawn(io, one_step(config), asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one();
  }
  const nrv::Json answer = result.get();
  std::cout << answer.dump() << std::endl;
  nrv::close_private_browser(*config);
  io.run();
  return answer.contains("error") ? 1 : 0;
}
