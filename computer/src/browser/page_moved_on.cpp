// Where a tab is after a step whose page moved on to another document as it ran: the element
// the step acted on went with the old one, so the helper cannot say how the step ended.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// A navigation the browser broke off because another (a page's script's, say) took the tab on.
constexpr std::string_view kAddressOvertaken =
    "The address gave no page of its own: another navigation took the tab on, and {}.";

}  // namespace

asio::awaitable<TabNow> tab_now(const BrowserConfig& config, const BrowserSession& session,
                                const std::string& target, const std::string& left_url,
                                std::chrono::milliseconds wait) {
  TabNow now;
  if (!config.system) {
    co_return now;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    Json params{{"targetId", target}};
    std::string method = "Target.getTargetInfo";
    auto info =
        co_await config.system->browser_command(session.port, std::move(method), std::move(params));
    const Json* target_info = info ? json_map_get(*info, "targetInfo") : nullptr;
    if (target_info == nullptr || !target_info->is_object()) {
      now.closed = true;
      co_return now;
    }
    now.url = json_map_get_str(*target_info, "url").value_or("");
    now.title = json_map_get_str(*target_info, "title").value_or("");
    // The address changes when the next document comes; its title follows when it is read.
    // Until the next document names itself, the browser gives its address as its title.
    const bool arrived = !now.url.empty() && now.url != left_url && !now.title.empty() &&
                         !now.url.ends_with(now.title);
    if (left_url.empty() || arrived || std::chrono::steady_clock::now() >= until) {
      co_return now;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> wait_for_error_page(const BrowserConfig& config,
                                          const BrowserSession& session, std::uint64_t shown) {
  if (!config.system) {
    co_return;
  }
  // The browser shows its page for every navigation that failed on the network (its warning of a
  // certificate no one vouches for among them), but on a busy computer that page can take
  // seconds: the answer waits for it for as long as the step has, so that the next step reads it.
  const auto until =
      config.step_deadline.value_or(std::chrono::steady_clock::now() + config.error_page_wait);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (config.system->documents_shown(session.port) == shown &&
         std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::string tab_now_words(const TabNow& now) {
  if (now.closed) {
    return "the tab is closed";
  }
  if (now.title.empty() || now.url.ends_with(now.title)) {
    return fmt::format("the tab is at {}", truncate_chars(now.url, 500));
  }
  return fmt::format("the tab is at \"{}\" ({})", truncate_chars(now.title, 200),
                     truncate_chars(now.url, 500));
}

asio::awaitable<std::vector<BrowserTab>> browser_tabs(const BrowserConfig& config,
                                                      const BrowserSession& session) {
  std::vector<BrowserTab> tabs;
  if (!config.system) {
    co_return tabs;
  }
  std::string method = "Target.getTargets";
  auto targets =
      co_await config.system->browser_command(session.port, std::move(method), Json::object());
  const Json* infos = targets ? json_map_get(*targets, "targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) {
    co_return tabs;
  }
  for (const Json& info : *infos) {
    if (!info.is_object() || json_map_get_str(info, "type") != std::optional<std::string>("page")) {
      continue;
    }
    BrowserTab tab;
    tab.target = json_map_get_str(info, "targetId").value_or("");
    const Json* url = json_map_get(info, "url");
    tab.url = url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
    tab.title = json_map_get_str(info, "title").value_or("");
    // The browser's own window parts (its address bar's list, say) are pages of its own.
    if (!tab.target.empty() && tab.url.find(".top-chrome/") == std::string::npos) {
      tabs.push_back(std::move(tab));
    }
  }
  co_return tabs;
}

asio::awaitable<PageDocuments> page_documents(const BrowserConfig& config,
                                              const BrowserSession& session) {
  PageDocuments documents;
  if (!config.system) {
    co_return documents;
  }
  const std::vector<BrowserTab> tabs = co_await browser_tabs(config, session);
  for (const BrowserTab& tab : tabs) {
    // The browser's own pages (its new-tab page) are none of a step's.
    if (!is_web_address(tab.url)) {
      continue;
    }
    std::string expression = "performance.timeOrigin";
    std::optional<Json> began =
        co_await page_value(*config.system, session.port, tab.target, std::move(expression));
    documents[tab.target] =
        PageDocument{tab.url, began && began->is_number() ? began->get<double>() : 0.0};
  }
  co_return documents;
}

asio::awaitable<std::optional<EngineOutcome>> moved_on_answer(const BrowserConfig& config,
                                                              const BrowserSession& session,
                                                              const PageDocuments& before,
                                                              std::string_view action) {
  const PageDocuments after = co_await page_documents(config, session);
  for (const auto& [target, was] : before) {
    auto now = after.find(target);
    if (now == after.end() || (now->second.url == was.url && now->second.began == was.began) ||
        now->second.began == 0.0) {
      continue;
    }
    const TabNow where = co_await tab_now(config, session, target, was.url, config.moved_on_glance);
    std::string why;
    if (action == "select") {
      why = "; a list whose choice sends its form does that";
    } else if (action == "fill" || action == "type") {
      why = "; a field whose change sends its form does that";
    } else if (action == "click") {
      why = "; the click may have led there";
    }
    std::string place = where.title.empty() || where.url.ends_with(where.title)
                            ? truncate_chars(where.url, 500)
                            : fmt::format("\"{}\" ({})", truncate_chars(where.title, 200),
                                          truncate_chars(where.url, 500));
    co_return engine_error(fmt::format(
        "The page moved on to {} as the step ran{}. What the step acted on went with the page it "
        "left, so how it ended there can't be read.{}",
        place, why, kMayHaveHappened));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<EngineOutcome>> broken_off_answer(const BrowserConfig& config,
                                                                const BrowserSession& session,
                                                                const PageDocuments& before) {
  const PageDocuments after = co_await page_documents(config, session);
  for (const auto& [target, was] : before) {
    auto now = after.find(target);
    // A page that does not answer tells no time its document began: its address still tells.
    if (now == after.end() || (now->second.url == was.url &&
                               (now->second.began == was.began || now->second.began == 0.0))) {
      continue;
    }
    const std::string no_url;
    const TabNow where =
        co_await tab_now(config, session, target, no_url, std::chrono::milliseconds::zero());
    co_return EngineOutcome{.text =
                                fmt::format(fmt::runtime(kAddressOvertaken), tab_now_words(where))};
  }
  co_return std::nullopt;
}

}  // namespace nrv
