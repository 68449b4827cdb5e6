/*
 * Tells a click's answer what the click caused beyond itself. open_pages lists the browser's pages
 * by target id; it is called before and after a click, and with_opened_pages compares the two
 * lists to name the new tabs. with_refused_link turns a link whose scheme the browser will not
 * open from a web page into an answer saying that nothing opened.
 */
#include "browser/page_clicks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

namespace asio = boost::asio;

asio::awaitable<OpenPages> open_pages(const BrowserConfig& config, const BrowserSession& session) {
  OpenPages pages;
  // Without a system there is no connection, so the empty map it returns reads as "not known".
  if (!config.system) {
    co_return pages;
  }
  auto targets =
      co_await config.system->browser_command(session.port, "Target.getTargets", Json::object());
  // A failed command or a reply without a target list also gives an empty map.
  const Json* infos = targets ? json_map_get(*targets, "targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) {
    co_return pages;
  }
  for (const Json& info : *infos) {
    const Json* type = info.is_object() ? json_map_get(info, "type") : nullptr;
    const Json* id = info.is_object() ? json_map_get(info, "targetId") : nullptr;
    const Json* url = info.is_object() ? json_map_get(info, "url") : nullptr;
    const std::string address =
        url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
    // The browser's own window parts (its address bar's list, say) are pages of its own.
    if (type != nullptr && *type == "page" && id != nullptr && id->is_string() &&
        address.find(".top-chrome/") == std::string::npos) {
      // The address is empty when the browser gave none.
      pages[id->get<std::string>()] = address;
    }
  }
  co_return pages;
}

EngineOutcome with_opened_pages(EngineOutcome outcome, const OpenPages& before,
                                const OpenPages& after) {
  std::vector<std::string> opened;
  for (const auto& [id, url] : after) {
    if (!before.contains(id)) {
      opened.push_back(url);
    }
  }
  // Only a step that may have happened anyway, or one that ran out of time, counts as uncertain; a
  // new tab then shows that the click did happen.
  const bool uncertain = outcome.is_error && (outcome.text.ends_with(kMayHaveHappened) ||
                                              outcome.text == kBrowserStepTooLong);
  // An empty list from before means the pages were not read, so every page after would look new;
  // such answers, and errors that are not uncertain, are returned unchanged.
  if (opened.empty() || before.empty() || (outcome.is_error && !uncertain)) {
    return outcome;
  }
  // An uncertain error is answered as a completed step, followed by one sentence for each new tab.
  std::string text = outcome.is_error ? std::string(kBrowserStepCompleted) : outcome.text;
  for (const std::string& url : opened) {
    // A page opened by a script may not have its address yet.
    text += url.empty() || url == "about:blank"
                ? std::string(" It opened a new tab.")
                : fmt::format(" It opened a new tab at {}.", truncate_chars(url, 500));
  }
  // The answer is no longer an error, and any image or structured part is dropped.
  return EngineOutcome{.text = std::move(text), .image = {}, .structured = {}, .is_error = false};
}

EngineOutcome with_refused_link(EngineOutcome outcome, const LinkFacts& link) {
  // Errors, downloads and links without an address are left as they are.
  if (outcome.is_error || link.download || link.href.empty()) {
    return outcome;
  }
  const auto parsed = Url::parse(link.href);
  if (!parsed) {
    return outcome;
  }
  static constexpr std::array<std::string_view, 6> kRefused{
      "file", "chrome", "chrome-untrusted", "devtools", "view-source", "data"};
  if (std::ranges::find(kRefused, parsed->scheme()) == kRefused.end()) {
    return outcome;
  }
  // The refusal is told as an answer, not as an error.
  return EngineOutcome{
      .text = fmt::format(fmt::runtime(kLinkRefused), truncate_chars(link.href, 200)),
      .image = {},
      .structured = {},
      .is_error = false};
}

}  // namespace nrv
