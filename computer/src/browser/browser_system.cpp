// The browser system of this computer: the private browser as a child holding its DevTools
// pipe, and the process list of /proc.

#include <mutex>
#include <thread>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/browser_pipe.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Runs blocking work on the pool; a failed task gives the empty value.
template <class T, class Work>
asio::awaitable<T> on_pool(Work work) {
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return T{};
  }
}

class LinuxBrowserSystem final : public BrowserSystem {
 public:
  explicit LinuxBrowserSystem(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  ~LinuxBrowserSystem() override {
    close_browser();
    std::lock_guard guard(mutex_);
    if (thread_.joinable()) {
      work_.reset();
      io_.stop();
      thread_.join();
    }
  }

  asio::awaitable<std::optional<std::string>> devtools_browser_id(std::uint16_t port) override {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    if (!browser) {
      co_return std::nullopt;
    }
    co_return co_await browser->identify(timeout_);
  }

  std::optional<BrowserEndpoint> running_browser() override {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running()) {
      return std::nullopt;
    }
    return browser_->endpoint();
  }

  asio::awaitable<std::expected<BrowserEndpoint, std::string>> launch_browser(
      std::filesystem::path program, std::vector<std::string> arguments) override {
    std::shared_ptr<PipeBrowser> replaced;
    std::lock_guard guard(mutex_);
    // The browser's connection runs on a thread of its own: it lasts as long as the browser,
    // and must not keep the caller's runtime from running out of work.
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { io_.run(); });
    }
    auto started = PipeBrowser::start(io_.get_executor(), program, arguments);
    if (!started) {
      co_return std::unexpected(std::move(started.error()));
    }
    replaced = std::exchange(browser_, *started);
    for (auto& listener : listeners_) {
      browser_->add_event_listener(listener);
    }
    co_return browser_->endpoint();
  }

  asio::awaitable<std::vector<std::string>> browser_command_lines() override {
    co_return co_await on_pool<std::vector<std::string>>([] { return read_command_lines(); });
  }

  asio::awaitable<void> close_new_tab_pages(std::uint16_t port) override {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    if (!browser) {
      co_return;
    }
    auto targets = co_await browser->command("Target.getTargets", Json::object(), timeout_);
    if (!targets || !targets->is_object() || !targets->contains("targetInfos")) {
      co_return;
    }
    for (const auto& id : new_tab_pages_to_close((*targets)["targetInfos"])) {
      // The answer and any failure are ignored: the page then simply stays open.
      Json params{{"targetId", id}};
      (void)co_await browser->command("Target.closeTarget", std::move(params), timeout_);
    }
  }

  asio::awaitable<std::expected<Json, std::string>> browser_command(std::uint16_t port,
                                                                    std::string method,
                                                                    Json params) override {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    if (!browser) {
      co_return std::unexpected(std::string("no browser"));
    }
    co_return co_await browser->command(std::move(method), std::move(params), timeout_);
  }

  void add_browser_event_listener(std::function<void(const Json&)> listener) override {
    std::lock_guard guard(mutex_);
    listeners_.push_back(listener);
    if (browser_) {
      browser_->add_event_listener(std::move(listener));
    }
  }

  void close_browser() override {
    std::shared_ptr<PipeBrowser> browser;
    {
      std::lock_guard guard(mutex_);
      browser = std::move(browser_);
    }
    if (browser) {
      browser->close();
    }
  }

 private:
  std::shared_ptr<PipeBrowser> on_port(std::uint16_t port) {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running() || browser_->endpoint().port != port) {
      return nullptr;
    }
    return browser_;
  }

  std::chrono::milliseconds timeout_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<PipeBrowser> browser_;
  std::vector<std::function<void(const Json&)>> listeners_;
};

}  // namespace

std::shared_ptr<BrowserSystem> make_browser_system(Platform platform,
                                                   std::chrono::milliseconds devtools_timeout) {
  (void)platform;  // the app-bundle start of darwin has no counterpart here
  return std::make_shared<LinuxBrowserSystem>(devtools_timeout);
}

}  // namespace nrv
