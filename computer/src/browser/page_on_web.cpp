// The steps on pages that are not on the web: refused, unless they leave such a page.

#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/tab_in_front.hpp"
#include "nrv/computer/url.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

bool is_web_address(std::string_view url) {
  const auto parsed = Url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// An empty address does not count as off the web, so a tab whose address is missing or empty is
// never refused on this ground alone.
bool off_the_web(std::string_view tab_url) { return !tab_url.empty() && !is_web_address(tab_url); }

// Expects {"tabs": [...]} and returns the first entry whose "active" is the boolean true. It
// returns null when the list is missing, is not an array or has no such entry. The pointer points
// into `tabs` and lives only as long as it does.
const Json* active_tab_of(const Json& tabs) {
  const Json* list = json_map_get(tabs, "tabs");
  if (list == nullptr || !list->is_array()) {
    return nullptr;
  }
  for (const Json& tab : *list) {
    const Json* flag = tab.is_object() ? json_map_get(tab, "active") : nullptr;
    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      return &tab;
    }
  }
  return nullptr;
}

namespace {

// `tabs_entry` and `shown_entry` are two entries of one batch. When the tab list's entry has no
// result, the error is the no-page answer; the look's entry goes through shown_in_look either way.
std::expected<TabList, std::string> tab_list_of(const Json& tabs_entry, const Json& shown_entry) {
  const Json* tabs = batch_result(tabs_entry);
  if (tabs == nullptr) {
    return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  return TabList{.tabs = *tabs, .shown = shown_in_look(shown_entry)};
}

// The refusal of a step on the helper's tab while another is in front.
asio::awaitable<std::optional<std::string>> refusal_if_behind(const BrowserConfig& config,
                                                              const BrowserSession& session,
                                                              const TabList& list) {
  // With no reading of whether the helper's tab is shown, no refusal is made on this ground.
  if (!list.shown) {
    co_return std::nullopt;
  }
  co_return co_await behind_refusal(config, session, list.tabs, list.shown);
}

// Where going back (-1) or forward (+1) leads in the tab's history: the entry's address, or
// nothing when there is no such entry. An error when the history cannot be read.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> history_step(
    const BrowserConfig& config, const BrowserSession& session, std::string target, int step) {
  // Without a system there is no connection to send the page command on, so the history counts as
  // unread.
  if (!config.system) {
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  // Page.getNavigationHistory answers with the tab's "entries" and the "currentIndex" of the page
  // it shows.
  auto history = co_await config.system->page_command(session.port, std::move(target),
                                                      "Page.getNavigationHistory", Json::object());
  const Json* entries = history ? json_map_get(*history, "entries") : nullptr;
  const Json* current = history ? json_map_get(*history, "currentIndex") : nullptr;
  if (entries == nullptr || !entries->is_array() || current == nullptr ||
      !current->is_number_integer()) {
    // Logs either the command's own error or, when the command answered, that the answer lacked a
    // usable entries array or integer index.
    log_warn(kAgentBrowserLogTarget, "computer-browser-history-unread {}",
             history ? std::string("no history in the answer") : history.error());
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  // For example, with currentIndex 2 and three entries, back gives 1, which is in range; forward
  // gives 3, which is past the end, so there is no entry to go to.
  const std::int64_t at = current->get<std::int64_t>() + step;
  if (at < 0 || at >= static_cast<std::int64_t>(entries->size())) {
    co_return std::optional<std::string>();
  }
  const Json& entry = (*entries)[static_cast<std::size_t>(at)];
  const Json* url = entry.is_object() ? json_map_get(entry, "url") : nullptr;
  // An entry without a string "url" gives the empty string. is_web_address rejects it, so a back
  // or forward step to such an entry is refused.
  co_return std::optional<std::string>(url != nullptr && url->is_string() ? url->get<std::string>()
                                                                          : std::string());
}

// The refusal of a step that reads or acts on the page of the tab the look found in front.
asio::awaitable<std::optional<std::string>> page_refusal(const BrowserConfig& config,
                                                         const BrowserSession& session,
                                                         const TabList& tabs) {
  // The checks run in this order: no tab in front, then a tab off the web, then a page that does
  // not answer, and last a helper tab that is behind another.
  const Json* tab = active_tab_of(tabs.tabs);
  if (tab == nullptr) {
    co_return std::string(kBrowserNoPageAnswer);
  }
  const std::string url = json_map_get_str(*tab, "url").value_or("");
  if (off_the_web(url)) {
    co_return std::string(kTabNotOnTheWeb);
  }
  if (std::optional<std::string> refused = unanswering_tab_refusal(config, session, tabs.tabs)) {
    co_return refused;
  }
  co_return co_await refusal_if_behind(config, session, tabs);
}

}  // namespace

// Two ways to list the tabs. When some page does not answer, the helper is asked only for the
// list, and whether the front tab is shown is read on this process's own connection. Otherwise one
// batch of tab_look_commands gives the list in its first entry and the look in its last.
asio::awaitable<std::expected<TabList, std::string>> tab_list(const BrowserConfig& config,
                                                              const BrowserSession& session,
                                                              CancellationToken cancel) {
  if (config.system && !config.system->all_pages_answer(session.port)) {
    // The helper's look at its tab would wait for a page that does not answer as long as the
    // helper waits for anything: the list alone, and the look on this process's own connection,
    // which gives up on such a page at once.
    std::vector<std::string> words{"tab", "list"};
    auto tabs = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
    if (!tabs) {
      co_return std::unexpected(std::move(tabs.error()));
    }
    TabList list{.tabs = std::move(*tabs), .shown = std::nullopt};
    if (const Json* tab = active_tab_of(list.tabs)) {
      std::string target = json_map_get_str(*tab, "targetId").value_or("");
      // With no active tab, `shown` stays empty, and refusal_if_behind then makes no refusal.
      list.shown = co_await tab_shown(*config.system, session.port, std::move(target));
    }
    co_return list;
  }
  auto entries =
      co_await call_browser_batch(config, session, tab_look_commands(), std::move(cancel));
  if (!entries) {
    co_return std::unexpected(std::move(entries.error()));
  }
  // tab_list_of reads the first batch entry as the tab list and the last as the look.
  co_return tab_list_of(entries->front(), entries->back());
}

// Refuses only when the front tab has a target id, a system exists, and that page neither answers
// nor shows a dialog. The message names the tab by tab_name_of.
std::optional<std::string> unanswering_tab_refusal(const BrowserConfig& config,
                                                   const BrowserSession& session,
                                                   const Json& tabs) {
  const Json* tab = active_tab_of(tabs);
  const std::string target =
      tab != nullptr ? json_map_get_str(*tab, "targetId").value_or("") : std::string();
  // A page under a dialog of its own answers once the dialog is, which is a step on it.
  if (!config.system || target.empty() || config.system->answers(session.port, target) ||
      config.system->shows_dialog(session.port, target)) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kTabNotAnswering), tab_name_of(*tab));
}

// Checked only while some page of the browser does not answer. It refuses a switch to any listed
// tab named `tab` whose page neither answers nor shows a dialog. A list that cannot be read gives
// no refusal, leaving the switch itself to meet the problem.
asio::awaitable<std::optional<std::string>> unanswering_switch_refusal(
    const BrowserConfig& config, const BrowserSession& session, const std::string& tab,
    CancellationToken cancel) {
  if (!config.system || config.system->all_pages_answer(session.port)) {
    co_return std::nullopt;
  }
  std::vector<std::string> words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
  const Json* list = tabs ? json_map_get(*tabs, "tabs") : nullptr;
  if (list == nullptr || !list->is_array()) {
    co_return std::nullopt;
  }
  for (const Json& entry : *list) {
    if (!entry.is_object() || tab_name_of(entry) != tab) {
      continue;
    }
    const std::string target = json_map_get_str(entry, "targetId").value_or("");
    if (!target.empty() && !config.system->answers(session.port, target) &&
        !config.system->shows_dialog(session.port, target)) {
      // kSwitchNotAnswering takes the tab's name twice.
      co_return fmt::format(fmt::runtime(kSwitchNotAnswering), tab, tab);
    }
  }
  co_return std::nullopt;
}

// The same check on the tab in front, made only while some page does not answer, with the tab list
// read fresh from the helper.
asio::awaitable<std::optional<std::string>> unanswering_front_refusal(const BrowserConfig& config,
                                                                      const BrowserSession& session,
                                                                      CancellationToken cancel) {
  if (!config.system || config.system->all_pages_answer(session.port)) {
    co_return std::nullopt;
  }
  std::vector<std::string> words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
  if (!tabs) {
    // The step itself meets what kept the list from being read, and says so.
    co_return std::nullopt;
  }
  co_return unanswering_tab_refusal(config, session, *tabs);
}

// Steps that touch no page are let through: reading the tab list, and opening or closing a tab. A
// switch is checked only for a page that does not answer. Every other step first lists the tabs; a
// list that cannot be read refuses the step with its error.
asio::awaitable<std::optional<std::string>> off_web_refusal(const BrowserConfig& config,
                                                            const BrowserSession& session,
                                                            const BrowserPageRequest& request,
                                                            CancellationToken cancel) {
  const std::string op = trimmed_entry(request.op).value_or("");
  const std::string action = trimmed_entry(request.action).value_or("");
  // The view is compared after trimming, so " tabs " also counts as the tab list.
  if (op == "read" && trimmed_entry(request.view) == std::optional<std::string>("tabs")) {
    co_return std::nullopt;
  }
  if (op == "act" && action == "tab_switch") {
    co_return co_await unanswering_switch_refusal(config, session,
                                                  trimmed_entry(request.tab).value_or(""), cancel);
  }
  if (op == "act" && (action == "tab_new" || action == "tab_close")) {
    co_return std::nullopt;
  }
  auto tabs = co_await tab_list(config, session, std::move(cancel));
  if (!tabs) {
    co_return std::move(tabs.error());
  }
  const Json* tab = active_tab_of(tabs->tabs);
  if (op == "act" && action == "navigate") {
    // Whatever the tab shows, a navigation leaves it; the tab must be the one in front.
    if (tab == nullptr) {
      co_return std::nullopt;
    }
    co_return co_await refusal_if_behind(config, session, *tabs);
  }
  if (tab == nullptr) {
    // Back, forward and steps on the page itself all need a tab in front.
    co_return std::string(kBrowserNoPageAnswer);
  }
  if (op == "act" && (action == "back" || action == "forward")) {
    std::string target = json_map_get_str(*tab, "targetId").value_or("");
    // -1 for "back" and +1 for "forward", the offsets history_step adds to the current index.
    const int step = action == "back" ? -1 : 1;
    auto leads = co_await history_step(config, session, std::move(target), step);
    if (!leads) {
      co_return std::move(leads.error());
    }
    // With no page to go to the helper answers so itself, and nothing is shown.
    if (*leads && !is_web_address(**leads)) {
      // kHistoryNotOnTheWeb is filled with the action's own word, "back" or "forward".
      co_return fmt::format(fmt::runtime(kHistoryNotOnTheWeb), action);
    }
    co_return co_await refusal_if_behind(config, session, *tabs);
  }
  co_return co_await page_refusal(config, session, *tabs);
}

// Takes the batch entries of a look already made, so no second look is needed.
asio::awaitable<std::optional<std::string>> read_look_refusal(const BrowserConfig& config,
                                                              const BrowserSession& session,
                                                              const Json& tabs_entry,
                                                              const Json& shown_entry) {
  co_return co_await read_look_refusal(config, session, tabs_entry, shown_in_look(shown_entry));
}

// A tab list entry without a result refuses with the no-page answer. Otherwise the front tab goes
// through page_refusal's checks.
asio::awaitable<std::optional<std::string>> read_look_refusal(const BrowserConfig& config,
                                                              const BrowserSession& session,
                                                              const Json& tabs_entry,
                                                              std::optional<bool> shown) {
  const Json* tabs = batch_result(tabs_entry);
  if (tabs == nullptr) {
    co_return std::string(kBrowserNoPageAnswer);
  }
  // Named before the wait: GCC 12 keeps no braced temporary across it.
  const TabList list{.tabs = *tabs, .shown = shown};
  co_return co_await page_refusal(config, session, list);
}

// False when the tabs cannot be listed or none is active. Otherwise true unless the front tab's
// address is known and is not http or https.
asio::awaitable<bool> web_page_in_front(const BrowserConfig& config, const BrowserSession& session,
                                        CancellationToken cancel) {
  auto tabs = co_await tab_list(config, session, std::move(cancel));
  const Json* tab = tabs ? active_tab_of(tabs->tabs) : nullptr;
  if (tab == nullptr) {
    co_return false;
  }
  co_return !off_the_web(json_map_get_str(*tab, "url").value_or(""));
}

}  // namespace nrv
