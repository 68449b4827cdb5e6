// A page can put a secret field's value in its title or address as it loads, before any read of
// the program's has looked at that field: the pages an answer names are looked at when it is given.

#include "browser/page_names_scrub.hpp"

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

// Every occurrence of `name` in `text` replaced by `by`.
void replace_all(std::string& text, std::string_view name, std::string_view by) {
  if (name.empty()) {
    return;
  }
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + by.size())) {
    text.replace(at, name.size(), by);
  }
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
  std::vector<NamedPage> named;
  // An address names a page whichever way the answer writes it (a tab list, a navigation's
  // answer), and the page's address may have changed since the answer was written: every web
  // page is looked at then.
  const bool any_address = text.find("://") != std::string::npos;
  if (infos != nullptr && infos->is_array()) {
    for (const Json& info : *infos) {
      if (!info.is_object() ||
          json_map_get_str(info, "type") != std::optional<std::string>("page")) {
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
