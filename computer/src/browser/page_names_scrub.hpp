#pragma once

// The pages' titles and addresses that a step's answer names (the tab list, a navigation's or a
// tab's answer), kept clear of the secrets those pages hold now, whether or not any read has looked
// at them yet.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"

namespace nrv {

// The answer with the values of every secret field seen in this browser hidden; with `look`, the
// fields of the pages it names are looked at first: each web page whose title it holds, all of
// them when it holds an address. A page that does not answer that look (in the browser's own time
// for a command) has its title and address taken out of the answer instead; when the browser cannot
// list its pages, every title and address the answer holds is.
boost::asio::awaitable<std::string> scrub_named_pages(const BrowserConfig& config,
                                                      const BrowserSession& session,
                                                      std::string text, bool look);

}  // namespace nrv
