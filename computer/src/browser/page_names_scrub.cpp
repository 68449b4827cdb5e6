// A page can put a secret field's value in its title or address as it loads, before any read of
// the program's has looked at that field: the pages an answer names are looked at when it is given.

#include "browser/page_names_scrub.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "browser/page_secrets.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

struct NamedPage {
  std::string target;
  std::string title;
  std::string url;
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Every occurrence of `name` in `text` replaced by `by`, save where it is only part of a longer
// word: a short title ("Home") is no name of its page inside "Homepage".
void replace_all(std::string& text, std::string_view name, std::string_view by) {
  if (name.empty()) {
    return;
  }
  std::size_t at = text.find(name);
  while (at != std::string::npos) {
    const std::size_t end = at + name.size();
    const bool cut_before = at > 0 && word_char(name.front()) && word_char(text[at - 1]);
    const bool cut_after = end < text.size() && word_char(name.back()) && word_char(text[end]);
    if (cut_before || cut_after) {
      at = text.find(name, at + 1);
      continue;
    }
    text.replace(at, name.size(), by);
    at = text.find(name, at + by.size());
  }
}

// Each "Title" (address) the program's own answers name a page by, left out whole: from a line's
// first quote to the first quote followed by an address in brackets. Scanned by hand: a regular
// expression recurses once a character and overflows the stack on a long line.
std::string without_titled_pages(std::string_view text) {
  constexpr std::string_view kClose = "\" (";
  std::string out;
  std::size_t copied = 0;
  std::size_t open = text.find('"');
  while (open != std::string_view::npos) {
    const std::size_t line_end = std::min(text.find('\n', open), text.size());
    std::size_t matched = std::string_view::npos;
    for (std::size_t close = text.find(kClose, open + 1); close < line_end;
         close = text.find(kClose, close + 1)) {
      const std::size_t inner = close + kClose.size();
      const std::size_t end = text.find(')', inner);
      if (end == std::string_view::npos) {
        break;
      }
      const std::string_view address = text.substr(inner, end - inner);
      if (address.find("://") != std::string_view::npos &&
          address.find_first_of(" \t\n\r\f\v") == std::string_view::npos) {
        matched = end + 1;
        break;
      }
    }
    if (matched == std::string_view::npos) {
      // No close on this line names an address, whichever quote would open it.
      open = text.find('"', line_end);
      continue;
    }
    out += text.substr(copied, open - copied);
    out += kUnansweredPageNamed;
    copied = matched;
    open = text.find('"', matched);
  }
  out += text.substr(copied);
  return out;
}

// The answer with every page's title and address it may hold left out, for when the browser
// cannot say which pages there are: the name part of each tab-list line and of the helper's own
// "✓ <title>" line, and every word that is an address.
std::string without_any_page_named(std::string_view whole) {
  constexpr std::string_view kDone = "✓ ";
  const std::string unnamed = without_titled_pages(whole);
  const std::string_view text = unnamed;
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find('\n', start);
    const bool last = stop == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : stop - start);
    const std::size_t mark = line.find_first_not_of(' ');
    std::string kept;
    if (mark != std::string_view::npos && line.substr(mark).starts_with(kDone)) {
      kept = std::string(line.substr(0, mark + kDone.size())) + std::string(kUnansweredPageNamed);
    } else if (const std::size_t open = line.find('['), close = line.find("] ");
               open != std::string_view::npos && close != std::string_view::npos && open < close &&
               open <= 4) {
      // "→ [t1] Title - address": the tab's name stays, for a step by it.
      kept = std::string(line.substr(0, close + 2)) + std::string(kUnansweredPageNamed);
    } else {
      std::size_t at = 0;
      while (at < line.size()) {
        const std::size_t word_end = std::min(line.find_first_of(" \t", at), line.size());
        const std::string_view word = line.substr(at, word_end - at);
        kept += word.find("://") != std::string_view::npos ? std::string(kUnansweredPageNamed)
                                                           : std::string(word);
        if (word_end < line.size()) {
          kept += line[word_end];
        }
        at = word_end + 1;
      }
    }
    out += kept;
    if (last) {
      break;
    }
    out += '\n';
    start = stop + 1;
  }
  return out;
}

}  // namespace

asio::awaitable<std::string> scrub_named_pages(const BrowserConfig& config,
                                               const BrowserSession& session, std::string text,
                                               bool look) {
  if (!config.system) {
    co_return text;
  }
  if (!look) {
    co_return scrub_secrets(text, config.system->remembered_secrets(session.port));
  }
  auto targets =
      co_await config.system->browser_command(session.port, "Target.getTargets", Json::object());
  const Json* infos = targets ? json_map_get(*targets, "targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) {
    // No page can be looked at, so what any title or address shows is not known.
    co_return scrub_secrets(without_any_page_named(text),
                            config.system->remembered_secrets(session.port));
  }
  std::vector<NamedPage> named;
  // An address names a page whichever way the answer writes it (a tab list, a navigation's
  // answer), and the page's address may have changed since the answer was written: every web
  // page is looked at then.
  const bool any_address = text.find("://") != std::string::npos;
  for (const Json& info : *infos) {
    if (!info.is_object() || json_map_get_str(info, "type") != std::optional<std::string>("page")) {
      continue;
    }
    NamedPage page{json_map_get_str(info, "targetId").value_or(""),
                   json_map_get_str(info, "title").value_or(""),
                   json_map_get_str(info, "url").value_or("")};
    // A page under a dialog of its own runs no script until the dialog is answered: it is not
    // looked at, and what earlier looks found stands for it.
    if (page.target.empty() || !is_web_address(page.url) ||
        config.system->shows_dialog(session.port, page.target)) {
      continue;
    }
    if (any_address || (!page.title.empty() && text.find(page.title) != std::string::npos)) {
      named.push_back(std::move(page));
    }
  }
  for (const NamedPage& page : named) {
    const std::expected<PageSecrets, SecretsUnknown> found =
        co_await page_secrets(*config.system, session.port, page.target, SecretsFor::read);
    if (!found) {
      // What the page keeps secret is not known, so neither is what its title or address shows.
      // The helper names a page whose title it cannot get by its address without the scheme.
      replace_all(text, page.url, kUnansweredPageNamed);
      if (const std::size_t scheme = page.url.find("://"); scheme != std::string::npos) {
        replace_all(text, std::string_view(page.url).substr(scheme + 3), kUnansweredPageNamed);
      }
      replace_all(text, page.title, kUnansweredPageNamed);
    }
  }
  // page_secrets remembers what it finds, with what earlier looks found.
  co_return scrub_secrets(text, config.system->remembered_secrets(session.port));
}

}  // namespace nrv
