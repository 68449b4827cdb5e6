#pragma once

// A scripted BrowserSystem and BrowserRunner for the private browser's start, proof and runner
// tests: every answer comes from the test's tables, every call is recorded.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/page_read.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/tab_in_front.hpp"

namespace nrv::test {

class FakeBrowserSystem final : public BrowserSystem {
 public:
  // What answers on a port.
  struct Listener {
    // Answered in turn by devtools_browser_id; the last one stays.
    std::deque<std::optional<std::string>> ids{std::string("b-1")};
    // Looks answered with nothing before the id is told, as a browser that is still starting
    // does.
    int silent_looks = 0;
  };

  std::map<std::uint16_t, Listener> listeners;
  // The running browser's endpoint; unset: the first listener's port, with the key "test-key".
  std::optional<BrowserEndpoint> running;
  bool none_running = false;
  std::vector<std::string> command_lines;
  // Called at a launch with the endpoint's port: the test may bring a browser up there.
  std::function<void(std::uint16_t port)> on_launch;
  std::optional<std::string> launch_error;
  // The port of the next launched browser's endpoint.
  std::uint16_t next_port = 41000;

  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  std::vector<Launch> launches;
  std::vector<std::uint16_t> closed_tabs;
  int id_looks = 0;

  boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
      std::uint16_t port) override {
    ++id_looks;
    auto found = listeners.find(port);
    if (found == listeners.end() || found->second.ids.empty()) {
      co_return std::nullopt;
    }
    if (found->second.silent_looks > 0) {
      --found->second.silent_looks;
      co_return std::nullopt;
    }
    auto& ids = found->second.ids;
    std::optional<std::string> id = ids.front();
    if (ids.size() > 1) {
      ids.pop_front();
    }
    co_return id;
  }

  std::optional<BrowserEndpoint> running_browser() override {
    if (none_running) {
      return std::nullopt;
    }
    if (running) {
      return running;
    }
    if (listeners.empty()) {
      return std::nullopt;
    }
    return BrowserEndpoint{listeners.begin()->first, "test-key"};
  }

  boost::asio::awaitable<std::expected<BrowserEndpoint, std::string>> launch_browser(
      std::filesystem::path program, std::vector<std::string> arguments) override {
    launches.push_back({program, arguments});
    if (launch_error) {
      co_return std::unexpected(*launch_error);
    }
    none_running = false;
    running = BrowserEndpoint{next_port, "test-key"};
    if (on_launch) {
      on_launch(next_port);
    }
    co_return *running;
  }

  // Each line as a process of chromium's, numbered from 4000 on.
  boost::asio::awaitable<std::vector<ProcessCommandLine>> browser_command_lines() override {
    std::vector<ProcessCommandLine> processes;
    for (std::size_t i = 0; i < command_lines.size(); ++i) {
      processes.push_back({static_cast<std::uint32_t>(4000 + i), "chromium", command_lines[i]});
    }
    co_return processes;
  }

  boost::asio::awaitable<void> close_new_tab_pages(std::uint16_t port) override {
    closed_tabs.push_back(port);
    co_return;
  }

  // Answers each DevTools command on this process's connection to the browser: (method, params)
  // -> result. Unset, the browser has no pages and refuses every other command.
  std::function<std::expected<Json, std::string>(const std::string&, const Json&)> browser_answer;
  std::vector<std::string> browser_methods;

  boost::asio::awaitable<std::expected<Json, std::string>> browser_command(std::uint16_t port,
                                                                           std::string method,
                                                                           Json params) override {
    (void)port;
    browser_methods.push_back(method);
    if (browser_answer) {
      co_return browser_answer(method, params);
    }
    if (method == "Target.getTargets") {
      co_return Json{{"targetInfos", Json::array()}};
    }
    co_return std::unexpected(std::string("no browser"));
  }

  // A page's history, as its own session answers it.
  Json history{{"currentIndex", 0}, {"entries", Json::array({Json{{"url", "http://a.test/"}}})}};
  // A page of no fields, 1000 pixels wide, as this process's own DevTools session on it
  // answers.
  static std::expected<Json, std::string> plain_page(const std::string& method) {
    if (method == "DOM.getDocument") {
      return Json{{"root", Json{{"nodeType", 9}, {"nodeId", 1}, {"backendNodeId", 1}}}};
    }
    if (method == "DOM.performSearch") {
      return Json{{"searchId", "search-1"}, {"resultCount", 0}};
    }
    if (method == "Runtime.evaluate") {
      return Json{{"result", Json{{"value", 1000}}}};
    }
    if (method == "Page.getFrameTree") {
      return Json{{"frameTree", Json{{"frame", Json{{"id", "frame-1"}}}}}};
    }
    if (method == "Page.createIsolatedWorld") {
      return Json{{"executionContextId", 7}};
    }
    return Json::object();
  }
  // Answers each DevTools command on a page: (target id, method) -> result.
  std::function<std::expected<Json, std::string>(const std::string&, const std::string&)>
      page_answer =
          [](const std::string&, const std::string& method) { return plain_page(method); };
  std::vector<std::string> page_methods;
  // Answers a page's evaluation by its expression before page_answer; nothing leaves it to that.
  std::function<std::optional<Json>(const std::string& expression)> evaluated;
  // The same by the page too, asked before `evaluated`.
  std::function<std::optional<Json>(const std::string& target, const std::string& expression)>
      evaluated_on;

  boost::asio::awaitable<std::expected<Json, std::string>> page_command(std::uint16_t port,
                                                                        std::string target_id,
                                                                        std::string method,
                                                                        Json params) override {
    (void)port;
    // The tab's history, as the browser keeps it.
    if (method == "Page.getNavigationHistory") {
      co_return history;
    }
    page_methods.push_back(method);
    if (method == "Runtime.evaluate" && evaluated_on) {
      if (std::optional<Json> value =
              evaluated_on(target_id, params.value("expression", std::string()))) {
        co_return Json{{"result", Json{{"value", *value}}}};
      }
    }
    if (method == "Runtime.evaluate" && evaluated) {
      if (std::optional<Json> value = evaluated(params.value("expression", std::string()))) {
        co_return Json{{"result", Json{{"value", *value}}}};
      }
    }
    co_return page_answer(target_id, method);
  }
};

// Answers every run with the next scripted result; records the runs. The looks at which controls
// are hidden (a batch that begins with "get box", or with the script that finds the field a
// name labels) and at the state a click left a check box in are answered and recorded on their own,
// so that the runs of a step keep their order: by default the page cannot tell, and nothing is
// hidden.
class FakeBrowserRunner final : public BrowserRunner {
 public:
  struct Run {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    BrowserStepOptions options;
  };
  std::deque<StepResult> results;
  std::vector<Run> runs;
  std::deque<StepResult> box_results;
  std::vector<Run> box_runs;
  // The looks at the tab in front before a step that reads or acts on its page, answered by
  // default with a web page in front.
  std::deque<StepResult> tab_results;
  std::vector<Run> tab_runs;
  // Called during a run (for example to change the browser under it).
  std::function<void()> during;

  boost::asio::awaitable<StepResult> run_browser_step(std::filesystem::path program,
                                                      std::vector<std::string> arguments,
                                                      BrowserStepOptions options) override {
    // The script's first 30 characters, a whole number of base64 groups, begin its encoding.
    static const std::string shown_look =
        R"([["eval","-b",")" + base64_encode(shown_field_script("").substr(0, 30));
    if (options.input && (options.input->starts_with(R"([["get","box",)") ||
                          options.input->starts_with(R"([["is","checked",)") ||
                          options.input->starts_with(shown_look))) {
      box_runs.push_back({program, arguments, options});
      StepResult looked = StepOutput{};
      if (!box_results.empty()) {
        looked = box_results.front();
        box_results.pop_front();
      }
      co_return looked;
    }
    // The look may ask with the list whether the page shows: it does.
    const auto batch = read_json(options.input.value_or(""));
    const bool with_page = batch && *batch == tab_look_commands();
    if (batch && folded_look(*batch)) {
      co_return co_await folded_run(batch->size() - tab_look_commands().size(), std::move(program),
                                    std::move(arguments), std::move(options));
    }
    if (options.input == std::optional<std::string>(R"([["tab","list"]])") || with_page) {
      tab_runs.push_back({program, arguments, options});
      StepResult looked =
          StepOutput{R"([{"success":true,"result":{"tabs":[{"active":true,"targetId":"tab-1",)"
                     R"("url":"http://a.test/"}]}}])",
                     "", true};
      if (!tab_results.empty()) {
        looked = tab_results.front();
        tab_results.pop_front();
      }
      auto entries = read_json(looked ? looked->stdout_text : std::string());
      if (with_page && looked && entries && entries->is_array() && entries->size() == 1) {
        entries->push_back(Json{{"success", true}, {"result", Json{{"result", "visible"}}}});
        looked->stdout_text = entries->dump();
      }
      co_return looked;
    }
    runs.push_back({program, arguments, options});
    co_return next_result();
  }

  // Whether a batch begins with the look at the tab and goes on with a step's own commands.
  static bool folded_look(const Json& batch) {
    const Json look = tab_look_commands();
    return batch.is_array() && batch.size() > look.size() &&
           std::equal(look.begin(), look.end(), batch.begin());
  }

 private:
  StepResult next_result() {
    if (during) {
      during();
    }
    StepResult result = StepOutput{};
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    return result;
  }

  // One run that is both a look (answered as the looks are) and a step's run (answered from
  // `results` by the entries of its own commands): the answers follow each other as the helper
  // gives them. A step's answer that is no list of entries is what each of its commands failed
  // with.
  boost::asio::awaitable<StepResult> folded_run(std::size_t own_commands,
                                                std::filesystem::path program,
                                                std::vector<std::string> arguments,
                                                BrowserStepOptions options) {
    Json look_batch = tab_look_commands();
    BrowserStepOptions look_options = options;
    look_options.input = write_json(look_batch);
    StepResult looked = co_await run_browser_step(program, arguments, std::move(look_options));
    tab_runs.back().options = options;
    runs.push_back({std::move(program), std::move(arguments), std::move(options)});
    StepResult stepped = next_result();
    auto look_entries = read_json(looked ? looked->stdout_text : std::string());
    auto step_entries = read_json(stepped ? stepped->stdout_text : std::string());
    if (!looked || !look_entries || !look_entries->is_array()) {
      co_return looked;
    }
    if (!stepped) {
      co_return stepped;
    }
    if (!step_entries || !step_entries->is_array()) {
      const std::string& said =
          stepped->stdout_text.empty() ? stepped->stderr_text : stepped->stdout_text;
      step_entries = Json::array();
      for (std::size_t i = 0; i < own_commands; ++i) {
        step_entries->push_back(Json{{"success", false}, {"error", said}});
      }
    }
    for (const Json& entry : *step_entries) {
      look_entries->push_back(entry);
    }
    looked->stdout_text = look_entries->dump();
    looked->success = looked->success && stepped->success;
    co_return looked;
  }
};

}  // namespace nrv::test
