/*
 * Runs one navigation's load watch as an Asio coroutine. It probes the wanted URL first. If the
 * URL is unreachable, the task is still current and the window exists, it shows the offline page
 * and then re-probes after growing waits until the origin answers, at which point the window goes
 * back. The task and watch_navigation share the watch's generation counter: each newer navigation
 * raises it, so an older task stops at its next check. Tasks start detached through
 * DetachedStarter, and the default services pair one process-wide HEAD client with steady timers.
 */
#include "navigation/load_watch_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/computer/transport_asio.hpp"
#include "shell/fatal.hpp"

namespace nrv::app {

namespace asio = boost::asio;

namespace {

// watch_navigation raises the counter before it spawns a task, so every task but the newest sees a
// mismatch here.
bool superseded(const LoadWatchJob& job) { return job.watch->generation.load() != job.generation; }

std::optional<framework::WebviewWindow> find_window(const LoadWatchJob& job) {
  // The application is held weakly; once it is gone there is no window to act on.
  auto app = job.app.lock();
  if (!app) {
    return std::nullopt;
  }
  return app->webview_window(job.label);
}

// The window this task found is still the one under its label (a re-created window is another).
bool still_there(const LoadWatchJob& job, const framework::WebviewWindow& window) {
  auto now = find_window(job);
  return now && *now == window;
}

HttpHeadClient& probe_client() {
  // Made on first use and never destroyed: tasks on the runtime's threads may still be probing
  // while the process ends.
  static HttpHeadClient* const client =
      [] {
        auto made = HttpHeadClient::create();
        if (!made) {
          fatal(fmt::format("http client: {}", made.error()));
        }
        // The shared_ptr is itself leaked on the heap, so its count never drops; the static keeps
        // only the raw pointer it holds.
        return new std::shared_ptr<HttpHeadClient>(std::move(*made));
      }()
          ->get();
  return *client;
}

class DetachedStarter final : public LoadWatchStarter {
 public:
  DetachedStarter(asio::any_io_executor executor, LoadWatchServices services)
      : executor_(std::move(executor)), services_(std::move(services)) {}

  void start(LoadWatchJob job) override {
    // Each job gets its own copy of the services; nothing awaits the task or its outcome.
    asio::co_spawn(executor_, load_watch_task(std::move(job), services_), asio::detached);
  }

 private:
  asio::any_io_executor executor_;
  LoadWatchServices services_;
};

}  // namespace

asio::awaitable<void> load_watch_task(LoadWatchJob job, LoadWatchServices services) {
  // Reachable at once: the page loads as usual and the task has nothing to do.
  if (co_await services.probe(job.wanted)) {
    co_return;
  }
  // The probe can take up to its timeout, and a newer navigation made meanwhile takes precedence.
  if (superseded(job)) {
    co_return;
  }
  auto window = find_window(job);
  if (!window) {
    co_return;
  }
  nrv::log_warn(kWindowsLogTarget, "{}: {} is unreachable, showing the offline page", job.label,
                job.wanted.origin().serialize());
  (void)window->navigate(std::string(offline_page_url(job.wanted).href()));
  if (job.watch->show_on_offline) {
    (void)window->show();
  }
  // The attempt count feeds retry_wait together with the timings, so the wait can change from
  // round to round.
  for (std::uint32_t attempt = 0;; ++attempt) {
    co_await services.wait(retry_wait(attempt, services.timings));
    // A closed window's task ends here: nothing is left for it to bring back.
    if (superseded(job) || !still_there(job, *window)) {
      co_return;
    }
    // On an answer the window returns to the full wanted address, not just its origin.
    if (co_await services.probe(job.wanted)) {
      (void)window->navigate(std::string(job.wanted.href()));
      co_return;
    }
  }
}

asio::awaitable<bool> probe_app_url(Url url, std::chrono::milliseconds timeout) {
  // Only the presence of an answer matters; its content is ignored.
  auto answer = co_await http_head(probe_client(), std::move(url), timeout);
  co_return answer.has_value();
}

LoadWatchServices default_load_watch_services(LoadWatchTimings timings) {
  LoadWatchServices services;
  services.timings = timings;
  // The timeout is captured by value, so later changes to the timings do not reach this probe.
  services.probe = [timeout = timings.probe_timeout](const Url& url) {
    return probe_app_url(url, timeout);
  };
  services.wait = [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
    // The timer runs on the executor of the awaiting coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return services;
}

std::shared_ptr<LoadWatchStarter> make_load_watch_starter(asio::any_io_executor executor,
                                                          LoadWatchServices services) {
  return std::make_shared<DetachedStarter>(std::move(executor), std::move(services));
}

}  // namespace nrv::app
