#pragma once

// A scripted BrowserSystem and BrowserRunner for the private browser's start, proof and runner
// tests: every answer comes from the test's tables, every call is recorded.

#include <cstdint>
#include <deque>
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

namespace nrv::test {

class FakeBrowserSystem final : public BrowserSystem {
 public:
  // What answers on a port.
  struct Listener {
    std::optional<std::string> product = "Chrome/120.0";
    // Answered in turn by devtools_browser_id; the last one stays.
    std::deque<std::optional<std::string>> ids{std::string("b-1")};
    std::optional<std::uint32_t> owner;
    // Product probes answered with nothing before the product is told, as a browser that is
    // still starting does.
    int silent_looks = 0;
  };

  std::map<std::uint16_t, Listener> listeners;
  std::map<std::uint32_t, ProcessInfo> processes;
  std::set<std::uint16_t> busy;
  std::vector<std::string> command_lines;
  // Called at a launch: the test may bring a browser up there (at once or later).
  std::function<void(std::uint16_t port)> on_launch;
  std::optional<std::string> launch_error;

  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  std::vector<Launch> launches;
  std::vector<std::uint16_t> free_checks;
  std::vector<std::uint16_t> closed_tabs;
  int product_probes = 0;

  boost::asio::awaitable<std::optional<std::string>> chrome_product_on_port(
      std::uint16_t port) override {
    ++product_probes;
    auto found = listeners.find(port);
    if (found == listeners.end()) {
      co_return std::nullopt;
    }
    if (found->second.silent_looks > 0) {
      --found->second.silent_looks;
      co_return std::nullopt;
    }
    co_return found->second.product;
  }

  boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
      std::uint16_t port) override {
    auto found = listeners.find(port);
    if (found == listeners.end() || found->second.ids.empty()) {
      co_return std::nullopt;
    }
    auto& ids = found->second.ids;
    std::optional<std::string> id = ids.front();
    if (ids.size() > 1) {
      ids.pop_front();
    }
    co_return id;
  }

  bool port_is_free(std::uint16_t port) override {
    free_checks.push_back(port);
    return !busy.contains(port) && !listeners.contains(port);
  }

  std::expected<void, std::string> launch_browser(
      const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    launches.push_back({program, arguments});
    if (launch_error) {
      return std::unexpected(*launch_error);
    }
    if (on_launch) {
      for (const auto& argument : arguments) {
        if (argument.starts_with("--remote-debugging-port=")) {
          on_launch(static_cast<std::uint16_t>(std::stoi(argument.substr(24))));
        }
      }
    }
    return {};
  }

  boost::asio::awaitable<std::vector<std::string>> browser_command_lines() override {
    co_return command_lines;
  }

  boost::asio::awaitable<std::optional<std::uint32_t>> port_owner_pid(std::uint16_t port) override {
    auto found = listeners.find(port);
    co_return found == listeners.end() ? std::nullopt : found->second.owner;
  }

  boost::asio::awaitable<std::optional<ProcessInfo>> process_info(std::uint32_t pid) override {
    auto found = processes.find(pid);
    co_return found == processes.end() ? std::nullopt : std::optional(found->second);
  }

  boost::asio::awaitable<void> close_new_tab_pages(std::uint16_t port) override {
    closed_tabs.push_back(port);
    co_return;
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
    runs.push_back({program, arguments, options});
    if (during) {
      during();
    }
    StepResult result = StepOutput{};
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    co_return result;
  }
};

}  // namespace nrv::test
