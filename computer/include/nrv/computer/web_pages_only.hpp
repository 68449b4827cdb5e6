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

// Whether the tab in front now shows a web page; false when the tab list does not say.
boost::asio::awaitable<bool> web_page_in_front(const BrowserConfig& config,
                                               const BrowserSession& session,
                                               CancellationToken cancel);

}  // namespace nrv
