// Warm browser_page steps through the relay: the fake web app hands the relay a step on a test
// page (the browser already running), and the time runs from that hand-off to the posted result.
// Runs as the unprivileged user, like the application, and takes its runs one at a time, so that
// bench/browser/compare.py can take turns between them and the helper run by hand:
//
//   nrv_browser_relay_snapshot <resources folder>
//
// Once the browser is up and the page read once, it prints one JSON line: {"page": url, "hand":
// {"argv": [...], "env": [[name, value], ...]}, "read": text}: the helper's own command line up to
// its command words (the browser's address), its environment, and the page's first read.
// Then, for each line it reads, one JSON line back:
//   {"step": {browser_page arguments}}  ->  {"relay_ms": n, "helper_runs": runs of the helper the
//                                            step made, "text": the step's answer}, or
//                                            {"error": text}
//   {"ensure": true}  ->  {"ensure_ms": n}: making sure of the running browser (the first part of
//                         every step) alone
// The page "/big.html" holds 30,000 elements (10,000 items, each a link and a button);
// "/draft.html" warns before it is left once its text box holds text, and "/away.html" is a plain
// page. It ends at the end of its input.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/relay_stand_ins.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nrv::test::Answer;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The standard runner, counting the helper's runs.
class CountingRunner : public nrv::BrowserRunner {
 public:
  explicit CountingRunner(std::shared_ptr<nrv::BrowserRunner> inner) : inner_(std::move(inner)) {}
  asio::awaitable<nrv::StepResult> run_browser_step(std::filesystem::path program,
                                                    std::vector<std::string> arguments,
                                                    nrv::BrowserStepOptions options) override {
    ++runs;
    nrv::StepResult result = co_await inner_->run_browser_step(
        std::move(program), std::move(arguments), std::move(options));
    co_return result;
  }
  std::optional<nrv::HelperDaemon> running_daemon(const std::filesystem::path& program,
                                                  const nrv::EnvPairs& environment) override {
    return inner_->running_daemon(program, environment);
  }
  bool end_daemon(const std::filesystem::path& program, const nrv::EnvPairs& environment) override {
    return inner_->end_daemon(program, environment);
  }
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<nrv::BrowserRunner> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nrv_browser_relay_snapshot <resources folder>\n";
    return 2;
  }
  nrv::test::FakeApiServer server;
  std::string page = "<!doctype html><title>Bench page</title><h1>Orders</h1><ul>";
  for (int i = 0; i < 50; ++i) {
    page += "<li><a href=#" + std::to_string(i) + ">Order " + std::to_string(i) + "</a> <button>" +
            "Open " + std::to_string(i) + "</button></li>";
  }
  page += "</ul><label for=q>Search</label><input id=q>";
  // A click that opens a window, whose page closes itself a moment after it loads (a window
  // gone before the browser reports it is no window a person would open): the next step finds
  // the bench page in front again.
  page += "<button onclick=\"window.open('/opened.html')\">Open a window</button>";
  server.set_fallback("/index.html", Answer::html(200, page));
  server.set_fallback("/opened.html",
                      Answer::html(200,
                                   "<!doctype html><title>Opened</title><script>"
                                   "setTimeout(() => window.close(), 500)</script>"));
  std::string big = "<!doctype html><title>Big page</title><ul>";
  for (int i = 0; i < 10'000; ++i) {
    big += "<li><a href=#" + std::to_string(i) + ">Item " + std::to_string(i) + "</a> <button>Go " +
           std::to_string(i) + "</button></li>";
  }
  big += "</ul>";
  server.set_fallback("/big.html", Answer::html(200, big));
  // A draft that warns before it is left once something is typed into it, and where it is left
  // for.
  server.set_fallback(
      "/draft.html",
      Answer::html(200,
                   "<!doctype html><title>Draft</title><textarea aria-label=Draft></textarea>"
                   "<script>addEventListener('beforeunload', e => { if (document.querySelector("
                   "'textarea').value) { e.preventDefault(); e.returnValue = ''; } });</script>"));
  server.set_fallback("/away.html",
                      Answer::html(200, "<!doctype html><title>Away</title><p>Elsewhere</p>"));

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
  auto counting = std::make_shared<CountingRunner>(located.runner);
  located.runner = counting;
  auto browser = std::make_shared<const nrv::BrowserConfig>(std::move(located));
  nrv::RelayOptions options;
  options.browser = browser;
  nrv::RelayTimings timings;
  timings.active_wait = std::chrono::milliseconds(5);
  timings.quiet_wait = std::chrono::milliseconds(5);
  nrv::RelayConfig config{.base_url = *nrv::Url::parse(server.base_url()),
                          .device_id = "device-bench",
                          .label = "Bench machine",
                          .app_version = "0.0.0",
                          .enabled = true,
                          .platform = nrv::Platform::Linux};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto relay = nrv::start_relay(
      io.get_executor(), std::move(config),
      std::make_shared<nrv::test::SignedInHost>("bench-session"),
      std::make_shared<nrv::test::IdleEngine>("The desktop engine is not part of this benchmark."),
      std::move(options), std::move(timings));
  std::jthread first([&] { io.run(); });
  std::jthread second([&] { io.run(); });

  // Each command is held at the poll that takes it until the clock starts, then handed off.
  int sent = 0;
  int runs = 0;
  auto step = [&](const nrv::Json& arguments) -> std::expected<double, std::string> {
    ++sent;
    const int runs_before = counting->runs.load();
    nrv::Json command{{"id", "bench-command-" + std::to_string(sent)},
                      {"tool", "browser_page"},
                      {"args", arguments},
                      {"deadlineAt", unix_ms() + 120'000}};
    server.script("poll", Answer::json(200, nrv::Json{{"command", command}}).hold());
    while (server.held("poll") == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto start = Clock::now();
    server.release("poll");
    if (!server.wait_for_requests("result", static_cast<std::size_t>(sent),
                                  std::chrono::milliseconds(120'000))) {
      return std::unexpected(std::string("no result within 120 s"));
    }
    const auto end = Clock::now();
    runs = counting->runs.load() - runs_before;
    const nrv::Json posted = server.requests("result").back().json();
    if (posted.contains("needsApproval")) {
      return std::unexpected("the step asks for the person's approval: " + posted.dump());
    }
    if (posted.value("ok", false) != true) {
      return std::unexpected("the step failed: " + posted.dump());
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
  };

  int status = 0;
  nrv::CancellationToken never;
  auto ready =
      step(nrv::Json{{"op", "act"}, {"action", "navigate"}, {"url", server.url("/index.html")}});
  std::string read;
  if (ready) {
    ready = step(nrv::Json{{"op", "read"}});
    if (ready) {
      read = server.requests("result").back().json()["result"].value("text", std::string());
    }
  }
  nrv::Json hand = nrv::Json::object();
  if (ready) {
    auto found = asio::co_spawn(io, nrv::ensure_browser(browser, never), asio::use_future).get();
    if (!found) {
      ready = std::unexpected(found.error());
    } else {
      hand["argv"] =
          nrv::Json::array({found->helper_program.native(), "--cdp",
                            nrv::helper_browser_address(found->port, found->browser_id)});
      nrv::Json env = nrv::Json::array();
      for (const auto& [name, value] : nrv::browser_helper_env(found->helper_settings)) {
        env.push_back(nrv::Json::array({name, value}));
      }
      // The endpoint's key, as the program's own helper runs carry it: without it the endpoint
      // answers nothing.
      env.push_back(nrv::Json::array(
          {std::string(nrv::kHelperHeadersVariable), nrv::helper_key_headers(found->key)}));
      hand["env"] = env;
    }
  }
  if (!ready) {
    std::cerr << ready.error() << "\n";
    std::cout << nrv::Json{{"error", ready.error()}}.dump() << std::endl;
    status = 1;
  } else {
    std::cout
        << nrv::Json{{"page", server.url("/index.html")}, {"hand", hand}, {"read", read}}.dump()
        << std::endl;
  }

  for (std::string line; status == 0 && std::getline(std::cin, line);) {
    const nrv::Json asked = nrv::Json::parse(line, nullptr, /*allow_exceptions=*/false);
    nrv::Json answer;
    if (asked.is_object() && asked.contains("step")) {
      auto ms = step(asked["step"]);
      if (ms) {
        answer = {{"relay_ms", *ms},
                  {"helper_runs", runs},
                  {"text",
                   server.requests("result").back().json()["result"].value("text", std::string())}};
      } else {
        answer = {{"error", ms.error()}};
      }
    } else if (asked.is_object() && asked.contains("ensure")) {
      const auto start = Clock::now();
      asio::co_spawn(io, nrv::ensure_browser(browser, never), asio::use_future).get();
      answer = {
          {"ensure_ms", std::chrono::duration<double, std::milli>(Clock::now() - start).count()}};
    } else {
      answer = {{"error", "not a request: " + line}};
    }
    std::cout << answer.dump() << std::endl;
  }

  relay.state->shutdown.cancel();
  nrv::stop_running_command(*relay.state);
  nrv::restart_polling(*relay.state);
  server.release_all();
  if (auto task = relay.task->take()) {
    task->wait_for(std::chrono::milliseconds(3'000));
  }
  work.reset();
  io.stop();
  return status;
}
