// The browser system of this computer: the private browser as a child holding its DevTools
// pipe, and the process list of /proc.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/browser_pipe.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// What a page's print calls instead: it tells this process through a binding the page cannot
// see, and prints nothing. A print would open the print preview, which DevTools cannot close,
// and every later step on the page would wait for it.
constexpr std::string_view kPrintBinding = "__nrvPrintAsked";
// A document it already ran in (made while the script was being added) keeps its first print.
constexpr std::string_view kNoPrinting = R"js((() => {
  const asked = globalThis.__nrvPrintAsked;
  delete globalThis.__nrvPrintAsked;
  try {
    Object.defineProperty(window, "print", {
      value: function print() {
        if (typeof asked === "function") asked("");
      },
      writable: false,
      configurable: false,
      enumerable: true,
    });
  } catch {}
})();)js";

// This process's own session on each page of one browser, and on each frame that runs apart
// from its page (another site's), by the target's id.
class PageSessions {
 public:
  void attached(std::string target_id, std::string session, std::string parent_session) {
    std::lock_guard guard(mutex_);
    sessions_[std::move(target_id)] = {std::move(session), std::move(parent_session)};
  }
  // The fetches in flight of each page whose fetches are watched.
  void watch_fetches(const std::string& session, bool watched) {
    std::lock_guard guard(mutex_);
    fetches_.erase(session);
    if (watched) {
      fetches_[session];
    }
  }
  void fetch_began(const std::string& session, std::string request) {
    std::lock_guard guard(mutex_);
    if (auto found = fetches_.find(session); found != fetches_.end()) {
      found->second.insert(std::move(request));
    }
  }
  void fetch_ended(const std::string& session, const std::string& request) {
    std::lock_guard guard(mutex_);
    if (auto found = fetches_.find(session); found != fetches_.end()) {
      found->second.erase(request);
    }
  }
  std::size_t fetches_in_flight() const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& [session, requests] : fetches_) {
      count += requests.size();
    }
    return count;
  }
  std::vector<std::string> all_sessions() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> all;
    for (const auto& [target, entry] : sessions_) {
      all.push_back(entry.session);
    }
    return all;
  }
  void detached(std::string_view session) {
    std::lock_guard guard(mutex_);
    if (auto found = fetches_.find(session); found != fetches_.end()) {
      fetches_.erase(found);
    }
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.session == session; });
    std::erase_if(dialogs_, [&](const auto& held) { return held == session; });
    std::erase_if(unanswering_, [&](const auto& held) { return held == session; });
  }
  // A command in that session got no answer in time; true when it was answering until now.
  bool not_answering(const std::string& session) {
    std::lock_guard guard(mutex_);
    return unanswering_.insert(session).second;
  }
  void answering(std::string_view session) {
    std::lock_guard guard(mutex_);
    if (const auto found = unanswering_.find(session); found != unanswering_.end()) {
      unanswering_.erase(found);
    }
  }
  bool answers_in(std::string_view session) const {
    std::lock_guard guard(mutex_);
    return !unanswering_.contains(session);
  }
  bool answers(const std::string& target_id) const {
    std::lock_guard guard(mutex_);
    const auto found = sessions_.find(target_id);
    return found == sessions_.end() || !unanswering_.contains(found->second.session);
  }
  bool all_answer() const {
    std::lock_guard guard(mutex_);
    return unanswering_.empty();
  }
  // A dialog the page shows holds its scripts until it is answered.
  void dialog_shown(std::string session, bool shown) {
    std::lock_guard guard(mutex_);
    if (shown) {
      dialogs_.insert(std::move(session));
    } else {
      dialogs_.erase(session);
    }
  }
  // A page's main frame showed a new document: it runs scripts again, if it did not (a page
  // whose script does not yield shows none). Only a web page or the browser's page of an error
  // is counted as a document shown: the browser's own new-tab page, which a busy browser may
  // show only seconds after it started, is no answer to any step's navigation.
  void document_shown(std::string_view session, bool counted) {
    std::lock_guard guard(mutex_);
    if (counted) {
      ++documents_shown_;
    }
    if (const auto found = unanswering_.find(session); found != unanswering_.end()) {
      unanswering_.erase(found);
    }
  }
  std::uint64_t documents_shown() const {
    std::lock_guard guard(mutex_);
    return documents_shown_;
  }
  bool shows_dialog_in(std::string_view session) const {
    std::lock_guard guard(mutex_);
    return dialogs_.contains(session);
  }
  bool shows_dialog(const std::string& target_id) const {
    std::lock_guard guard(mutex_);
    const auto found = sessions_.find(target_id);
    return found != sessions_.end() && dialogs_.contains(found->second.session);
  }
  std::optional<std::string> session_of(const std::string& target_id) const {
    std::lock_guard guard(mutex_);
    const auto found = sessions_.find(target_id);
    return found != sessions_.end() ? std::optional<std::string>(found->second.session)
                                    : std::nullopt;
  }
  // The frames of that page that run apart, at any depth, each after the one that holds it.
  std::vector<FrameTarget> frames_of(const std::string& page_target) const {
    std::lock_guard guard(mutex_);
    std::vector<FrameTarget> frames;
    const auto page = sessions_.find(page_target);
    if (page == sessions_.end()) {
      return frames;
    }
    std::vector<std::pair<std::string, std::string>> holders{{page_target, page->second.session}};
    for (std::size_t next = 0; next < holders.size(); ++next) {
      for (const auto& [target, entry] : sessions_) {
        if (entry.parent == holders[next].second) {
          frames.push_back({target, holders[next].first});
          holders.emplace_back(target, entry.session);
        }
      }
    }
    return frames;
  }

 private:
  struct Entry {
    std::string session;
    std::string parent;  // the session in which it was attached
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;
  std::uint64_t documents_shown_ = 0;
  std::set<std::string, std::less<>> dialogs_;      // the sessions whose page shows a dialog
  std::set<std::string, std::less<>> unanswering_;  // the sessions known not to answer
  std::map<std::string, std::set<std::string>, std::less<>> fetches_;
};

// The attach of this process's own session to one page, while it is under way: every other look
// that wants the page meanwhile awaits it rather than attaching again (a second session would
// never be let go, and every event of the page would come twice).
class PageAttach {
 public:
  // Hands the session (nothing when the page could not be reached) to every look that waits.
  void finish(std::optional<std::string> session) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard guard(mutex_);
      done_ = true;
      session_ = std::move(session);
      waiting.swap(waiters_);
    }
    for (auto& wake : waiting) {
      wake();
    }
  }

  // The session, once the attach is done; resumed on the caller's own executor.
  asio::awaitable<std::optional<std::string>> session() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
        [this](auto handler) {
          auto busy = asio::make_work_guard(asio::get_associated_executor(handler));
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          auto wake = [this, held, busy = std::move(busy)]() mutable {
            const auto home = busy.get_executor();
            std::optional<std::string> session = taken();
            asio::post(home,
                       [held, busy = std::move(busy), session = std::move(session)]() mutable {
                         busy.reset();
                         std::move (*held)(std::move(session));
                       });
          };
          std::unique_lock lock(mutex_);
          if (!done_) {
            waiters_.push_back(std::move(wake));
            return;
          }
          lock.unlock();
          wake();
        },
        asio::use_awaitable);
  }

 private:
  std::optional<std::string> taken() const {
    std::lock_guard guard(mutex_);
    return session_;
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<std::string> session_;
  std::vector<std::function<void()>> waiters_;
};

// Whether a main frame at this address shows a web page, or the page the browser shows in its
// place when it could not be reached (a network failure, a certificate no one vouches for).
bool shows_page_or_its_error(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") ||
         url.starts_with("chrome-error://");
}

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
  LinuxBrowserSystem(std::chrono::milliseconds timeout, std::chrono::milliseconds first_answer_wait)
      : timeout_(timeout), first_answer_wait_(first_answer_wait) {}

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
    std::shared_ptr<PipeBrowser> browser;
    {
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
      seen_secrets_.clear();
      secrets_of_.reset();
      browser = browser_;
      pages_ = std::make_shared<PageSessions>();
      for (auto& listener : listeners_) {
        browser_->add_event_listener(listener);
      }
    }
    std::shared_ptr<PageSessions> pages;
    {
      std::lock_guard guard(mutex_);
      pages = pages_;
    }
    const bool watched = co_await attach_to_pages(browser, std::move(pages));
    if (!watched) {
      // Its pages would open file choosers on the person's screen.
      {
        std::lock_guard guard(mutex_);
        if (browser_ == browser) {
          browser_.reset();
        }
      }
      browser->close();
      co_return std::unexpected(std::string(kBrowserLaunchFailed));
    }
    co_return browser->endpoint();
  }

  std::uint64_t file_choosers_opened() const override { return file_choosers_.load(); }
  std::uint64_t prints_asked() const override { return prints_.load(); }

  asio::awaitable<std::vector<ProcessCommandLine>> browser_command_lines() override {
    co_return co_await on_pool<std::vector<ProcessCommandLine>>(
        [] { return read_command_lines(); });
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

  asio::awaitable<std::expected<Json, std::string>> page_command(std::uint16_t port,
                                                                 std::string target_id,
                                                                 std::string method,
                                                                 Json params) override {
    auto reached = co_await page_session(port, std::move(target_id));
    if (!reached) {
      co_return std::unexpected(std::move(reached.error()));
    }
    std::vector<DevtoolsCall> calls;
    calls.push_back(DevtoolsCall{std::move(method), std::move(params)});
    auto answers = co_await session_calls(std::move(*reached), std::move(calls));
    co_return std::move(answers.front());
  }

  asio::awaitable<std::vector<std::expected<Json, std::string>>> page_commands(
      std::uint16_t port, std::string target_id, std::vector<DevtoolsCall> calls) override {
    auto reached = co_await page_session(port, std::move(target_id));
    if (!reached) {
      co_return std::vector<std::expected<Json, std::string>>(
          calls.size(), std::unexpected(std::move(reached.error())));
    }
    co_return co_await session_calls(std::move(*reached), std::move(calls));
  }

  asio::awaitable<bool> watch_fetches(std::uint16_t port, bool watched) override {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    std::shared_ptr<PageSessions> pages = pages_on(port);
    if (!browser || !pages) {
      co_return false;
    }
    bool all = true;
    for (std::string& session : pages->all_sessions()) {
      // Counted afresh: what was in flight while nobody watched would never be seen to end.
      pages->watch_fetches(session, watched);
      std::vector<DevtoolsCall> calls;
      if (watched) {
        // Only the events are wanted, never the answers' bodies.
        calls.push_back(DevtoolsCall{
            "Network.enable", Json{{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}}});
      } else {
        calls.push_back(DevtoolsCall{"Network.disable", Json::object()});
      }
      auto answers =
          co_await session_calls(std::pair(browser, std::move(session)), std::move(calls));
      all = all && answers.front().has_value();
    }
    co_return all;
  }

  std::size_t fetches_in_flight(std::uint16_t port) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return pages ? pages->fetches_in_flight() : 0;
  }

  bool answers(std::uint16_t port, const std::string& target_id) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return !pages || pages->answers(target_id);
  }

  asio::awaitable<bool> answers_within(std::uint16_t port, std::string target_id,
                                       std::chrono::milliseconds wait) override {
    auto reached = co_await page_session(port, std::move(target_id));
    std::shared_ptr<PageSessions> pages = pages_on(port);
    if (!reached || !pages) {
      co_return true;
    }
    co_return co_await asked_in_time(reached->first, pages, reached->second, wait);
  }

  bool all_pages_answer(std::uint16_t port) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return !pages || pages->all_answer();
  }

  std::vector<FrameTarget> frame_targets(std::uint16_t port,
                                         const std::string& page_target) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return pages ? pages->frames_of(page_target) : std::vector<FrameTarget>();
  }

  bool shows_dialog(std::uint16_t port, const std::string& page_target) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return pages && pages->shows_dialog(page_target);
  }

  std::uint64_t documents_shown(std::uint16_t port) override {
    std::shared_ptr<PageSessions> pages = pages_on(port);
    return pages ? pages->documents_shown() : 0;
  }

  NavigationAsked navigation_asked(std::uint16_t port) override {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    return browser ? browser->navigation_asked() : NavigationAsked{};
  }

  void add_browser_event_listener(std::function<void(const Json&)> listener) override {
    std::lock_guard guard(mutex_);
    listeners_.push_back(listener);
    if (browser_) {
      browser_->add_event_listener(std::move(listener));
    }
  }

  void remember_secrets(std::uint16_t port, const std::vector<std::string>& values) override {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running() || browser_->endpoint().port != port) {
      return;
    }
    if (secrets_of_.lock() != browser_) {
      seen_secrets_.clear();
      secrets_of_ = browser_;
    }
    for (const std::string& value : values) {
      if (!value.empty() &&
          std::find(seen_secrets_.begin(), seen_secrets_.end(), value) == seen_secrets_.end()) {
        seen_secrets_.push_back(value);
      }
    }
  }

  std::vector<std::string> remembered_secrets(std::uint16_t port) override {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running() || browser_->endpoint().port != port ||
        secrets_of_.lock() != browser_) {
      return {};
    }
    return seen_secrets_;
  }

  void close_browser() override {
    std::shared_ptr<PipeBrowser> browser;
    {
      std::lock_guard guard(mutex_);
      browser = std::move(browser_);
      seen_secrets_.clear();
      secrets_of_.reset();
    }
    if (browser) {
      browser->close();
    }
  }

 private:
  // Every page of the browser, now and later, gets a session of this process's own, kept for the
  // page's life: there the page's file choosers are intercepted (a chooser would open on the
  // person's screen, where the assistant neither sees nor should answer it), and the program
  // asks the page what the helper cannot tell, such as where its frames are. Another client's
  // sessions on the same page are not touched.
  // False when the browser did not take the watch in time.
  asio::awaitable<bool> attach_to_pages(std::shared_ptr<PipeBrowser> browser,
                                        std::shared_ptr<PageSessions> pages) {
    std::weak_ptr<PipeBrowser> weak = browser;
    const std::chrono::milliseconds timeout = timeout_;
    std::atomic<std::uint64_t>* opened = &file_choosers_;
    std::atomic<std::uint64_t>* prints = &prints_;
    browser->add_session_event_listener([weak, timeout, opened, prints, pages,
                                         this](const Json& event) {
      const Json* method = json_map_get(event, "method");
      if (method == nullptr || !method->is_string()) {
        return;
      }
      if (*method == "Page.fileChooserOpened") {
        opened->fetch_add(1);
        return;
      }
      if (*method == "Page.javascriptDialogOpening" || *method == "Page.javascriptDialogClosed") {
        if (std::optional<std::string> session = json_map_get_str(event, "sessionId")) {
          pages->dialog_shown(std::move(*session), *method == "Page.javascriptDialogOpening");
        }
        return;
      }
      const Json* params = json_map_get(event, "params");
      if (*method == "Page.frameNavigated") {
        const Json* frame =
            params != nullptr && params->is_object() ? json_map_get(*params, "frame") : nullptr;
        std::optional<std::string> session = json_map_get_str(event, "sessionId");
        if (frame != nullptr && frame->is_object() && json_map_get(*frame, "parentId") == nullptr &&
            session) {
          const std::string url = json_map_get_str(*frame, "url").value_or("");
          pages->document_shown(*session, shows_page_or_its_error(url));
        }
        return;
      }
      if (*method == "Network.requestWillBeSent" || *method == "Network.loadingFinished" ||
          *method == "Network.loadingFailed") {
        std::optional<std::string> session = json_map_get_str(event, "sessionId");
        std::optional<std::string> request = params != nullptr && params->is_object()
                                                 ? json_map_get_str(*params, "requestId")
                                                 : std::nullopt;
        if (!session || !request) {
          return;
        }
        if (*method != "Network.requestWillBeSent") {
          pages->fetch_ended(*session, *request);
          return;
        }
        const std::optional<std::string> type = json_map_get_str(*params, "type");
        if (type == std::optional<std::string>("Fetch") ||
            type == std::optional<std::string>("XHR")) {
          pages->fetch_began(*session, std::move(*request));
        }
        return;
      }
      if (*method == "Runtime.bindingCalled") {
        if (params != nullptr && params->is_object() &&
            json_map_get_str(*params, "name") == std::optional<std::string>(kPrintBinding)) {
          prints->fetch_add(1);
        }
        return;
      }
      const Json* session =
          params != nullptr && params->is_object() ? json_map_get(*params, "sessionId") : nullptr;
      if (session == nullptr || !session->is_string()) {
        return;
      }
      if (*method == "Target.detachedFromTarget") {
        pages->detached(session->get_ref<const std::string&>());
        return;
      }
      if (*method != "Target.attachedToTarget") {
        return;
      }
      const Json* info = json_map_get(*params, "targetInfo");
      const Json* type =
          info != nullptr && info->is_object() ? json_map_get(*info, "type") : nullptr;
      const Json* target =
          info != nullptr && info->is_object() ? json_map_get(*info, "targetId") : nullptr;
      if (type == nullptr || (*type != "page" && *type != "iframe") || target == nullptr ||
          !target->is_string()) {
        return;
      }
      pages->attached(target->get<std::string>(), session->get<std::string>(),
                      json_map_get_str(event, "sessionId").value_or(""));
      asio::co_spawn(io_, intercept_in_page(weak, session->get<std::string>(), timeout),
                     asio::detached);
    });
    auto root = co_await browser->command("Target.attachToBrowserTarget", Json::object(),
                                          first_answer_wait_);
    if (!root || !root->is_object() || !root->contains("sessionId") ||
        !(*root)["sessionId"].is_string()) {
      co_return false;
    }
    const std::string session = (*root)["sessionId"].get<std::string>();
    Json attach{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
    auto attached = co_await browser->session_command(session, "Target.setAutoAttach",
                                                      std::move(attach), first_answer_wait_);
    if (!attached) {
      co_return false;
    }
    // A page saves files only while a step acts on it; until then the browser refuses them and
    // tells of them.
    Json refused{{"behavior", "deny"}, {"eventsEnabled", true}};
    (void)co_await browser->command("Browser.setDownloadBehavior", std::move(refused),
                                    first_answer_wait_);
    co_return true;
  }

  static asio::awaitable<void> intercept_in_page(std::weak_ptr<PipeBrowser> weak,
                                                 std::string session,
                                                 std::chrono::milliseconds timeout) {
    std::shared_ptr<PipeBrowser> browser = weak.lock();
    if (!browser) {
      co_return;
    }
    // A page that fails here (closed at once, say) simply has no session left to keep.
    (void)co_await browser->session_command(session, "Page.enable", Json::object(), timeout);
    Json intercept{{"enabled", true}};
    (void)co_await browser->session_command(session, "Page.setInterceptFileChooserDialog",
                                            std::move(intercept), timeout);
    // Every frame of the page, the one shown now and each one after, gets print replaced before
    // its own scripts run. The binding reaches documents made later only while the session's
    // Runtime is enabled; it is added before the script, which takes it out of the page's sight.
    (void)co_await browser->session_command(session, "Runtime.enable", Json::object(), timeout);
    Json binding{{"name", kPrintBinding}};
    (void)co_await browser->session_command(session, "Runtime.addBinding", std::move(binding),
                                            timeout);
    Json no_printing{{"source", kNoPrinting}, {"runImmediately", true}};
    (void)co_await browser->session_command(session, "Page.addScriptToEvaluateOnNewDocument",
                                            std::move(no_printing), timeout);
    // Another site's frame runs apart from its page, out of reach of the page's session: it gets
    // a session of its own, which takes its file choosers and lets the program read its fields.
    Json attach{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
    (void)co_await browser->session_command(session, "Target.setAutoAttach", std::move(attach),
                                            timeout);
  }

  // Commands in a page's session, unless the page is known not to answer; a page that answers
  // neither one of them nor a question after it is marked so, until it answers again.
  asio::awaitable<std::vector<std::expected<Json, std::string>>> session_calls(
      std::pair<std::shared_ptr<PipeBrowser>, std::string> reached,
      std::vector<DevtoolsCall> calls) {
    auto& [browser, session] = reached;
    std::shared_ptr<PageSessions> pages;
    {
      std::lock_guard guard(mutex_);
      pages = pages_;
    }
    if (pages && !pages->answers_in(session)) {
      co_return std::vector<std::expected<Json, std::string>>(
          calls.size(), std::unexpected(std::string(kPageNotAnswering)));
    }
    auto answers = co_await browser->session_commands(session, std::move(calls), timeout_);
    const bool unanswered = std::ranges::any_of(
        answers, [](const auto& answer) { return !answer && answer.error() == kNoAnswerInTime; });
    // A command of this process's own that takes long is no sign by itself (a look at a page of
    // tens of thousands of elements, say): the page is asked a question that takes nothing,
    // which it answers once that command is done, unless its own script holds it.
    if (pages && unanswered) {
      (void)co_await asked_in_time(browser, pages, session, timeout_);
    }
    co_return answers;
  }

  // Whether the page answers a question that takes nothing within `wait`; one that does not (and
  // shows no dialog, which holds it for as long as the dialog shows) is marked, and asked again
  // in the background until it answers.
  asio::awaitable<bool> asked_in_time(const std::shared_ptr<PipeBrowser>& browser,
                                      const std::shared_ptr<PageSessions>& pages,
                                      const std::string& session, std::chrono::milliseconds wait) {
    if (!pages->answers_in(session)) {
      co_return false;
    }
    if (pages->shows_dialog_in(session)) {
      co_return true;
    }
    Json nothing{{"expression", "0"}};
    auto asked =
        co_await browser->session_command(session, "Runtime.evaluate", std::move(nothing), wait);
    if (asked || asked.error() != kNoAnswerInTime || pages->shows_dialog_in(session)) {
      co_return true;
    }
    if (pages->not_answering(session)) {
      asio::co_spawn(io_, ask_until_answered(browser, pages, session, timeout_), asio::detached);
    }
    co_return false;
  }

  // Asks a page that did not answer, again and again, whether it answers now: the first answer
  // (or the page gone) takes its mark away.
  static asio::awaitable<void> ask_until_answered(std::weak_ptr<PipeBrowser> weak,
                                                  std::shared_ptr<PageSessions> pages,
                                                  std::string session,
                                                  std::chrono::milliseconds timeout) {
    while (!pages->answers_in(session)) {
      std::shared_ptr<PipeBrowser> browser = weak.lock();
      if (!browser || !browser->running()) {
        co_return;
      }
      Json nothing{{"expression", "0"}};
      auto answer = co_await browser->session_command(session, "Runtime.evaluate",
                                                      std::move(nothing), timeout);
      if (answer || answer.error() != kNoAnswerInTime) {
        pages->answering(session);
        co_return;
      }
    }
  }

  // The browser and this process's own session on the page `target_id`; an error when there is
  // no such browser or page.
  asio::awaitable<std::expected<std::pair<std::shared_ptr<PipeBrowser>, std::string>, std::string>>
  page_session(std::uint16_t port, std::string target_id) {
    std::shared_ptr<PipeBrowser> browser = on_port(port);
    std::shared_ptr<PageSessions> pages;
    {
      std::lock_guard guard(mutex_);
      pages = pages_;
    }
    if (!browser || !pages) {
      co_return std::unexpected(std::string("no browser"));
    }
    std::optional<std::string> session = pages->session_of(target_id);
    if (!session) {
      // Not attached with the others (the browser did not report it in time, say): the
      // page gets its session now, once, however many looks want it at the same time.
      std::shared_ptr<PageAttach> attach;
      bool first = false;
      {
        std::lock_guard guard(mutex_);
        std::shared_ptr<PageAttach>& slot = attaching_[{browser.get(), target_id}];
        if (!slot) {
          slot = std::make_shared<PageAttach>();
          first = true;
        }
        attach = slot;
      }
      if (first) {
        auto attaching = attach_page(browser, pages, target_id);
        session = co_await std::move(attaching);
        {
          std::lock_guard guard(mutex_);
          attaching_.erase({browser.get(), target_id});
        }
        attach->finish(session);
      } else {
        auto awaited = attach->session();
        session = co_await std::move(awaited);
      }
      if (!session) {
        co_return std::unexpected(std::string("no such page"));
      }
    }
    co_return std::pair(std::move(browser), std::move(*session));
  }

  // The page's session, with its file choosers taken as every page's are.
  asio::awaitable<std::optional<std::string>> attach_page(std::shared_ptr<PipeBrowser> browser,
                                                          std::shared_ptr<PageSessions> pages,
                                                          std::string target_id) {
    Json attach{{"targetId", target_id}, {"flatten", true}};
    std::string attach_method = "Target.attachToTarget";
    auto attached =
        co_await browser->command(std::move(attach_method), std::move(attach), timeout_);
    std::optional<std::string> session =
        attached ? json_map_get_str(*attached, "sessionId") : std::nullopt;
    if (!session) {
      co_return std::nullopt;
    }
    pages->attached(target_id, *session, "");
    std::weak_ptr<PipeBrowser> weak = browser;
    std::string page_session = *session;
    co_await intercept_in_page(std::move(weak), std::move(page_session), timeout_);
    co_return session;
  }

  std::shared_ptr<PipeBrowser> on_port(std::uint16_t port) {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running() || browser_->endpoint().port != port) {
      return nullptr;
    }
    return browser_;
  }

  // This process's sessions on the pages of the browser on that port, while it runs.
  std::shared_ptr<PageSessions> pages_on(std::uint16_t port) {
    std::lock_guard guard(mutex_);
    if (!browser_ || !browser_->running() || browser_->endpoint().port != port) {
      return nullptr;
    }
    return pages_;
  }

  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds first_answer_wait_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<PipeBrowser> browser_;
  std::shared_ptr<PageSessions> pages_;
  // The attaches to pages under way, by browser and page.
  std::map<std::pair<const PipeBrowser*, std::string>, std::shared_ptr<PageAttach>> attaching_;
  std::vector<std::function<void(const Json&)>> listeners_;
  // What remember_secrets was given, and the browser it was given for.
  std::vector<std::string> seen_secrets_;
  std::weak_ptr<PipeBrowser> secrets_of_;
  std::atomic<std::uint64_t> file_choosers_{0};
  std::atomic<std::uint64_t> prints_{0};
};

}  // namespace

std::shared_ptr<BrowserSystem> make_browser_system(Platform platform,
                                                   std::chrono::milliseconds devtools_timeout,
                                                   std::chrono::milliseconds first_answer_wait) {
  (void)platform;  // the app-bundle start of darwin has no counterpart here
  return std::make_shared<LinuxBrowserSystem>(devtools_timeout, first_answer_wait);
}

namespace {

DevtoolsCall evaluation(std::string expression) {
  return DevtoolsCall{"Runtime.evaluate",
                      Json{{"expression", std::move(expression)}, {"returnByValue", true}}};
}

}  // namespace

std::optional<Json> evaluated_value(const std::expected<Json, std::string>& answer) {
  const Json* result = answer ? json_map_get(*answer, "result") : nullptr;
  const Json* value =
      result != nullptr && result->is_object() ? json_map_get(*result, "value") : nullptr;
  if (!answer || json_map_get(*answer, "exceptionDetails") != nullptr || value == nullptr) {
    return std::nullopt;
  }
  return *value;
}

asio::awaitable<std::optional<Json>> page_value(BrowserSystem& system, std::uint16_t port,
                                                std::string target_id, std::string expression) {
  DevtoolsCall call = evaluation(std::move(expression));
  auto answer = co_await system.page_command(port, std::move(target_id), std::move(call.method),
                                             std::move(call.params));
  co_return evaluated_value(answer);
}

asio::awaitable<std::vector<std::optional<Json>>> page_values(
    BrowserSystem& system, std::uint16_t port, std::string target_id,
    std::vector<std::string> expressions) {
  std::vector<DevtoolsCall> calls;
  for (std::string& expression : expressions) {
    calls.push_back(evaluation(std::move(expression)));
  }
  auto answers = co_await system.page_commands(port, std::move(target_id), std::move(calls));
  std::vector<std::optional<Json>> values;
  for (const auto& answer : answers) {
    values.push_back(evaluated_value(answer));
  }
  co_return values;
}

}  // namespace nrv
