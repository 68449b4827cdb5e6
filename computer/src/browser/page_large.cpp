// The read of a page too large for the helper's snapshot: the browser builds the helper's tree
// of the whole page in one piece, which on a page of tens of thousands of elements takes tens of
// seconds on a busy machine, holding the page's renderer all that time, so no later look at the
// page can cut it short. Such a page is read instead by the program's own connection, from its
// start, only as far as an answer holds.

#include "browser/page_large.hpp"

#include <fmt/format.h>

#include "browser/page_secrets.hpp"
#include "browser/page_step.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kElementCountScript = "document.getElementsByTagName('*').length";

// Walks the page's elements in document order, each with a role written as a line
// "- role \"name\"" (text as "- text: \"...\""), until the lines pass `budget` characters:
// {text, read: elements walked, total: elements on the page, cut, origin}. What fields hold is
// never written, secret or not, nor the text inside a control.
constexpr std::string_view kOwnReadScript = R"JS(
  const total = document.getElementsByTagName('*').length;
  const lines = [];
  let chars = 0, read = 0, cut = false;
  const clean = (t) => (t || '').replace(/\s+/g, ' ').trim().slice(0, 200);
  const inputRoles = {checkbox: 'checkbox', radio: 'radio', button: 'button', submit: 'button',
    reset: 'button', image: 'button', range: 'slider', number: 'spinbutton', search: 'searchbox'};
  const tagRoles = {button: 'button', summary: 'button', textarea: 'textbox', ul: 'list',
    ol: 'list', li: 'listitem', table: 'table', tr: 'row', td: 'cell', th: 'columnheader',
    nav: 'navigation', main: 'main', dialog: 'dialog', iframe: 'iframe', h1: 'heading',
    h2: 'heading', h3: 'heading', h4: 'heading', h5: 'heading', h6: 'heading'};
  const roleOf = (el) => {
    const own = (el.getAttribute('role') || '').trim().split(/\s+/)[0];
    if (own) return own;
    const tag = el.localName;
    if (tag === 'a') return el.hasAttribute('href') ? 'link' : '';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || '').toLowerCase();
      return type === 'hidden' ? '' : inputRoles[type] || 'textbox';
    }
    if (tag === 'select') return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
    if (tag === 'img') return el.getAttribute('alt') ? 'img' : '';
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) {
      return 'textbox';
    }
    return tagRoles[tag] || '';
  };
  // Controls are lines of their own, what they hold is not read; of these a person names the
  // ones of the first set by their text.
  const leaves = new Set(['link', 'button', 'heading', 'tab', 'menuitem', 'option', 'checkbox',
    'radio', 'switch', 'textbox', 'searchbox', 'combobox', 'listbox', 'slider', 'spinbutton',
    'img', 'iframe']);
  const byText = new Set(['link', 'button', 'heading', 'tab', 'menuitem', 'option', 'checkbox',
    'radio', 'switch']);
  const nameOf = (el, role) => {
    const aria = clean(el.getAttribute('aria-label'));
    if (aria) return aria;
    const by = clean((el.getAttribute('aria-labelledby') || '').split(/\s+/)
      .map((id) => id && document.getElementById(id)).filter((n) => n)
      .map((n) => n.textContent).join(' '));
    if (by) return by;
    if (el.labels && el.labels.length) return clean(el.labels[0].textContent);
    if (byText.has(role)) return clean(el.textContent);
    return clean(el.getAttribute('alt') || el.getAttribute('title') ||
      el.getAttribute('placeholder'));
  };
  const skipped = new Set(['script', 'style', 'template', 'noscript', 'head']);
  const add = (depth, line) => {
    if (chars > budget) { cut = true; return false; }
    const text = '  '.repeat(depth) + line;
    lines.push(text);
    chars += text.length + 1;
    return true;
  };
  const walk = (node, depth) => {
    for (let child = node.firstChild; child && !cut; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        const text = clean(child.data);
        if (text) add(depth, '- text: ' + JSON.stringify(text));
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE || skipped.has(child.localName)) continue;
      read++;
      if (child.hidden || child.getAttribute('aria-hidden') === 'true' ||
          (child.checkVisibility && !child.checkVisibility())) continue;
      const role = roleOf(child);
      if (!role) { walk(child, depth); continue; }
      const name = nameOf(child, role);
      if (!add(depth, '- ' + role + (name ? ' ' + JSON.stringify(name) : ''))) return;
      if (!leaves.has(role)) walk(child, depth + 1);
    }
  };
  if (document.body) walk(document.body, 0);
  return {text: lines.join('\n'), read, total, cut, origin: location.origin};
)JS";

}  // namespace

std::string own_read_script(std::size_t budget) {
  return fmt::format("(() => {{\n  const budget = {};{}}})()", budget, kOwnReadScript);
}

asio::awaitable<std::optional<LonePage>> web_page_alone(const BrowserConfig& config,
                                                        const BrowserSession& session) {
  if (!config.system) {
    co_return std::nullopt;
  }
  auto targets =
      co_await config.system->browser_command(session.port, "Target.getTargets", Json::object());
  const Json* infos = targets ? json_map_get(*targets, "targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) {
    co_return std::nullopt;
  }
  // Only a web page is read, so only web pages can be the helper's: Chromium's own new-tab page
  // stays beside the helper's when the helper opened its page before that tab was ready.
  std::vector<std::string> pages;
  for (const Json& info : *infos) {
    if (info.is_object() && json_map_get_str(info, "type") == std::optional<std::string>("page") &&
        is_web_address(json_map_get_str(info, "url").value_or(""))) {
      pages.push_back(json_map_get_str(info, "targetId").value_or(""));
    }
  }
  // With one web page it is the helper's; with more, which one the helper reads is its own to
  // say, and asking it would cost every read a run. Either way the look at the tab that comes
  // before the read proves it.
  // A page under a dialog would hold the count until the dialog is answered: such a page is
  // read the helper's way, which tells of the dialog.
  if (pages.size() != 1 || pages.front().empty() ||
      config.system->shows_dialog(session.port, pages.front())) {
    co_return std::nullopt;
  }
  std::optional<Json> count = co_await page_value(*config.system, session.port, pages.front(),
                                                  std::string(kElementCountScript));
  if (!count || !count->is_number_integer() || count->get<std::int64_t>() < 0) {
    co_return std::nullopt;
  }
  const auto elements = static_cast<std::size_t>(count->get<std::int64_t>());
  co_return LonePage{.target = pages.front(),
                     .elements = elements,
                     .large = elements > config.large_page_elements};
}

asio::awaitable<EngineOutcome> read_large_page(const BrowserConfig& config,
                                               const BrowserSession& session,
                                               const std::string& target) {
  // Past the answer's length, so that a read cut for length is cut where every read is, with
  // the same note.
  constexpr std::size_t kReadPast = 1'000;
  std::optional<Json> read = co_await page_value(*config.system, session.port, target,
                                                 own_read_script(kBrowserAnswerChars + kReadPast));
  const Json* text = read && read->is_object() ? json_map_get(*read, "text") : nullptr;
  if (text == nullptr || !text->is_string()) {
    co_return engine_error(kBrowserNoPageAnswer);
  }
  const auto number = [&](std::string_view key) {
    const Json* value = json_map_get(*read, key);
    return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
  };
  const Json* cut = json_map_get(*read, "cut");
  const bool whole = cut == nullptr || !cut->is_boolean() || !cut->get<bool>();
  log_info(kAgentBrowserLogTarget, "computer-browser-large-page-read elements={} read={} whole={}",
           number("total"), number("read"), whole);
  const std::string note = fmt::format(
      "[This page is very large ({} elements), too large for a full read in time: the program "
      "read {} of its elements itself, {}. Its lines have no @refs: steps on this page "
      "name their target in words (its label or text).]",
      number("total"), number("read"),
      whole ? "all that a person can see" : "from its start, as far as an answer holds");
  // No field's value is written, but the page's texts and names may show a secret field's
  // value all the same (a line that echoes what was typed): the read is given only once the
  // page's secret fields are known, each of their values hidden wherever it shows.
  const std::expected<PageSecrets, SecretsUnknown> found =
      co_await page_secrets(*config.system, session.port, target, SecretsFor::read);
  if (!found) {
    co_return engine_error(kPageSecretsUnknown);
  }
  const std::string shown =
      scrub_secrets(note + "\n" + text->get_ref<const std::string&>(), found->values);
  co_return framed_page_text(
      shown, scrub_secrets(json_map_get_str(*read, "origin").value_or("unknown"), found->values));
}

}  // namespace nrv
