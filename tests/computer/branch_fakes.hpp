#pragma once

// Stand-ins for the tool branches' tests: a host that answers the clipboard question as scripted
// and records the links it was asked to open, an engine wrapper that lets a test act while a
// tool is being called (or makes a tool wait for its cancel token), and the executor's helpers the
// branches borrow (confirmation, desktop path) in their simplest honest form.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_printers.hpp"
#include "guard_printers.hpp"
#include "nrv/computer/branch_step.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/host.hpp"
#include "tool_script_engine.hpp"

namespace nrv {

inline void PrintTo(const ToolFailed& failed, std::ostream* out) {
  *out << "Failed{" << failed.message << "}";
}

}  // namespace nrv

namespace nrv::test {

// A host for the branches: the clipboard question answers as scripted; links are recorded.
class BranchHost final : public ComputerHost {
 public:
  enum class Clipboard {
    Answer,              // answers `clipboard_answer` at once
    HoldUntilCancelled,  // answers Denied when the question's token fires, as the real host does
    Never,               // never answers
  };

  // Set before the step runs; read while it runs.
  Clipboard clipboard = Clipboard::Answer;
  ClipboardAnswer clipboard_answer = ClipboardAnswer::AllowedOnce;
  // Runs while the question is open, after the host started watching its token.
  std::function<void()> while_asking;
  // When set, reveal_path refuses with this text.
  std::optional<std::string> reveal_failure;

  std::atomic<int> clipboard_asks{0};

  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(std::nullopt); }
  HostPermissions check_permissions() override { return {}; }

  void ask_clipboard_read(CancellationToken cancel, ClipboardDone done) override {
    ++clipboard_asks;
    auto shared = std::make_shared<ClipboardDone>(std::move(done));
    switch (clipboard) {
      case Clipboard::Answer:
        if (while_asking) {
          while_asking();
        }
        (*shared)(clipboard_answer);
        return;
      case Clipboard::HoldUntilCancelled: {
        std::lock_guard lock(mutex_);
        watches_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
            cancel.stop_token(),
            std::function<void()>([shared] { (*shared)(ClipboardAnswer::Denied); })));
        break;
      }
      case Clipboard::Never: {
        std::lock_guard lock(mutex_);
        kept_.push_back(shared);
        break;
      }
    }
    if (while_asking) {
      while_asking();
    }
  }

  std::expected<void, std::string> reveal_path(std::string_view target) override {
    std::lock_guard lock(mutex_);
    revealed_.emplace_back(target);
    if (reveal_failure) {
      return std::unexpected(*reveal_failure);
    }
    return {};
  }

  void on_status(const ComputerStatus&) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> revealed_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watches_;
  std::vector<std::shared_ptr<ClipboardDone>> kept_;
};

// A ToolScriptEngine that lets the test act while a tool is called, and makes the tools named in
// `wait_for_cancel` wait for their cancel token and then fail, as a real engine call does.
class HookedEngine final : public ComputerEngine {
 public:
  ToolScriptEngine script;
  std::function<void(const std::string& tool)> during_call;
  std::set<std::string> wait_for_cancel;

  std::string_view engine_name() const override { return script.engine_name(); }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    return script.start_engine();
  }
  bool is_running() const override { return script.is_running(); }
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override {
    if (during_call) {
      during_call(tool);
    }
    if (wait_for_cancel.contains(tool)) {
      waited.push_back(tool);
      co_await wait_cancelled(cancel);
      co_return std::unexpected(std::string("The call was cancelled."));
    }
    co_return co_await script.call_tool(std::move(tool), std::move(arguments), std::move(cancel));
  }
  boost::asio::awaitable<void> stop_engine() override { return script.stop_engine(); }

  std::vector<std::string> waited;
};

inline boost::asio::awaitable<bool> confirmation(bool answer,
                                                 std::shared_ptr<std::atomic<int>> asks) {
  ++*asks;
  co_return answer;
}

// The step check's confirmation answering `answer`, counting its asks.
inline ConfirmActing confirm_with(bool answer, std::shared_ptr<std::atomic<int>> asks) {
  return [answer, asks] { return confirmation(answer, asks); };
}

inline boost::asio::awaitable<ToolOutcome> engine_path(std::shared_ptr<ComputerEngine> engine,
                                                       EngineStep step) {
  EngineResult result = co_await engine->call_tool(step.tool, step.arguments, CancellationToken());
  if (!result) {
    co_return ToolFailed{result.error()};
  }
  co_return *result;
}

// The desktop path reduced to the engine call, for checking what a branch hands to it.
inline DesktopPath engine_desktop_path(std::shared_ptr<ComputerEngine> engine) {
  return [engine](EngineStep step) { return engine_path(engine, std::move(step)); };
}

}  // namespace nrv::test
