#pragma once

// The assistant reads and acts on web pages alone. A tab that shows a file of this computer or
// one of the browser's own pages is the person's, however the tab got there (opened by the
// person, reached by a click or by going back): the steps that read or act on it are refused,
// while those that leave it (a navigation, a new tab, closing or switching tabs, going back or
// forward to a web page) and the tab list stay allowed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/cancellation.hpp"

namespace nrv {

inline constexpr std::string_view kTabNotOnTheWeb =
    "The tab in front doesn't show a web page (it shows a file on this computer or one of the "
    "browser's own pages), so nothing was read or done there. Open a web page (navigate or "
    "tab_new), or switch to a tab that shows one (tab_switch; the tab list names them).";
inline constexpr std::string_view kHistoryNotOnTheWeb =
    "Going {} leads to a page that isn't on the web (a file on this computer or one of the "
    "browser's own pages), so nothing was done. Open a web page instead (navigate or tab_new).";
inline constexpr std::string_view kSwitchedOffTheWeb =
    "Switched to tab {}. It doesn't show a web page (it shows a file on this computer or one of "
    "the browser's own pages), so it can't be read or used; navigate it to a web page, or "
    "switch to another tab.";

// A step on the page of a tab that does not answer (its script does not yield): refused at once,
// since the helper would wait for the page as long as it waits for anything. "{}": the tab.
inline constexpr std::string_view kTabNotAnswering =
    "The page in front (tab {}) is not answering: a script of its own keeps it busy, so nothing "
    "was read or done there. Navigate it elsewhere (navigate) or close it (tab_close), which ends "
    "that page; the other tabs can be used as before (tab_switch; the tab list names them).";

// A switch to such a tab: the helper does not take a tab whose page does not answer.
inline constexpr std::string_view kSwitchNotAnswering =
    "Tab {}'s page is not answering: a script of its own keeps it busy, so it was not switched to "
    "and nothing was done. Close it (tab_close with tab {}), which ends that page, or go on in "
    "another tab.";
// The answer of a step whose page stopped answering as it ran. "{}": the tab.
inline constexpr std::string_view kTabStoppedAnswering =
    "The page in front (tab {}) stopped answering as the step ran: a script of its own keeps it "
    "busy, so how the step ended can't be read. Navigate it elsewhere (navigate) or close it "
    "(tab_close), which ends that page; the other tabs can be used as before (tab_switch; the "
    "tab list names them).";

// Whether the address is a web page's: http or https.
bool is_web_address(std::string_view url);

// Whether a tab at this address (as its tab list entry names it) shows a page that is not on the
// web. A tab whose page has no address yet (a load under way, which the browser may be answering
// with a page of its own such as a certificate warning) shows nothing of the person's.
bool off_the_web(std::string_view tab_url);

// The entry of a tab list (the helper's "tab list" answer) marked active; none when no entry is.
const Json* active_tab_of(const Json& tabs);

// The refusal of a browser_page step (its request) that would read or act on a page that is not
// on the web, from the tab list and, for back and forward, the tab's history as the browser keeps
// it, or on a tab behind the one the person has in front (tab_in_front.hpp); nothing when the
// step may run.
boost::asio::awaitable<std::optional<std::string>> off_web_refusal(
    const BrowserConfig& config, const BrowserSession& session, const BrowserPageRequest& request,
    CancellationToken cancel);

// The refusal that off_web_refusal gives a read of the page, from the two entries of a batch
// that began with the look at the tab (tab_look_commands()); nothing when the read may be given.
boost::asio::awaitable<std::optional<std::string>> read_look_refusal(const BrowserConfig& config,
                                                                     const BrowserSession& session,
                                                                     const Json& tabs_entry,
                                                                     const Json& shown_entry);
// The same, where whether the helper's tab shows was asked apart (nothing when not known).
boost::asio::awaitable<std::optional<std::string>> read_look_refusal(const BrowserConfig& config,
                                                                     const BrowserSession& session,
                                                                     const Json& tabs_entry,
                                                                     std::optional<bool> shown);

// The helper's tab list, and whether the page of the helper's tab shows (nothing when its page
// does not answer, a dialog holding its scripts): one run of the helper, which looks at its tab
// itself, unless some page is known not to answer.
struct TabList {
  Json tabs;
  std::optional<bool> shown;
};
boost::asio::awaitable<std::expected<TabList, std::string>> tab_list(const BrowserConfig& config,
                                                                     const BrowserSession& session,
                                                                     CancellationToken cancel);

// The refusal of a step on the page of the helper's tab (the entry of `tabs` marked active)
// when that page is known not to answer (BrowserSystem::answers); nothing otherwise.
std::optional<std::string> unanswering_tab_refusal(const BrowserConfig& config,
                                                   const BrowserSession& session, const Json& tabs);
// The refusal of a switch to the tab named `tab` when its page is known not to answer.
boost::asio::awaitable<std::optional<std::string>> unanswering_switch_refusal(
    const BrowserConfig& config, const BrowserSession& session, const std::string& tab,
    CancellationToken cancel);
// The same from a tab list of its own, read only while some page does not answer.
boost::asio::awaitable<std::optional<std::string>> unanswering_front_refusal(
    const BrowserConfig& config, const BrowserSession& session, CancellationToken cancel);

// Whether the tab in front now shows a web page; false when the tab list does not say.
boost::asio::awaitable<bool> web_page_in_front(const BrowserConfig& config,
                                               const BrowserSession& session,
                                               CancellationToken cancel);

}  // namespace nrv
