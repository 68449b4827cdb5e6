#pragma once

// The read of a page too large for the helper's snapshot to answer in a step's time.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_runner.hpp"

namespace nrv {

// A script giving the page's lines, from its start, until they pass `budget` characters:
// {text, read, total, cut, origin}.
std::string own_read_script(std::size_t budget);

// The browser's only web page, and how many elements it has.
struct LonePage {
  std::string target;
  std::size_t elements = 0;
  bool large = false;  // more elements than config.large_page_elements
};

// The browser's only web page, when it has one and its elements could be counted; nothing
// otherwise, or when it shows a dialog.
boost::asio::awaitable<std::optional<LonePage>> web_page_alone(const BrowserConfig& config,
                                                               const BrowserSession& session);

// The page's text as the program's own connection reads it, with a note before it that says how
// much of the page it holds and that its lines have no @refs; cut as every read is.
boost::asio::awaitable<EngineOutcome> read_large_page(const BrowserConfig& config,
                                                      const BrowserSession& session,
                                                      const std::string& target);

}  // namespace nrv
