#pragma once

// The tab the person sees in front of the private browser. The helper keeps a tab of its own
// that its steps act on, and does not follow the browser: a tab the person opened (a New Tab
// page, which the helper does not list) or switched to stays in front while the helper's tab,
// behind it, is read and clicked where the person cannot see. The browser itself says which
// pages show.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

inline constexpr std::string_view kTabBehind =
    "The person has {} in front, so tab {}, which these steps are on, is behind it and nothing "
    "was read or done there. Switch to tab {} (tab_switch) to bring it back to the front and go "
    "on there, or leave the person's tab alone; the tab list says which tab is in front.";
// How the refusal and the tab list name a tab in front that the tab list has no name for.
inline constexpr std::string_view kUnlistedTabInFront =
    "a tab of their own (one of the browser's own pages, such as a New Tab page, or a file of "
    "this computer)";
inline constexpr std::string_view kUnlistedWebTabInFront = "a tab of their own at {}";
// The tab list's line for a tab in front that the list has no name for, and its last line when
// the helper's tab is behind another.
inline constexpr std::string_view kUnlistedTabLine =
    "(in front, with no tab name) the person's own tab: one of the browser's own pages, such as "
    "a New Tab page, or a file of this computer";
inline constexpr std::string_view kUnlistedWebTabLine =
    "(in front, with no tab name) the person's own tab at {}";
inline constexpr std::string_view kTabListBehind =
    "The steps are on tab {}, behind the tab marked → that the person has in front; switching "
    "to a tab (tab_switch) brings it to the front.";

// Another tab than the helper's in front.
struct OtherTabInFront {
  // How the person's tab is named in a text: "tab t2", or what it is when the list lacks it.
  std::string described;
  // Its line in the tab list when the list lacks it.
  std::string line;
  // Its name in the helper's list, when it has one.
  std::optional<std::string> listed;
};

// Whether the page of that target shows to the person, as its document says (a tab behind
// another, or in a window out of sight, is hidden), asked on this process's own connection;
// nothing when the page does not answer.
boost::asio::awaitable<std::optional<bool>> tab_shown(BrowserSystem& system, std::uint16_t port,
                                                      std::string target);

// What the browser says of the helper's tab (the entry of `tabs`, the helper's tab list, marked
// active): nothing when it is in front or the browser does not say; otherwise the tab that is.
// `own_shown`: whether the helper's tab shows, when already known.
boost::asio::awaitable<std::optional<OtherTabInFront>> tab_in_front_instead(
    const BrowserConfig& config, const BrowserSession& session, const Json& tabs,
    std::optional<bool> own_shown = std::nullopt);

// The refusal of a step on the helper's tab when another tab is in front; nothing when the step
// may run.
boost::asio::awaitable<std::optional<std::string>> behind_refusal(
    const BrowserConfig& config, const BrowserSession& session, const Json& tabs,
    std::optional<bool> own_shown = std::nullopt);

// The helper's tab list text (`listed`, its lines "→ [t1] …" with the arrow at its own tab)
// with the arrow moved to the tab truly in front, and a line that says so when that is not the
// helper's tab.
boost::asio::awaitable<std::string> tab_list_in_front(const BrowserConfig& config,
                                                      const BrowserSession& session,
                                                      const Json& tabs,
                                                      std::optional<bool> own_shown,
                                                      std::string listed);

// Brings the helper's tab (of `tabs`) to the front, as a switch to it means.
boost::asio::awaitable<void> bring_to_front(const BrowserConfig& config,
                                            const BrowserSession& session, const Json& tabs);

// The look at the helper's tab in one helper run: its tab list, and whether its page shows as the
// page says (a dialog that holds the page's scripts leaves that unanswered).
Json tab_look_commands();
// Whether the page shows, from the look's second entry; nothing when it did not answer.
std::optional<bool> shown_in_look(const Json& entry);

// The helper's name of a tab of its list ("t1"); empty when the entry has none.
std::string tab_name_of(const Json& tab);

}  // namespace nrv
