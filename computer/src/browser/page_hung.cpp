// Pages whose scripts never yield. Such a page answers nothing that runs in it (a script, a
// snapshot, even the helper's look at it), so steps must not wait on it: the browser's own
// commands on this process's connection still answer, and the helper's commands on tabs work
// as long as they run nothing in the page. A page found so is remembered, and the steps that
// follow do not wait on it again unless they are about it.

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

class QuietPages {
 public:
  std::set<std::string> get() const {
    std::lock_guard guard(mutex_);
    return ids_;
  }
  void add(const std::string& id) {
    std::lock_guard guard(mutex_);
    ids_.insert(id);
  }
  void forget(const std::string& id) {
    std::lock_guard guard(mutex_);
    ids_.erase(id);
  }
  // Only the pages still open are kept.
  void keep_only(const std::set<std::string>& open) {
    std::lock_guard guard(mutex_);
    std::erase_if(ids_, [&](const std::string& id) { return !open.contains(id); });
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

std::shared_ptr<QuietPages> make_quiet_pages() { return std::make_shared<QuietPages>(); }

void mark_quiet(const BrowserConfig& config, const std::string& target) {
  if (config.quiet_pages) {
    config.quiet_pages->add(target);
  }
}

void forget_quiet(const BrowserConfig& config, const std::string& target) {
  if (config.quiet_pages) {
    config.quiet_pages->forget(target);
  }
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

asio::awaitable<bool> page_answers(const BrowserConfig& config, const BrowserSession& session,
                                   const std::string& target) {
  if (!config.system) {
    co_return true;
  }
  // A dialog holds the page's scripts until it is answered: the page waits on the person, not on
  // a script of its own, and the steps answer the dialog.
  if (config.system->shows_dialog(session.port, target)) {
    co_return true;
  }
  // The browser gives its commands to a page between the steps of a running script, so a look
  // that only reads is answered even while the page spins: this one waits for the page's next
  // task, which a script that never yields never lets come (a message, unlike a timer, is not
  // slowed in a tab out of sight).
  Json params{{"expression",
               "new Promise(done => { const channel = new MessageChannel(); "
               "channel.port1.onmessage = () => done(0); channel.port2.postMessage(0); })"},
              {"awaitPromise", true},
              {"returnByValue", true}};
  std::string method = "Runtime.evaluate";
  auto answer = co_await config.system->page_command_within(
      session.port, target, std::move(method), std::move(params), config.page_answer_wait);
  // A page that answers with an error (one gone meanwhile) is not one that holds the steps.
  co_return answer || answer.error().find("in time") == std::string::npos;
}

std::set<std::string> known_quiet(const BrowserConfig& config) {
  return config.quiet_pages ? config.quiet_pages->get() : std::set<std::string>{};
}

asio::awaitable<std::set<std::string>> quiet_pages_now(const BrowserConfig& config,
                                                       const BrowserSession& session,
                                                       const std::vector<BrowserTab>& tabs) {
  std::set<std::string> open;
  for (const BrowserTab& tab : tabs) {
    open.insert(tab.target);
  }
  if (config.quiet_pages) {
    config.quiet_pages->keep_only(open);
  }
  std::set<std::string> quiet = known_quiet(config);
  for (const BrowserTab& tab : tabs) {
    // A tab whose first document has not come yet runs none of a page's scripts: a look at it
    // waits for that document, however long its server takes.
    if (quiet.contains(tab.target) || tab.url.empty() || tab.url == "about:blank") {
      continue;
    }
    const bool answers = co_await page_answers(config, session, tab.target);
    if (!answers) {
      quiet.insert(tab.target);
      if (config.quiet_pages) {
        config.quiet_pages->add(tab.target);
      }
    }
  }
  co_return quiet;
}

std::string quiet_tab_words(const Json& helper_tabs, const BrowserTab& tab) {
  std::string name;
  if (const Json* list = json_map_get(helper_tabs, "tabs"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (entry.is_object() && json_map_get_str(entry, "targetId") == tab.target) {
        name = json_map_get_str(entry, "tabId").value_or("");
      }
    }
  }
  const std::string address = tab.url.empty() ? std::string("no address yet") : tab.url;
  return name.empty() ? fmt::format("the tab at {}", truncate_chars(address, 500))
                      : fmt::format("tab {} ({})", name, truncate_chars(address, 500));
}

namespace {

std::string target_of_tab(const Json& helper_tabs, std::string_view name) {
  if (const Json* list = json_map_get(helper_tabs, "tabs"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (entry.is_object() &&
          json_map_get_str(entry, "tabId") == std::optional<std::string>(name)) {
        return json_map_get_str(entry, "targetId").value_or("");
      }
    }
  }
  return {};
}

const BrowserTab* tab_of(const std::vector<BrowserTab>& tabs, const std::string& target) {
  auto found = std::ranges::find(tabs, target, &BrowserTab::target);
  return found == tabs.end() ? nullptr : &*found;
}

}  // namespace

std::string not_answering_words(const Json& helper_tabs, const BrowserTab& tab) {
  std::string text =
      fmt::format(fmt::runtime(kPageNotAnswering), quiet_tab_words(helper_tabs, tab));
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

asio::awaitable<QuietLook> look_for_quiet_pages(const BrowserConfig& config,
                                                const BrowserSession& session,
                                                const BrowserPageRequest& request,
                                                const std::vector<std::string>& words,
                                                const CancellationToken& cancel) {
  (void)words;  // the step's own words, for steps that replace what they act on
  QuietLook look;
  look.tabs = co_await browser_tabs(config, session);
  std::set<std::string> quiet = co_await quiet_pages_now(config, session, look.tabs);
  if (quiet.empty()) {
    co_return look;
  }
  // The helper's tab list runs nothing in the pages: it answers while one of them spins.
  std::vector<std::string> list_words{"tab", "list"};
  auto listed = co_await call_browser_helper(config, session, std::move(list_words), cancel);
  if (!listed) {
    co_return look;
  }
  look.helper_tabs = *listed;
  const std::string active = active_tab_target(*listed).value_or("");
  const std::string op = trimmed_entry(request.op).value_or("");
  const std::string action = trimmed_entry(request.action).value_or("");
  const std::optional<std::string> named = trimmed_entry(request.tab);
  // The tab the step is about: the one it names, else the helper's own.
  std::string about = active;
  if (named && (action == "tab_switch" || action == "tab_close")) {
    about = target_of_tab(*listed, *named);
  }
  if (action == "tab_new") {
    about.clear();
  }
  if (!about.empty() && quiet.contains(about)) {
    // Known from an earlier step: looked at again, as it may have come back.
    const bool answers = co_await page_answers(config, session, about);
    if (answers) {
      forget_quiet(config, about);
      quiet.erase(about);
    }
  }
  for (const std::string& id : quiet) {
    if (const BrowserTab* tab = tab_of(look.tabs, id)) {
      look.quiet.push_back(*tab);
    }
  }
  const BrowserTab* about_tab = quiet.contains(about) ? tab_of(look.tabs, about) : nullptr;
  if (about_tab == nullptr) {
    look.front_quiet = quiet.contains(active);
    co_return look;
  }
  look.about_quiet = *about_tab;
  look.front_quiet = about == active;
  const bool listing =
      op == "read" && trimmed_entry(request.view) == std::optional<std::string>("tabs");
  if (listing || action == "tab_switch" || action == "tab_close") {
    co_return look;  // the helper does these without the page
  }
  if (op == "act" &&
      (action == "navigate" || action == "reload" || action == "back" || action == "forward")) {
    // Leaving the page is the way out of it: the step goes to the helper as ever.
    co_return look;
  }
  look.answer = engine_error(not_answering_words(*listed, *about_tab));
  co_return look;
}

asio::awaitable<std::optional<std::string>> front_stopped_answering(
    const BrowserConfig& config, const BrowserSession& session, const CancellationToken& cancel) {
  std::vector<std::string> words{"tab", "list"};
  auto listed = co_await call_browser_helper(config, session, std::move(words), cancel);
  const std::optional<std::string> active =
      listed ? active_tab_target(*listed) : std::optional<std::string>();
  if (!active) {
    co_return std::nullopt;
  }
  const bool answers = co_await page_answers(config, session, *active);
  if (answers) {
    co_return std::nullopt;
  }
  if (config.quiet_pages) {
    config.quiet_pages->add(*active);
  }
  const std::vector<BrowserTab> tabs = co_await browser_tabs(config, session);
  const BrowserTab* tab = tab_of(tabs, *active);
  const BrowserTab unknown{*active, {}, {}};
  co_return fmt::format(
      "The page stopped answering as the step ran: a script of it keeps running and never "
      "yields, so what the step did there can't be seen, and no step can act on {} now. Navigate "
      "elsewhere (the tab is then replaced) or close the tab (tab_close) to end it; the other "
      "tabs work as usual.{}",
      quiet_tab_words(*listed, tab != nullptr ? *tab : unknown), kMayHaveHappened);
}

std::string still_quiet_words(const QuietLook& look, const std::string& closed) {
  std::string text;
  for (const BrowserTab& tab : look.quiet) {
    if (tab.target == closed) {
      continue;
    }
    text += fmt::format(" {} is not answering either (a script of its page never yields).",
                        quiet_tab_words(look.helper_tabs, tab));
  }
  return text;
}

}  // namespace nrv
