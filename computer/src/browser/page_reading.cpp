// A read of the page: its tree, with the values of its secret fields left out, between marks
// that say where the page's own text begins and ends.

#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "browser/page_hidden.hpp"
#include "browser/page_large.hpp"
#include "browser/page_read.hpp"
#include "browser/page_secrets.hpp"
#include "browser/page_step.hpp"
#include "browser/page_worlds.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/page_frames.hpp"
#include "nrv/computer/tab_in_front.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// A fresh mark for the lines around the page's own text, which the page cannot guess and so
// cannot end early.
std::string content_nonce() {
  std::random_device source;
  std::string nonce;
  for (int i = 0; i < 4; ++i) {
    nonce += fmt::format("{:08x}", source());
  }
  return nonce;
}

// Beyond this many refs a read leaves hidden controls unmarked: each costs the helper a look.
constexpr std::size_t kHiddenCheckRefs = 500;

// The helper's run of a read, and what the program's own connection found meanwhile on the page
// it expects the helper to read.
struct ReadBesideLooks {
  StepResult result;
  std::optional<std::vector<ControlKey>> hidden;  // its hidden controls
  std::optional<bool> shows;                      // whether it shows
};

asio::awaitable<ReadBesideLooks> read_beside_looks(const BrowserConfig& config,
                                                   const BrowserSession& session, Json commands,
                                                   std::string target, CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto all = co_await (run_helper_batch(config, session, commands, false, cancel) &&
                       hidden_control_keys(*config.system, session.port, target) &&
                       tab_shown(*config.system, session.port, target));
  co_return ReadBesideLooks{.result = std::move(std::get<0>(all)),
                            .hidden = std::move(std::get<1>(all)),
                            .shows = std::get<2>(all)};
}

// The refs of a read whose controls a person cannot see: matched all at once by role and name
// to the hidden controls the program's own connection finds, and only where that cannot tell
// (hidden and shown controls of one role and name) by the helper's boxes of those refs.
// `looked`: the tab's hidden controls as looked for while the helper read, if they were.
asio::awaitable<std::vector<std::string>> hidden_refs_of_read(
    const BrowserConfig& config, const BrowserSession& session, const std::string& tab,
    const std::vector<std::string>& refs, const Json* ref_map,
    const std::optional<std::vector<ControlKey>>* looked, const CancellationToken& cancel) {
  if (refs.empty() || refs.size() > kHiddenCheckRefs) {
    co_return std::vector<std::string>{};
  }
  std::optional<std::vector<ControlKey>> keys;
  if (ref_map != nullptr && looked != nullptr) {
    keys = *looked;
  } else if (ref_map != nullptr) {
    keys = co_await hidden_control_keys(*config.system, session.port, tab);
  }
  std::optional<HiddenMatch> match = keys ? match_hidden_refs(*ref_map, *keys) : std::nullopt;
  if (!match) {
    std::vector<std::string> by_boxes = co_await hidden_refs(config, session, refs, cancel);
    co_return by_boxes;
  }
  std::vector<std::string> hidden = std::move(match->hidden);
  std::vector<std::string> told_by_boxes;
  if (!match->unsure.empty()) {
    told_by_boxes = co_await hidden_refs(config, session, match->unsure, cancel);
  }
  hidden.insert(hidden.end(), told_by_boxes.begin(), told_by_boxes.end());
  co_return hidden;
}

}  // namespace

EngineOutcome framed_page_text(std::string_view text, std::string_view origin) {
  const std::string nonce = content_nonce();
  const std::string open_mark =
      fmt::format("--- AGENT_BROWSER_PAGE_CONTENT nonce={} origin={} ---\n", nonce, origin);
  const std::string close_mark =
      fmt::format("\n--- END_AGENT_BROWSER_PAGE_CONTENT nonce={} ---", nonce);
  const std::size_t marks = count_chars(open_mark) + count_chars(close_mark);
  const std::string cut =
      cut_page_text(text, kBrowserAnswerChars > marks ? kBrowserAnswerChars - marks : 0);
  return text_outcome(open_mark + cut + close_mark);
}

Json hidden_check_commands(const std::vector<std::string>& refs) {
  Json commands = Json::array();
  for (const std::string& ref : refs) {
    commands.push_back(Json::array({"get", "box", "@" + ref}));
  }
  commands.push_back(Json::array({"eval", "-b", base64_encode(hidden_controls_script())}));
  return commands;
}

std::optional<std::vector<std::string>> hidden_of_entries(const std::vector<std::string>& refs,
                                                          std::span<const Json> entries) {
  if (entries.size() != refs.size() + 1 || !entry_succeeded(entries.back())) {
    return std::nullopt;
  }
  const Json* boxes = entry_result(entries.back(), "result");
  if (boxes == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Json* box = json_map_get(entries[i], "result");
    if (entry_succeeded(entries[i]) && box != nullptr && box_hidden(*box, *boxes)) {
      hidden.push_back(refs[i]);
    }
  }
  return hidden;
}

asio::awaitable<std::vector<std::string>> hidden_refs(const BrowserConfig& config,
                                                      const BrowserSession& session,
                                                      const std::vector<std::string>& refs,
                                                      const CancellationToken& cancel) {
  if (refs.empty() || refs.size() > kHiddenCheckRefs) {
    co_return std::vector<std::string>{};
  }
  const Json commands = hidden_check_commands(refs);
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
  if (!result) {
    co_return std::vector<std::string>{};
  }
  const auto entries = batch_entries(result->stdout_text);
  std::optional<std::vector<std::string>> hidden;
  if (entries) {
    hidden = hidden_of_entries(refs, *entries);
  }
  co_return hidden.value_or(std::vector<std::string>{});
}

asio::awaitable<EngineOutcome> read_page(const BrowserConfig& config, const BrowserSession& session,
                                         const CancellationToken& cancel) {
  // A page too large for the helper's snapshot is read by the program's own connection, once
  // the look at the tab, in a run of its own, lets the read be given and names that page.
  const std::optional<LonePage> lone = co_await web_page_alone(config, session);
  if (lone && lone->large) {
    auto looked = co_await call_browser_batch(config, session, tab_look_commands(), cancel);
    if (!looked) {
      co_return engine_error(looked.error());
    }
    std::optional<std::string> refused =
        co_await read_look_refusal(config, session, (*looked)[0], (*looked)[1]);
    if (refused) {
      co_return engine_error(*refused);
    }
    const Json* tabs = batch_result((*looked)[0]);
    if (tabs != nullptr && active_tab_target(*tabs) == lone->target) {
      co_return co_await read_large_page(config, session, lone->target);
    }
  }
  // The look at the tab comes first, in the same run: the read is given only when the look lets
  // it be, and its tab list names the tab whose secrets are looked for.
  // Where the browser has one web page, whether it shows and its hidden controls are asked on
  // the program's own connection as the helper reads (the page is idle while the helper starts),
  // and kept where the helper's list names that page; the run then holds the list alone.
  const bool asked_apart = lone && !lone->large;
  Json commands = asked_apart ? Json::array({Json::array({"tab", "list"})}) : tab_look_commands();
  const std::size_t look = commands.size();
  commands.push_back(Json::array({"snapshot", "-c"}));
  StepResult result = std::unexpected(std::string());
  std::optional<std::vector<ControlKey>> hidden_beside;
  std::optional<bool> tab_shows;
  if (asked_apart) {
    ReadBesideLooks run =
        co_await read_beside_looks(config, session, commands, lone->target, cancel);
    result = std::move(run.result);
    hidden_beside = std::move(run.hidden);
    tab_shows = run.shows;
  } else {
    result = co_await run_helper_batch(config, session, commands, false, cancel);
  }
  if (!result) {
    co_return engine_error(result.error());
  }
  auto entries = batch_entries(result->stdout_text);
  if (entries && entries->size() != commands.size()) {
    co_return engine_error(kBrowserNoPageAnswer);
  }
  if (entries) {
    const Json* tabs = batch_result((*entries)[0]);
    const std::optional<std::string> front =
        tabs != nullptr ? active_tab_target(*tabs) : std::nullopt;
    if (!asked_apart) {
      tab_shows = shown_in_look((*entries)[1]);
    } else if (front && *front != lone->target) {
      tab_shows = co_await tab_shown(*config.system, session.port, *front);
    }
    std::optional<std::string> refused =
        co_await read_look_refusal(config, session, (*entries)[0], tab_shows);
    if (refused) {
      co_return engine_error(*refused);
    }
  }
  const std::span<const Json> read =
      entries ? std::span<const Json>(*entries).subspan(look) : std::span<const Json>();
  if (read.empty() || !entry_succeeded(read[0])) {
    if (mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text)) {
      std::optional<PageDialog> dialog = co_await open_page_dialog(config, session, cancel);
      if (dialog) {
        co_return text_outcome(dialog_answer_hint(*dialog));
      }
    }
    std::string detail;
    if (!read.empty()) {
      detail = entry_error(read[0]);
    } else {
      detail = failure_tail(trim_unicode(result->stdout_text).empty() ? result->stderr_text
                                                                      : result->stdout_text);
    }
    co_return failure("The browser step failed", detail, /*acting=*/false);
  }
  const Json* tree = entry_result(read[0], "snapshot");
  if (tree == nullptr || !tree->is_string()) {
    co_return engine_error(kBrowserNoPageAnswer);
  }
  const Json* tabs = batch_result((*entries)[0]);
  const std::optional<std::string> tab = tabs != nullptr ? active_tab_target(*tabs) : std::nullopt;
  // The page's scripts reach neither another site's frames nor closed shadow roots; the
  // program's own connection reaches both. The read is given only when it could look.
  // The page's filled fields and what it draws are asked in the same look, in the program's own
  // world, where no getter of the page's sees them asked: in the helper's run each would cost a
  // command of its own, many times longer.
  std::optional<PageSecrets> found;
  if (tab) {
    std::vector<std::string> also{filled_fields_script(), drawn_regions_script()};
    std::expected<PageSecrets, SecretsUnknown> looked_for = co_await page_secrets(
        *config.system, session.port, *tab, SecretsFor::read, std::move(also));
    if (looked_for) {
      found = std::move(*looked_for);
    }
  }
  if (!found) {
    co_return engine_error(kPageSecretsUnknown);
  }
  std::vector<std::optional<Json>>& looked = found->also;
  looked.resize(2);
  // Without the list of filled fields (a page whose scripts cannot run), only the fields whose
  // names make them secret are known: those are still left out.
  std::vector<std::string> secrets;
  if (looked[0]) {
    secrets = secret_field_values(*looked[0]);
  }
  secrets.insert(secrets.end(), found->values.begin(), found->values.end());
  config.system->remember_secrets(session.port, secrets);
  co_await record_read_names(config, session);
  const std::string_view text = trim_unicode(tree->get_ref<const std::string&>());
  const std::vector<std::string> refs = snapshot_refs(text);
  const Json* ref_map = entry_result(read[0], "refs");
  // Named before the wait: GCC 12 keeps no temporary across it.
  const std::optional<std::vector<ControlKey>>* hidden_looked =
      asked_apart && *tab == lone->target ? &hidden_beside : nullptr;
  std::vector<std::string> hidden =
      co_await hidden_refs_of_read(config, session, *tab, refs, ref_map, hidden_looked, cancel);
  for (std::string& inside : refs_inside_frames(text, hidden)) {
    hidden.push_back(std::move(inside));
  }
  std::string shown = mark_hidden(hide_secret_values(text, secrets), hidden);
  // Frames nested deeper than the helper reads with the page are read one by one, each put below
  // its frame's line; where the read stops, it says so rather than leave the frame to look empty.
  if (!unread_nested_frames(text).empty()) {
    const std::function<bool(const NestedFrameRead&)> every;  // none ends the reading early
    const NestedFrames nested = co_await read_nested_frames(config, session, text, every, cancel);
    for (const NestedFrameRead& frame : nested.read) {
      const Json* inner = json_map_get(frame.read, "snapshot");
      if (inner != nullptr && inner->is_string()) {
        shown = with_frame_read(
            shown, frame.entered.back(),
            hide_secret_values(trim_unicode(inner->get_ref<const std::string&>()), secrets));
      }
    }
    for (const auto& [ref, note] : nested.unread) {
      shown = with_frame_read(shown, ref, note);
    }
  }
  // What a page draws on a canvas is no part of its tree: the read says where to look instead,
  // first, so that a cut never takes it.
  const bool empty = snapshot_empty(text);
  if (const std::string note = looked[1] ? drawn_note(*looked[1], empty) : std::string();
      !note.empty()) {
    shown = empty ? note : note + "\n" + shown;
  }
  // A secret's value hidden in its field is hidden as well wherever else the page shows it:
  // inside a longer text, a name, a frame's read or the page's address.
  shown = scrub_secrets(shown, secrets);
  const Json* origin = entry_result(read[0], "origin");
  const std::string address = origin != nullptr && origin->is_string()
                                  ? scrub_secrets(origin->get_ref<const std::string&>(), secrets)
                                  : std::string("unknown");
  co_return framed_page_text(shown, address);
}

}  // namespace nrv
