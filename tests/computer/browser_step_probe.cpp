// One browser step as the application takes it, from the start: the configuration found the way
// the set-up finds it (AGENT_BROWSER_PATH, the resources folder, the XDG data folder), the
// private browser made sure of, and one helper command against it. Prints one JSON line:
// {"port", "id", "url"} or {"error"}. Given a browser_page argument object as well, runs that
// step instead and prints {"text", "isError"} and, with a picture, its "width" and "height";
// with NRV_PROBE_STOP_IN_STEP set, the person's stop comes as soon as the step's own helper run
// begins.

#include <cstdlib>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/base/json.hpp"
#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/process.hpp"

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

// Fires the stop when the step's own helper run begins (not a read of the checks).
class StoppingRunner final : public nrv::BrowserRunner {
 public:
  StoppingRunner(std::shared_ptr<nrv::BrowserRunner> inner, nrv::CancellationToken stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  asio::awaitable<nrv::StepResult> run_browser_step(std::filesystem::path program,
                                                    std::vector<std::string> arguments,
                                                    nrv::BrowserStepOptions options) override {
    if (arguments.size() > 2 && arguments[2] != "--json") {
      stop_.cancel();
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
  nrv::CancellationToken stop_;
};

nrv::Json outcome_json(const nrv::EngineOutcome& outcome) {
  nrv::Json answer{{"text", outcome.text}, {"isError", outcome.is_error}};
  if (outcome.image) {
    answer["width"] = outcome.image->width.value_or(0);
    answer["height"] = outcome.image->height.value_or(0);
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: browser_step_probe <resources folder> [browser_page arguments]\n";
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
  if (std::getenv("NRV_PROBE_STOP_IN_STEP") != nullptr) {
    located.runner = std::make_shared<StoppingRunner>(located.runner, stop);
  }
  auto config = std::make_shared<const nrv::BrowserConfig>(std::move(located));
  asio::io_context io;
  if (argc == 3) {
    auto arguments = nrv::read_json(argv[2]);
    if (!arguments) {
      std::cerr << "the arguments are not JSON\n";
      return 2;
    }
    auto ran = asio::co_spawn(io, nrv::run_browser_page(config, *arguments, std::nullopt, stop),
                              asio::use_future);
    io.run();
    std::cout << outcome_json(ran.get()).dump() << std::endl;
    return 0;
  }
  auto result = asio::co_spawn(io, one_step(config), asio::use_future);
  io.run();
  const nrv::Json answer = result.get();
  std::cout << answer.dump() << std::endl;
  return answer.contains("error") ? 1 : 0;
}
