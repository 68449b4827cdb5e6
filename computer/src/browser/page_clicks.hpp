#pragma once

// What a click opened: the pages of the browser before and after it, read on this process's own
// connection to the browser.

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/page_step.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// The browser's pages (tabs and popups): each one's target id and address. Empty when the
// browser does not say.
using OpenPages = std::map<std::string, std::string>;
boost::asio::awaitable<OpenPages> open_pages(const BrowserConfig& config,
                                             const BrowserSession& session);

// The answer to a click, told what it opened: the pages that are open after it and were not
// before. A click whose helper gave up waiting (the page it opened can hold it up) did happen
// when it opened one.
EngineOutcome with_opened_pages(EngineOutcome outcome, const OpenPages& before,
                                const OpenPages& after);

inline constexpr std::string_view kLinkRefused =
    "The click landed on a link to {}, which the browser never opens from a web page (a file on "
    "this computer, one of the browser's own pages or a page written into the address), so "
    "nothing opened.";

// The answer to a click that opened no page, told when the link it landed on leads where the
// browser refuses to go from a web page: the helper answers such a click as done.
EngineOutcome with_refused_link(EngineOutcome outcome, const LinkFacts& link);

}  // namespace nrv
