// The tab truly in front, as the browser shows it, against the helper's own tab.

#include "nrv/computer/tab_in_front.hpp"

#include <sstream>

#include <fmt/format.h>

#include "browser/secret_scrub.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kActiveMark = "→ ";
constexpr std::string_view kPlainMark = "  ";
constexpr std::string_view kShownScript = "document.visibilityState";

std::string target_of(const Json& tab) { return json_map_get_str(tab, "targetId").value_or(""); }

// The entry of the helper's list for that target.
const Json* listed_tab(const Json& tabs, std::string_view target) {
  const Json* list = json_map_get(tabs, "tabs");
  if (list == nullptr || !list->is_array()) {
    return nullptr;
  }
  for (const Json& tab : *list) {
    if (tab.is_object() && target_of(tab) == target) {
      return &tab;
    }
  }
  return nullptr;
}

}  // namespace

asio::awaitable<std::optional<bool>> tab_shown(BrowserSystem& system, std::uint16_t port,
                                               std::string target) {
  // A dialog holds the page's scripts until it is answered.
  if (system.shows_dialog(port, target)) {
    co_return std::nullopt;
  }
  const std::optional<Json> value =
      co_await page_value(system, port, std::move(target), std::string(kShownScript));
  if (!value || !value->is_string()) {
    co_return std::nullopt;
  }
  co_return value->get_ref<const std::string&>() == "visible";
}

Json tab_look_commands() {
  return Json::array(
      {Json::array({"tab", "list"}), Json::array({"eval", "-b", base64_encode(kShownScript)})});
}

std::optional<bool> shown_in_look(const Json& entry) {
  const Json* answer = batch_result(entry);
  const Json* state = answer != nullptr ? json_map_get(*answer, "result") : nullptr;
  if (state == nullptr || !state->is_string()) {
    return std::nullopt;
  }
  return state->get_ref<const std::string&>() == "visible";
}

std::string tab_name_of(const Json& tab) { return json_map_get_str(tab, "tabId").value_or(""); }

asio::awaitable<std::optional<OtherTabInFront>> tab_in_front_instead(
    const BrowserConfig& config, const BrowserSession& session, const Json& tabs,
    std::optional<bool> own_shown) {
  const Json* own = active_tab_of(tabs);
  if (own == nullptr || !config.system) {
    co_return std::nullopt;
  }
  const std::string own_target = target_of(*own);
  if (own_target.empty()) {
    co_return std::nullopt;
  }
  std::optional<bool> shown = own_shown;
  if (!shown) {
    shown = co_await tab_shown(*config.system, session.port, own_target);
  }
  if (!shown || *shown) {
    co_return std::nullopt;
  }
  std::string method = "Target.getTargets";
  Json none = Json::object();
  auto targets =
      co_await config.system->browser_command(session.port, std::move(method), std::move(none));
  const Json* infos = targets ? json_map_get(*targets, "targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) {
    co_return std::nullopt;
  }
  for (const Json& info : *infos) {
    if (!info.is_object() || json_map_get_str(info, "type") != std::optional<std::string>("page")) {
      continue;
    }
    const std::string target = target_of(info);
    if (target.empty() || target == own_target) {
      continue;
    }
    const std::optional<bool> other = co_await tab_shown(*config.system, session.port, target);
    if (!other || !*other) {
      continue;
    }
    OtherTabInFront front;
    const Json* entry = listed_tab(tabs, target);
    const std::string name = entry != nullptr ? tab_name_of(*entry) : std::string();
    if (!name.empty()) {
      front.described = "tab " + name;
      front.listed = name;
    } else {
      const std::string url = json_map_get_str(info, "url").value_or("");
      const bool web = is_web_address(url);
      front.described = web ? fmt::format(fmt::runtime(kUnlistedWebTabInFront), url)
                            : std::string(kUnlistedTabInFront);
      front.line =
          web ? fmt::format(fmt::runtime(kUnlistedWebTabLine), url) : std::string(kUnlistedTabLine);
    }
    co_return front;
  }
  // No page shows at all (the window out of sight): nothing to say which tab is in front.
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> behind_refusal(const BrowserConfig& config,
                                                           const BrowserSession& session,
                                                           const Json& tabs,
                                                           std::optional<bool> own_shown) {
  std::optional<OtherTabInFront> front =
      co_await tab_in_front_instead(config, session, tabs, own_shown);
  if (!front) {
    co_return std::nullopt;
  }
  const std::string own = tab_name_of(*active_tab_of(tabs));
  // An address in the log keeps no secret a page put in it.
  log_info(kAgentBrowserLogTarget, "computer-browser-tab-behind front={}",
           scrub_secrets(front->described, config.system->remembered_secrets(session.port)));
  co_return fmt::format(fmt::runtime(kTabBehind), front->described, own, own);
}

asio::awaitable<std::string> tab_list_in_front(const BrowserConfig& config,
                                               const BrowserSession& session, const Json& tabs,
                                               std::optional<bool> own_shown, std::string listed) {
  std::optional<OtherTabInFront> front =
      co_await tab_in_front_instead(config, session, tabs, own_shown);
  if (!front) {
    co_return listed;
  }
  std::istringstream lines(listed);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kActiveMark)) {
      line = std::string(kPlainMark) + line.substr(kActiveMark.size());
    }
    if (front->listed && line.starts_with(fmt::format("{}[{}]", kPlainMark, *front->listed))) {
      line = std::string(kActiveMark) + line.substr(kPlainMark.size());
    }
    text += line + "\n";
  }
  if (!front->listed) {
    text += std::string(kActiveMark) + front->line + "\n";
  }
  text += fmt::format(fmt::runtime(kTabListBehind), tab_name_of(*active_tab_of(tabs)));
  co_return text;
}

asio::awaitable<void> bring_to_front(const BrowserConfig& config, const BrowserSession& session,
                                     const Json& tabs) {
  const Json* own = active_tab_of(tabs);
  if (own == nullptr || !config.system || target_of(*own).empty()) {
    co_return;
  }
  std::string method = "Target.activateTarget";
  Json params = Json::object();
  params["targetId"] = target_of(*own);
  auto brought =
      co_await config.system->browser_command(session.port, std::move(method), std::move(params));
  if (!brought) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-tab-not-brought-to-front {}",
             brought.error());
  }
}

}  // namespace nrv
