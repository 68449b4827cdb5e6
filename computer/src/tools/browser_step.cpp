#include "tools/browser_step.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/dialog_question.hpp"
#include "nrv/computer/executor.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/list_options.hpp"
#include "nrv/computer/page_frames.hpp"
#include "nrv/computer/page_keys.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/step_check.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/tab_in_front.hpp"
#include "nrv/computer/target_fingerprint.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/url.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

bool is_guarded_action(std::string_view action) {
  return action == "fill" || action == "type" || action == "select" || action == "click" ||
         action == "press";
}

// The transition the browser gives a history entry that a form's submission made, and the one
// it gives any entry once reloaded: the reload of a form's page keeps the form to send, and the
// browser says no more whether it has one.
constexpr std::string_view kFormSubmitTransition = "form_submit";
constexpr std::string_view kReloadTransition = "reload";

bool is_field_action(std::string_view action) {
  return action == "fill" || action == "type" || action == "select";
}

// Whether the browser's error page is its warning that a site may not be safe (a certificate or
// safe-browsing warning, which offers a way past it) rather than a plain load error.
constexpr std::string_view kBrowserWarningScript =
    "!!(document.getElementById('proceed-link') || (document.getElementById('details-button') "
    "&& !document.getElementById('main-frame-error')))";

// The active tab of a tab list, when one is.
const Json* active_tab(const Json* tabs) {
  return tabs != nullptr ? active_tab_of(*tabs) : nullptr;
}

// The site the active tab of a tab list is at, named by its host; the address itself when it
// has none.
std::string active_site(const Json* tabs) {
  const Json* tab = active_tab(tabs);
  if (tab == nullptr) {
    return std::string();
  }
  const std::string url = json_map_get_str(*tab, "url").value_or(std::string());
  const auto parsed = Url::parse(url);
  if (parsed && !parsed->hostname().empty()) {
    return std::string(parsed->hostname());
  }
  return url;
}

// The target id of the active tab of a tab list; empty when none is active.
std::string active_target(const Json* tabs) {
  const Json* tab = active_tab(tabs);
  return tab != nullptr ? json_map_get_str(*tab, "targetId").value_or(std::string())
                        : std::string();
}

// Either the description ready for the guard, or the text that ends the step.
using Prepared = std::expected<DescribedBrowserStep, std::string>;

// A step of `action` on the page `identity` of the session's browser, with the browser document
// it acts in; what it acts on is the caller's to add.
DescribedBrowserStep described_on(const BrowserSession& session, const Json& identity,
                                  const std::string& action) {
  DescribedBrowserStep described;
  described.browser_id = session.browser_id;
  described.port = session.port;
  described.page_identity = identity;
  StepDescription& description = described.description;
  description.surface = StepSurface::browser;
  description.action = action;
  Json document = Json::array();
  document.push_back(helper_browser_address(session.port, session.browser_id));
  document.push_back(identity);
  description.browser_document = write_json(document);
  return described;
}

// The ids an aria-describedby value names, at most a few.
std::vector<std::string> description_ids(std::string_view value) {
  constexpr std::size_t kMostDescribers = 4;
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < value.size() && ids.size() < kMostDescribers) {
    const std::size_t start = value.find_first_not_of(" \t\n\r\f", at);
    if (start == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(value.find_first_of(" \t\n\r\f", start), value.size());
    ids.emplace_back(value.substr(start, end - start));
    at = end;
  }
  return ids;
}

// A selector of the element with this id, whatever characters the id holds.
std::string id_selector(std::string_view id) {
  std::string selector = "[id=\"";
  for (const char c : id) {
    if (c == '"' || c == '\\') {
      selector.push_back('\\');
    }
    selector.push_back(c);
  }
  selector += "\"]";
  return selector;
}

// What the dialog that holds the target asks, into the description.
void take_dialog(std::optional<DialogAsked> asked, StepDescription& description) {
  if (asked) {
    description.dialog = std::move(asked->question);
    description.dialog_notice = asked->notice;
  }
}

void describe_focus(const std::expected<Json, std::string>& probe, StepDescription& description) {
  if (!probe) {
    return;  // the element stays unidentified
  }
  const Json* result = probe->is_object() ? json_map_get(*probe, "result") : nullptr;
  if (result == nullptr || result->is_null()) {
    description.role = "document";
    description.element_known = true;
    return;
  }
  if (!result->is_object()) {
    return;
  }
  if (const Json* unknown = json_map_get(*result, "unknown");
      unknown != nullptr && unknown->is_boolean() && unknown->get<bool>()) {
    return;
  }
  description.element_known = true;
  description.role = json_map_get_str(*result, "role");
  description.name = json_map_get_str(*result, "name");
  description.field_type = json_map_get_str(*result, "type");
  description.autocomplete = json_map_get_str(*result, "autocomplete");
  const auto hint = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> text = json_map_get_str(*result, key);
    return text && !text->empty() ? text : std::nullopt;
  };
  description.field_label = hint("label");
  description.field_placeholder = hint("placeholder");
  description.field_identifier = hint("nameAttribute");
  description.field_title = hint("title");
  description.described = hint("described");
  description.text = hint("text");
}

// What a press reaches besides the focused control: the form Enter in an input sends, judged as
// a click on the form's default button, and the page's own key handlers where the focus lies on
// no control. A page that cannot be asked is taken as one that listens: the person is asked once
// too often rather than never.
asio::awaitable<void> describe_page_keys(const BrowserConfig& config, const BrowserSession& session,
                                         const std::string& tab, const std::string& key,
                                         StepDescription& description) {
  const bool enter = is_enter_key(key);
  const bool by_control =
      description.element_known && description.role && is_control_role(*description.role);
  const bool listened = !is_move_only_key(key) && !by_control && !description.editable_region;
  if (!enter && !listened && !(by_control && is_enter_or_space(key))) {
    co_return;
  }
  std::optional<PageKeyFacts> facts;
  if (config.system && !tab.empty()) {
    facts = co_await page_key_facts(*config.system, session.port, tab, listened);
  }
  if (listened && (!facts || (facts->focus_on_page && facts->listens != false))) {
    description.page_keys = true;
  }
  if (enter && facts && facts->submits) {
    description.submits = facts->submits->name;
    if (facts->submits->action) {
      description.submits_to =
          document_key(*facts->submits->action).value_or(*facts->submits->action);
    }
  }
  // Enter or Space on a control of a modal dialog, or Enter that sends the form through its
  // button, answers the dialog's question as a click on that control would.
  std::optional<std::string> role = description.role;
  std::optional<std::string> name = description.name;
  if (description.submits && facts && facts->submits && facts->submits->by_button) {
    role = "button";
    name = description.submits;
  } else if (!by_control || !is_enter_or_space(key)) {
    co_return;
  }
  if (config.system && !tab.empty()) {
    std::optional<DialogAsked> asked =
        co_await dialog_question_of_control(*config.system, session.port, tab, role, name);
    take_dialog(std::move(asked), description);
  }
}

// The browser's session, ready for the description of a step: the browser started, its helper
// the one the program expects, the tab in front answering (on the page itself, before any frame
// is entered), and the page names of an earlier read still holding where the step uses them.
asio::awaitable<std::expected<BrowserSession, std::string>> ready_session(
    const std::shared_ptr<const BrowserConfig>& config, BrowserPageRequest& request,
    const CancellationToken& deadline, bool on_the_page) {
  if (auto parsed = parse_browser_page(request); !parsed) {
    co_return std::unexpected(std::move(parsed.error()));
  }
  auto session = co_await ensure_browser(config, deadline);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto version = co_await check_helper_version(*config, *session, deadline);
  if (!version) {
    co_return std::unexpected(std::move(version.error()));
  }
  if (on_the_page) {
    std::optional<std::string> refused =
        co_await unanswering_front_refusal(*config, *session, deadline);
    if (refused) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  // Before any read of this step, which would start a background process anew.
  if (names_from_a_read(request)) {
    const bool hold = co_await read_names_hold(*config, *session);
    if (!hold) {
      co_return std::unexpected(std::string(kPageNamesStale));
    }
  }
  co_return std::move(*session);
}

// Where the answers of the description's run lie once its looks are back among them: the tab
// list and the page's identity at its start (0 and 1), the page's read (2), and what the step
// asks besides, each where the run put it.
struct RunPlaces {
  std::optional<std::size_t> attributes;  // type, autocomplete, aria-describedby, editable
  std::optional<std::size_t> focus;       // the focus probe
  std::optional<std::size_t> options;     // the list's markup
  std::size_t checks_begin = 0;           // the re-check's looks and reads
  std::size_t checks_end = 0;
};

// The answers of the description's run, named by what each answers.
struct RunAnswers {
  const Json& tabs;
  const Json& identity;
  const Json& read;
  const Json* attributes = nullptr;  // the first of four
  const Json* focus = nullptr;
  const Json* options = nullptr;
  std::span<const Json> checks;
  // The ref's box, which the checks of a click read between their looks.
  const Json* box = nullptr;
  const Json& tabs_again;
  const Json& identity_again;
};

RunAnswers run_answers(const std::vector<Json>& entries, const RunPlaces& places) {
  const auto at = [&](const std::optional<std::size_t>& place) {
    return place ? &entries[*place] : nullptr;
  };
  RunAnswers answers{.tabs = entries[0],
                     .identity = entries[1],
                     .read = entries[2],
                     .attributes = at(places.attributes),
                     .focus = at(places.focus),
                     .options = at(places.options),
                     .checks = std::span<const Json>(
                         entries.begin() + static_cast<std::ptrdiff_t>(places.checks_begin),
                         entries.begin() + static_cast<std::ptrdiff_t>(places.checks_end)),
                     .tabs_again = entries[entries.size() - 2],
                     .identity_again = entries.back()};
  // The checks end with the ref's box and the last look.
  if (answers.checks.size() >= 3) {
    answers.box = &answers.checks[answers.checks.size() - 2];
  }
  return answers;
}

// A dialog of the page waits for its answer: only an answer to it can be described, as a step
// on the dialog (`identity`) over the page under it.
asio::awaitable<Prepared> describe_dialog_answer(
    const BrowserConfig& config, const BrowserSession& session, const Json& identity,
    const BrowserPageRequest& request, const std::string& action,
    const std::optional<std::string>& key, const CancellationToken& deadline) {
  const PageDialog dialog = dialog_of_identity(identity);
  if (!dialog_answer_of(request)) {
    co_return std::unexpected(dialog_blocks_step(dialog));
  }
  DescribedBrowserStep described = described_on(session, identity, action);
  StepDescription& description = described.description;
  description.element_known = true;
  description.role = "dialog";
  description.name = dialog.message.empty() ? dialog.kind : dialog.message;
  // The page under the dialog, for the guard's look at where an answer commits.
  std::vector<std::string> tab_words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(tab_words), deadline);
  if (const Json* tab = active_tab(tabs ? &*tabs : nullptr)) {
    if (const std::optional<std::string> url = json_map_get_str(*tab, "url")) {
      description.url = document_key(*url);
    }
  }
  if (key) {
    description.key = *key;
  }
  co_return described;
}

// The description's run of the helper: the commands it is asked, and where their answers lie.
struct DescriptionRun {
  Json commands = Json::array();
  RunPlaces places;
  // Where the checks start among the commands, before the looks folded into the page's identity
  // are put back among their answers.
  std::size_t checks_at = 0;
  // Where the page's identity is asked again, at the run's end.
  std::size_t identity_again_at = 0;
  // The checks' first and last looks at the controls are asked with the page's identity.
  bool looks_folded = false;
  // The last look is taken by the program's own connection once the run is over.
  bool last_look_own = false;
  // The field's reads between the looks that the program's own connection makes rather than the
  // helper: the commands from `own_from` up to `own_to`.
  std::size_t own_from = 0;
  std::size_t own_to = 0;

  std::size_t own_count() const { return own_to - own_from; }
};

// What the step is, as its description's run asks about it.
struct StepShape {
  const std::string& action;
  const std::optional<std::string>& target;
  std::string text;
  bool target_given = false;
  bool by_name = false;
  bool focus_probe = false;
  bool attributes_now = false;
  // The looks of the run may be the program's own connection's: no frame was entered and that
  // connection is there.
  bool own_looks_possible = false;
};

// One run of the helper where it can: the page (or the frame the target lies in, entered first),
// its controls, what the step would act on (the field's attributes, or what has the focus), and
// the page again.
DescriptionRun plan_description_run(const StepShape& step) {
  const std::string& action = step.action;
  DescriptionRun run;
  // The checks a re-check would make, made here so that acting takes one run; a fill's hold the
  // field's attributes. Their first and last looks at the controls are asked with the page's
  // identity, at the batch's start and end.
  const Json checks = step.target_given && !step.by_name
                          ? described_check_commands(action, *step.target, step.text)
                          : Json::array();
  run.looks_folded = !checks.empty();
  Json& commands = run.commands;
  commands = page_identity_commands();
  if (run.looks_folded) {
    commands[1] = identity_and_controls_command(/*first=*/true);
  }
  commands.push_back(Json::array({"snapshot", "-c"}));
  const bool attributes_checked = step.attributes_now && action == "fill" && !checks.empty();
  std::size_t attributes_at = commands.size();
  if (step.attributes_now && !attributes_checked) {
    for (const Json& command : field_attribute_commands(*step.target)) {
      commands.push_back(command);
    }
  }
  if (step.focus_probe) {
    run.places.focus = commands.size();
    commands.push_back(Json::array({"eval", "-b", base64_encode(focused_field_script())}));
  }
  // A list's options, for the one the select chooses.
  if (action == "select" && step.target_given && !step.by_name) {
    run.places.options = commands.size();
    commands.push_back(Json::array({"get", "html", *step.target}));
  }
  run.checks_at = commands.size();
  const std::size_t folded = run.looks_folded ? 1 : 0;
  for (std::size_t i = folded; i + folded < checks.size(); ++i) {
    commands.push_back(checks[i]);
  }
  if (attributes_checked) {
    attributes_at = run.checks_at + kDescribedAttributesAt;
  }
  if (step.attributes_now) {
    run.places.attributes = attributes_at;
  }
  // Where the checks lie once the looks are put back among them.
  run.places.checks_begin = run.checks_at;
  run.places.checks_end = commands.size() + 2 * folded;
  run.identity_again_at = commands.size();
  for (const Json& command : page_identity_commands()) {
    commands.push_back(command);
  }
  // The last look needs none of the helper's refs: the program's own connection takes it from
  // the tab that the run's last tab list names, once the run is over, which spares the run an
  // evaluation (a command of several DevTools messages, dearer than the page's own work). In a
  // frame the run entered, the look stays the helper's.
  run.last_look_own = run.looks_folded && step.own_looks_possible;
  if (run.looks_folded) {
    commands.back() = identity_and_controls_command(/*first=*/false);
  }
  if (run.last_look_own) {
    commands.erase(commands.size() - 1);
  }
  // A fill's reads of its field between the looks need none of the helper's refs either, once
  // the program's own connection knows the field: the one element of the page with the role and
  // name the run's read gives the ref, where the run's box for the ref finds it. They are taken
  // there in one call right before the last look; where that connection cannot tell, the helper
  // makes them in a run after, with the last look.
  run.own_from = commands.size();
  run.own_to = run.own_from;
  if (run.last_look_own && attributes_checked) {
    std::size_t end = run.checks_at;
    while (end < commands.size() && own_element_read(commands[end])) {
      ++end;
    }
    if (end > run.checks_at && end < commands.size() &&
        commands[end] == Json::array({"get", "box", *step.target})) {
      run.own_from = run.checks_at;
      run.own_to = end;
    }
  }
  return run;
}

// The commands the helper itself runs: the frames to enter, then the run's but the reads the
// program's own connection makes.
Json helper_commands(const Json& entering, const DescriptionRun& run) {
  Json commands = entering;
  for (std::size_t i = 0; i < run.commands.size(); ++i) {
    if (i < run.own_from || i >= run.own_to) {
      commands.push_back(run.commands[i]);
    }
  }
  return commands;
}

// The field's reads between the looks that the run left to the program's own connection, and
// the run's last look where it came with them.
struct FieldReads {
  std::vector<Json> reads;
  // The last look, taken by the helper in a run after where the own connection could not tell
  // the field.
  std::optional<Json> helper_look;
  // The last look, taken by the own connection in the same turn as the reads.
  std::optional<Json> own_look;
};

// The run's answers as the helper gave them, before the reads it did not make are among them.
struct HelperRunAnswers {
  const Json& read;  // the page's read
  const Json& box;   // the ref's box, where the field's reads the helper did not make would lie
};

// The reads of the field `target` names, made by the program's own connection on the element of
// the page with the ref's role and name; by the helper in a run after where that connection
// cannot tell the element.
asio::awaitable<FieldReads> read_field_own(const BrowserConfig& config,
                                           const BrowserSession& session, const DescriptionRun& run,
                                           HelperRunAnswers given, const std::string& target,
                                           const std::string& tab_id,
                                           const CancellationToken& deadline) {
  FieldReads field;
  const Json asked(run.commands.begin() + static_cast<std::ptrdiff_t>(run.own_from),
                   run.commands.begin() + static_cast<std::ptrdiff_t>(run.own_to));
  const Json* read = batch_result(given.read);
  const Json* refs = read != nullptr ? json_map_get(*read, "refs") : nullptr;
  const Json* entry = refs != nullptr && refs->is_object()
                          ? json_map_get(*refs, std::string_view(target).substr(1))
                          : nullptr;
  // Only a field of the page itself: one inside a frame lies in another document, where the
  // page's own element of that role and name is another.
  const Json* read_text = read != nullptr ? json_map_get(*read, "snapshot") : nullptr;
  std::optional<std::vector<FramePlace>> frames;
  if (read_text != nullptr && read_text->is_string()) {
    frames =
        frame_path(read_text->get_ref<const std::string&>(), std::string_view(target).substr(1));
  }
  std::string role;
  std::optional<std::string> name;
  if (entry != nullptr && entry->is_object() && frames && frames->empty()) {
    role = json_map_get_str(*entry, "role").value_or(std::string());
    name = json_map_get_str(*entry, "name");
  }
  const Json* box_answer = batch_result(given.box);
  Json box = box_answer != nullptr ? *box_answer : Json();
  std::optional<OwnElementReads> own;
  if (!tab_id.empty() && !role.empty()) {
    // Named before the wait: GCC 12 keeps no temporary across it in a branch.
    std::string then = identity_and_controls_script(/*first=*/false);
    own = co_await own_element_reads(*config.system, session.port, tab_id, std::move(role),
                                     std::move(name), std::move(box), asked, std::move(then));
  }
  if (own) {
    field.reads = std::move(own->entries);
    field.own_look = std::move(own->then);
    co_return field;
  }
  Json again = asked;
  again.push_back(identity_and_controls_command(/*first=*/false));
  auto helper_run = co_await call_browser_batch(config, session, again, deadline);
  if (helper_run && helper_run->size() == again.size()) {
    field.helper_look = std::move(helper_run->back());
    helper_run->pop_back();
    field.reads = std::move(*helper_run);
  } else {
    field.reads.assign(asked.size(), Json{{"success", false}});
  }
  co_return field;
}

// The run's last look at the page, where the field's reads did not bring it: the program's own
// connection takes it where it can, the helper in a run after where it cannot.
asio::awaitable<Json> last_look_of(const BrowserConfig& config, const BrowserSession& session,
                                   std::string tab_id, FieldReads& field,
                                   const CancellationToken& deadline) {
  if (field.helper_look) {
    co_return std::move(*field.helper_look);
  }
  std::vector<std::optional<Json>> look;
  if (field.own_look) {
    look.push_back(std::move(field.own_look));
  } else if (!tab_id.empty()) {
    std::vector<std::string> scripts;
    scripts.push_back(identity_and_controls_script(/*first=*/false));
    look =
        co_await page_values(*config.system, session.port, std::move(tab_id), std::move(scripts));
  }
  look.resize(1);
  if (look[0]) {
    co_return evaluated_entry(look[0]);
  }
  Json last_look = evaluated_entry(look[0]);
  Json again = Json::array();
  again.push_back(identity_and_controls_command(/*first=*/false));
  auto asked = co_await call_browser_batch(config, session, std::move(again), deadline);
  if (asked && asked->size() == 1) {
    last_look = std::move(asked->front());
  }
  co_return last_look;
}

// Puts the field's reads and the last look that the run left to the program's own connection
// where the helper's answers to them would lie.
asio::awaitable<void> take_own_reads(const BrowserConfig& config, const BrowserSession& session,
                                     const DescriptionRun& run, const std::string& target,
                                     std::vector<Json>& batch, const CancellationToken& deadline) {
  // The run ends with the tab list of the page's identity asked again.
  const Json* tab = active_tab(batch_result(batch.back()));
  std::string tab_id =
      tab != nullptr ? json_map_get_str(*tab, "targetId").value_or(std::string()) : std::string();
  FieldReads field;
  if (run.own_count() > 0) {
    const HelperRunAnswers given{.read = batch[2], .box = batch[run.own_from]};
    field = co_await read_field_own(config, session, run, given, target, tab_id, deadline);
  }
  Json last_look = co_await last_look_of(config, session, tab_id, field, deadline);
  batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(run.own_from),
               std::make_move_iterator(field.reads.begin()),
               std::make_move_iterator(field.reads.end()));
  batch.push_back(std::move(last_look));
}

// Parts the looks folded into the page's identity from it and puts them where the checks ask
// them: the first before the checks, the last after them.
void put_looks_back(std::vector<Json>& batch, const DescriptionRun& run) {
  Json last = take_controls_entry(batch[run.identity_again_at + 1], /*first=*/false);
  Json first = take_controls_entry(batch[1], /*first=*/true);
  batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(run.identity_again_at), std::move(last));
  batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(run.checks_at), std::move(first));
}

// The description's run: its answers in the order of its commands, with the looks and the reads
// the program's own connection made among them.
asio::awaitable<std::expected<std::vector<Json>, std::string>> run_description(
    const BrowserConfig& config, const BrowserSession& session, const DescriptionRun& run,
    const std::vector<std::string>& entered, const std::optional<std::string>& target, bool by_name,
    CancellationToken deadline) {
  const Json entering = entered.empty() ? Json::array() : frame_entry_commands(entered);
  // A search by name reads every control of the page: on a very large page that may take longer
  // than a step has, so it gets a time of its own and answers plainly when it runs out.
  CancellationToken search = deadline.child_token();
  asio::steady_timer search_time(co_await asio::this_coro::executor);
  if (by_name) {
    search_time.expires_after(config.name_search_limit);
    search_time.async_wait([search](const boost::system::error_code& error) {
      if (!error) {
        search.cancel();
      }
    });
  }
  const Json asked = helper_commands(entering, run);
  auto batch = co_await call_browser_batch(config, session, asked, search);
  search_time.cancel();
  if (batch) {
    const auto past =
        batch->begin() + static_cast<std::ptrdiff_t>(std::min(entering.size(), batch->size()));
    // A frame to enter that the page no longer has: the page changed since it was read.
    if (!entered.empty() && !std::all_of(batch->begin(), past, [](const Json& entry) {
          return batch_result(entry) != nullptr;
        })) {
      co_return std::unexpected(std::string(kChangedSinceApproved));
    }
    batch->erase(batch->begin(), past);
    if (batch->size() != run.commands.size() - run.own_count()) {
      co_return std::unexpected(std::string(kBrowserNoPageAnswer));
    }
    if (run.last_look_own) {
      const std::string own_target = target.value_or(std::string());
      co_await take_own_reads(config, session, run, own_target, *batch, deadline);
    }
    if (run.looks_folded) {
      put_looks_back(*batch, run);
    }
  }
  const bool search_ran_out = search.is_cancelled() && !deadline.is_cancelled();
  if (!batch) {
    if (by_name && (search_ran_out || batch.error() == kBrowserStepTooLong)) {
      co_return std::unexpected(page_too_large_to_search(*target));
    }
    co_return std::unexpected(std::move(batch.error()));
  }
  co_return std::move(*batch);
}

// The answers to a field's attribute commands, in their order.
struct FieldAttributeAnswers {
  const Json& type;
  const Json& autocomplete;
  const Json& describers;  // aria-describedby
  const Json& editable;
};

FieldAttributeAnswers field_attribute_answers(std::span<const Json> entries, std::size_t first) {
  return {.type = entries[first],
          .autocomplete = entries[first + 1],
          .describers = entries[first + 2],
          .editable = entries[first + 3]};
}

// The attributes of the field; the ids of the elements that describe it go to `described_by`.
// False where its kind cannot be told.
bool take_field_attributes(const FieldAttributeAnswers& answers, StepDescription& description,
                           std::vector<std::string>& described_by) {
  const Json* type_answer = batch_result(answers.type);
  const Json* autocomplete_answer = batch_result(answers.autocomplete);
  if (type_answer == nullptr || autocomplete_answer == nullptr) {
    return false;
  }
  description.field_type = json_map_get_str(*type_answer, "value");
  description.autocomplete = json_map_get_str(*autocomplete_answer, "value");
  if (const Json* region = batch_result(answers.editable); region != nullptr) {
    // A bare contenteditable attribute is the empty text, and editable all the same.
    const Json* value = json_map_get(*region, "value");
    description.editable_region = value != nullptr && value->is_string() &&
                                  ascii_lower(value->get_ref<const std::string&>()) != "false";
  }
  if (const Json* ids = batch_result(answers.describers); ids != nullptr) {
    described_by = description_ids(json_map_get_str(*ids, "value").value_or(""));
  }
  return true;
}

// A key step: what has the focus, where the keys may act on it, and what the page does with the
// keys.
asio::awaitable<void> describe_key_step(const BrowserConfig& config, const BrowserSession& session,
                                        const Json& start, const RunAnswers& answers,
                                        const std::string& key, bool focus_probe,
                                        StepDescription& description) {
  description.key = key;
  if (!focus_probe) {
    description.element_known = true;
  } else {
    std::expected<Json, std::string> probe = std::unexpected(std::string());
    if (const Json* answer = answers.focus != nullptr ? batch_result(*answers.focus) : nullptr;
        answer != nullptr) {
      probe = *answer;
    }
    if (probe && probe->is_object() && probe->contains("result")) {
      // The focus inside a closed shadow root, as the re-check before the step finds it.
      Json asked = (*probe)["result"];
      Json focused = co_await focused_element_named(config, session, start, std::move(asked));
      (*probe)["result"] = std::move(focused);
    }
    describe_focus(probe, description);
  }
  const std::string tab = active_target(batch_result(answers.tabs));
  co_await describe_page_keys(config, session, tab, key, description);
}

// Whether the page's read holds the target: its ref, or a control its name finds (a name that
// several controls share, or a date input's, is the page's own too).
bool target_held(const Json& refs, const Json* page_text, const std::string& target,
                 const std::string& action, bool by_name, bool field) {
  if (!by_name) {
    return refs.contains(target.substr(1));
  }
  const auto named = resolve_element_name(refs, target, field);
  bool here = !named.has_value() ? !named.error().starts_with("No ") : true;
  if (!here && action == "fill" && page_text != nullptr && page_text->is_string()) {
    here = resolve_date_time_field(page_text->get_ref<const std::string&>(), target).has_value();
  }
  return here;
}

asio::awaitable<Prepared> describe_browser_step(std::shared_ptr<const BrowserConfig> config,
                                                BrowserPageRequest& request,
                                                const std::string& action,
                                                CancellationToken deadline,
                                                std::vector<std::string> entered);

// A target the page's read does not hold may lie in a frame nested deeper than it reaches: those
// are read one by one, and the step is described in the frame that holds it. Nothing where no
// frame was found to hold it and the search may go on in the page.
asio::awaitable<std::optional<Prepared>> describe_in_deeper_frame(
    std::shared_ptr<const BrowserConfig> config, const BrowserSession& session,
    BrowserPageRequest& request, const std::string& action, std::string target,
    const std::string& page_text, const Json& refs, const RunAnswers& answers, bool by_name,
    bool field, CancellationToken deadline) {
  const std::function<bool(const NestedFrameRead&)> holds = [&](const NestedFrameRead& frame) {
    const Json* given = json_map_get(frame.read, "refs");
    if (given == nullptr || !given->is_object()) {
      return false;
    }
    return by_name ? resolve_element_name(*given, target, field).has_value()
                   : given->contains(target.substr(1));
  };
  const NestedFrames nested =
      co_await read_nested_frames(*config, session, page_text, holds, deadline);
  if (!nested.read.empty() && holds(nested.read.back())) {
    const NestedFrameRead& holder = nested.read.back();
    std::vector<std::string> frames = holder.entered;
    Prepared inner =
        co_await describe_browser_step(config, request, action, deadline, std::move(frames));
    co_await leave_frames(*config, session);
    if (inner) {
      inner->entered_frames = holder.entered;
      // The frame is named by its own origin, found along the frames entered to it.
      std::vector<FramePlace> places = holder.places;
      const Json* inner_text = json_map_get(holder.read, "snapshot");
      const std::string pinned = request.target.value_or("");
      if (inner_text != nullptr && inner_text->is_string() && pinned.starts_with('@')) {
        for (const FramePlace& place :
             frame_path(inner_text->get_ref<const std::string&>(), pinned.substr(1))
                 .value_or(std::vector<FramePlace>{})) {
          places.push_back(place);
        }
      }
      std::string frame(kUnknownFrame);
      if (config->system) {
        std::string tab = active_target(batch_result(answers.tabs));
        frame =
            co_await frame_origin(*config->system, session.port, std::move(tab), std::move(places));
      }
      inner->description.frame = std::move(frame);
    }
    co_return inner;
  }
  if (!nested.unread.empty()) {
    const std::string said =
        by_name ? resolve_element_name(refs, target, field).error() : std::string();
    if (said.starts_with("No ")) {
      co_return std::unexpected(fmt::format("{} {}", said, kDeepFramesNotSearched));
    }
  }
  co_return std::nullopt;
}

// The control a step's target names on the page: its ref, or the one control its name finds
// (for a date or time input, one of its parts, with the input's own role and name).
struct TargetControl {
  std::string ref;
  std::optional<std::string> role;
  std::optional<std::string> name;
};

std::expected<TargetControl, std::string> target_control(const Json& refs, const Json& snapshot,
                                                         const std::string& target,
                                                         const std::string& action, bool by_name,
                                                         bool field) {
  if (!by_name) {
    if (!refs.contains(target.substr(1))) {
      // Gone with a reload or a change of the page: nothing to ask the person about.
      return std::unexpected(
          fmt::format("The page no longer has {}, so nothing was done. Read the page again "
                      "(computer_page_read) and use the new @refs.",
                      target));
    }
    return TargetControl{.ref = target.substr(1)};
  }
  auto resolved = resolve_element_name(refs, target, field);
  std::optional<DateTimeField> date_time;
  if (!resolved && action == "fill") {
    // A date or time input has no ref of its own; it is filled through one of its parts.
    const Json* text = json_map_get(snapshot, "snapshot");
    if (text != nullptr && text->is_string()) {
      date_time = resolve_date_time_field(text->get_ref<const std::string&>(), target);
    }
  }
  if (date_time && refs.contains(date_time->ref)) {
    return TargetControl{.ref = date_time->ref, .role = date_time->role, .name = date_time->name};
  }
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return TargetControl{.ref = std::move(*resolved)};
}

// A click's control: a control that answers a modal dialog answers its question, and one whose
// role and name may not tell what its click does is judged by what else the page shows of it
// (the element of the helper's box for the ref).
asio::awaitable<void> describe_clicked_control(const BrowserConfig& config,
                                               const BrowserSession& session,
                                               const RunAnswers& answers,
                                               StepDescription& description) {
  std::string tab = active_target(batch_result(answers.tabs));
  std::optional<std::string> role = description.role;
  std::optional<std::string> name = description.name;
  std::optional<DialogAsked> asked =
      co_await dialog_question_of_control(*config.system, session.port, tab, role, name);
  take_dialog(std::move(asked), description);
  if (answers.box != nullptr && may_not_tell(role.value_or(""), name.value_or(""))) {
    const Json* box = batch_result(*answers.box);
    Json given_box = box != nullptr ? *box : Json();
    std::optional<Json> facts = co_await clicked_control_facts(
        *config.system, session.port, std::move(tab), std::move(given_box));
    if (facts) {
      apply_control_facts(*facts, description);
    }
  }
}

// A field found by its name: its attributes and the re-check's checks, and the page again after
// them, in a second run. Answers the page's identity then.
asio::awaitable<std::expected<std::optional<Json>, std::string>> read_named_field(
    const BrowserConfig& config, const BrowserSession& session, const std::string& action,
    const std::string& pinned, const std::string& text, bool checks_wanted,
    DescribedBrowserStep& described, std::vector<std::string>& described_by,
    const CancellationToken& deadline) {
  const Json checks =
      checks_wanted ? described_check_commands(action, pinned, text) : Json::array();
  const bool attributes_checked = action == "fill" && !checks.empty();
  Json commands = attributes_checked ? Json::array() : field_attribute_commands(pinned);
  const std::size_t checks_at = commands.size();
  for (const Json& command : checks) {
    commands.push_back(command);
  }
  const std::size_t checks_end = commands.size();
  for (const Json& command : page_identity_commands()) {
    commands.push_back(command);
  }
  const std::size_t attributes_at = attributes_checked ? checks_at + kDescribedAttributesAt : 0;
  auto read = co_await call_browser_batch(config, session, commands, deadline);
  if (!read || !take_field_attributes(field_attribute_answers(*read, attributes_at),
                                      described.description, described_by)) {
    co_return std::unexpected(std::string(kFieldKindUnknown));
  }
  if (checks_end > checks_at) {
    described.checks = described_checks_of(
        action, pinned, text,
        std::span<const Json>(read->begin() + static_cast<std::ptrdiff_t>(checks_at),
                              read->begin() + static_cast<std::ptrdiff_t>(checks_end)));
  }
  const Json& tabs_again = (*read)[checks_end];
  const Json& identity_again = (*read)[checks_end + 1];
  co_return page_identity_of(tabs_again, identity_again);
}

// The texts that describe a field, read from the elements `ids` names, with the page's identity
// after them.
struct FieldDescription {
  std::string text;
  std::optional<Json> identity_after;
};

asio::awaitable<std::expected<FieldDescription, std::string>> read_field_description(
    const BrowserConfig& config, const BrowserSession& session, const std::vector<std::string>& ids,
    const CancellationToken& deadline) {
  Json commands = Json::array();
  for (const std::string& id : ids) {
    commands.push_back(Json::array({"get", "text", id_selector(id)}));
  }
  for (const Json& command : page_identity_commands()) {
    commands.push_back(command);
  }
  auto read = co_await call_browser_batch(config, session, commands, deadline);
  if (!read) {
    co_return std::unexpected(std::string(kFieldKindUnknown));
  }
  FieldDescription described;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json* answer = batch_result((*read)[i]);
    const std::optional<std::string> part =
        answer != nullptr ? json_map_get_str(*answer, "text") : std::nullopt;
    if (part && !is_blank(*part)) {
      described.text += described.text.empty() ? "" : " ";
      described.text += trim_unicode(*part);
    }
  }
  const Json& tabs_after = (*read)[ids.size()];
  const Json& identity_after = (*read)[ids.size() + 1];
  described.identity_after = page_identity_of(tabs_after, identity_after);
  co_return described;
}

// Preparation of a guarded step: what it would act on, with the target pinned in `request`.
// `entered`: the frames to enter from the page first, where the target lies in a frame nested
// deeper than the helper's read of the page reaches.
asio::awaitable<Prepared> describe_browser_step(std::shared_ptr<const BrowserConfig> config,
                                                BrowserPageRequest& request,
                                                const std::string& action,
                                                CancellationToken deadline,
                                                std::vector<std::string> entered) {
  auto session = co_await ready_session(config, request, deadline, entered.empty());
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  const std::optional<std::string> target = request.target;
  const bool target_given = target && !is_blank(*target);
  const bool by_name = action != "press" && target_given && !is_element_ref(*target);
  const bool field = is_field_action(action);
  std::optional<std::string> key;
  if (action == "press") {
    const std::optional<std::string>& text = request.text;
    key = text && !text->empty() ? *text : (target_given ? *target : std::string());
  }
  const bool focus_probe = key && (is_enter_or_space(*key) || combo_types_text(*key));
  const StepShape shape{.action = action,
                        .target = target,
                        .text = request.text.value_or(""),
                        .target_given = target_given,
                        .by_name = by_name,
                        .focus_probe = focus_probe,
                        .attributes_now = field && target_given && !by_name,
                        .own_looks_possible = entered.empty() && config->system != nullptr};
  const DescriptionRun run = plan_description_run(shape);
  auto batch = co_await run_description(*config, *session, run, entered, target, by_name, deadline);
  if (!batch) {
    co_return std::unexpected(std::move(batch.error()));
  }
  const RunAnswers answers = run_answers(*batch, run.places);
  // A page that is not on the web is the person's: nothing of it is described or acted on.
  if (const Json* tab = active_tab(batch_result(answers.tabs));
      tab != nullptr && off_the_web(json_map_get_str(*tab, "url").value_or(""))) {
    co_return std::unexpected(std::string(kTabNotOnTheWeb));
  }
  // Nor is a tab behind the one the person has in front: they would approve what they can't see.
  // A dialog that holds the page's scripts holds the browser's answer too: such a page is taken
  // as it was before.
  if (const Json* tabs = batch_result(answers.tabs);
      tabs != nullptr && batch_result(answers.identity) != nullptr) {
    std::optional<std::string> behind = co_await behind_refusal(*config, *session, *tabs);
    if (behind) {
      co_return std::unexpected(std::move(*behind));
    }
  }
  std::optional<Json> start = page_identity_of(answers.tabs, answers.identity);
  if (!start) {
    // A dialog stops the page's scripts; the page read one command at a time says which.
    auto read = co_await read_browser_tabs(*config, *session, deadline);
    if (!read) {
      co_return std::unexpected(std::move(read.error()));
    }
    if (!is_dialog_identity(*read)) {
      co_return std::unexpected(std::string(kChangedSinceApproved));
    }
    start = std::move(*read);
  }
  if (is_dialog_identity(*start)) {
    co_return co_await describe_dialog_answer(*config, *session, *start, request, action, key,
                                              deadline);
  }
  // The browser's own pages are at "chrome-error:" addresses; no site can take one.
  std::optional<std::string> warning;
  if (const Json* at = json_map_get((*start)[1], "url");
      at != nullptr && at->is_string() &&
      at->get_ref<const std::string&>().starts_with("chrome-error:")) {
    std::vector<std::string> words{"eval", "-b", base64_encode(kBrowserWarningScript)};
    auto marked = co_await call_browser_helper(*config, *session, std::move(words), deadline);
    const Json* flag = marked ? json_map_get(*marked, "result") : nullptr;
    // A page that cannot be told is taken for the warning: the person is asked once too often
    // rather than never.
    if (flag == nullptr || !flag->is_boolean() || flag->get<bool>()) {
      warning = active_site(batch_result(answers.tabs));
    }
  }
  const Json* snapshot = batch_result(answers.read);
  if (snapshot == nullptr) {
    const std::string error = batch_error(answers.read);
    if (by_name && (error.find("page_wedged") != std::string::npos ||
                    error.find("timed out") != std::string::npos)) {
      co_return std::unexpected(page_too_large_to_search(*target));
    }
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  std::optional<Json> again = page_identity_of(answers.tabs_again, answers.identity_again);
  Json refs = Json::object();
  if (const Json* given = json_map_get(*snapshot, "refs"); given != nullptr && given->is_object()) {
    refs = *given;
  }

  DescribedBrowserStep described = described_on(*session, *start, action);
  StepDescription& description = described.description;
  description.browser_warning = std::move(warning);
  if (const Json* origin = json_map_get(*snapshot, "origin");
      origin != nullptr && origin->is_string()) {
    description.url = document_key(origin->get_ref<const std::string&>());
  }

  // The ids of the elements that describe the field, from its attributes.
  std::vector<std::string> described_by;
  if (key) {
    co_await describe_key_step(*config, *session, *start, answers, *key, focus_probe, description);
  } else if (target_given) {
    const Json* page_text = json_map_get(*snapshot, "snapshot");
    const bool here = target_held(refs, page_text, *target, action, by_name, field);
    if (!here && entered.empty() && page_text != nullptr && page_text->is_string() &&
        !unread_nested_frames(page_text->get_ref<const std::string&>()).empty()) {
      const std::string& text = page_text->get_ref<const std::string&>();
      std::optional<Prepared> inner =
          co_await describe_in_deeper_frame(config, *session, request, action, *target, text, refs,
                                            answers, by_name, field, deadline);
      if (inner) {
        co_return std::move(*inner);
      }
    }
    auto control = target_control(refs, *snapshot, *target, action, by_name, field);
    if (!control) {
      co_return std::unexpected(std::move(control.error()));
    }
    const std::string ref = std::move(control->ref);
    description.role = std::move(control->role);
    description.name = std::move(control->name);
    const Json& entry = refs[ref];
    description.element_known = true;
    if (!description.role) {
      description.role = json_map_get_str(entry, "role");
      description.name = json_map_get_str(entry, "name");
    }
    // An element inside a frame acts for the frame's site, which may not be the page's.
    std::optional<std::vector<FramePlace>> frames;
    if (page_text != nullptr && page_text->is_string()) {
      frames = frame_path(page_text->get_ref<const std::string&>(), ref);
    }
    if (frames && !frames->empty()) {
      for (const FramePlace& place : *frames) {
        described.frame_refs.push_back(place.ref);
      }
      if (!entered.empty()) {
        // Named by the caller, which knows the frames entered to this one.
      } else if (config->system) {
        std::string tab = active_target(batch_result(answers.tabs));
        description.frame =
            co_await frame_origin(*config->system, session->port, std::move(tab), *frames);
      } else {
        description.frame = std::string(kUnknownFrame);
      }
    }
    const std::string pinned = fmt::format("@{}", ref);
    request.target = pinned;
    const bool on_the_page = entered.empty() && described.frame_refs.empty();
    if (action == "select") {
      // Judged by the option it chooses as well: the option's own text where the list's markup
      // names it, else the text the step chooses by.
      const std::string chosen = request.text.value_or("");
      const Json* markup = answers.options != nullptr ? batch_result(*answers.options) : nullptr;
      const Json* html = markup != nullptr ? json_map_get(*markup, "html") : nullptr;
      std::optional<std::string> label;
      if (html != nullptr && html->is_string()) {
        label = chosen_option_label(html->get_ref<const std::string&>(), chosen);
      }
      description.option = label.value_or(std::string(trim_unicode(chosen)));
    }
    if (action == "click" && on_the_page && config->system) {
      co_await describe_clicked_control(*config, *session, answers, description);
    }
    if (!answers.checks.empty() && on_the_page) {
      described.checks =
          described_checks_of(action, pinned, request.text.value_or(""), answers.checks);
    }
    if (answers.attributes != nullptr) {
      const FieldAttributeAnswers attributes =
          field_attribute_answers(*batch, *run.places.attributes);
      if (!take_field_attributes(attributes, description, described_by)) {
        co_return std::unexpected(std::string(kFieldKindUnknown));
      }
    } else if (field) {
      const std::string text = request.text.value_or("");
      auto named = co_await read_named_field(*config, *session, action, pinned, text, on_the_page,
                                             described, described_by, deadline);
      if (!named) {
        co_return std::unexpected(std::move(named.error()));
      }
      again = std::move(*named);
    }
  }
  if (!described_by.empty()) {
    // The texts that describe the field may name it as secret where its name does not.
    auto read = co_await read_field_description(*config, *session, described_by, deadline);
    if (!read) {
      co_return std::unexpected(std::move(read.error()));
    }
    if (!read->text.empty()) {
      description.element_description = std::move(read->text);
    }
    if (again == *start) {
      again = std::move(read->identity_after);
    }
  }
  if (again != *start) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  co_return described;
}

// The transition of the history entry a tab shows, as the browser names it ("form_submit" for
// the page a form's submission led to); nothing when the browser would not say.
asio::awaitable<std::optional<std::string>> shown_entry_transition(const BrowserConfig& config,
                                                                   std::uint16_t port,
                                                                   std::string target) {
  if (!config.system || target.empty()) {
    co_return std::nullopt;
  }
  std::string method = "Page.getNavigationHistory";
  auto history = co_await config.system->page_command(port, std::move(target), std::move(method),
                                                      Json::object());
  if (!history) {
    co_return std::nullopt;
  }
  const Json* index = json_map_get(*history, "currentIndex");
  const Json* entries = json_map_get(*history, "entries");
  if (index == nullptr || !index->is_number_integer() || entries == nullptr ||
      !entries->is_array()) {
    co_return std::nullopt;
  }
  const std::int64_t at = index->get<std::int64_t>();
  if (at < 0 || static_cast<std::size_t>(at) >= entries->size() ||
      !(*entries)[static_cast<std::size_t>(at)].is_object()) {
    co_return std::nullopt;
  }
  co_return json_map_get_str((*entries)[static_cast<std::size_t>(at)], "transitionType");
}

// A reload sends again whatever request brought the page: for a page a form's submission led
// to, that is the form (an order placed twice). Such a reload, one of a page reloaded before
// (which may be such a page) or one whose page's history the browser would not tell, is
// described for the guard; any other runs as it is (nothing).
asio::awaitable<std::expected<std::optional<DescribedBrowserStep>, std::string>> describe_reload(
    std::shared_ptr<const BrowserConfig> config, CancellationToken deadline) {
  auto session = co_await ensure_browser(config, deadline);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto version = co_await check_helper_version(*config, *session, deadline);
  if (!version) {
    co_return std::unexpected(std::move(version.error()));
  }
  auto batch = co_await call_browser_batch(*config, *session, page_identity_commands(), deadline);
  if (!batch) {
    co_return std::unexpected(std::move(batch.error()));
  }
  const std::vector<Json>& entries = *batch;
  // Nothing is reloaded on a tab behind the one the person has in front (the page answering).
  if (const Json* tabs = batch_result(entries[0]);
      tabs != nullptr && batch_result(entries[1]) != nullptr) {
    std::optional<std::string> behind = co_await behind_refusal(*config, *session, *tabs);
    if (behind) {
      co_return std::unexpected(std::move(*behind));
    }
  }
  const std::string target = active_target(batch_result(entries[0]));
  const std::optional<std::string> transition =
      co_await shown_entry_transition(*config, session->port, target);
  if (transition && *transition != kFormSubmitTransition && *transition != kReloadTransition) {
    co_return std::nullopt;
  }
  const std::optional<Json> start = page_identity_of(entries[0], entries[1]);
  if (!start) {
    // A page whose scripts wait behind a dialog: nothing to reload until it is answered.
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  DescribedBrowserStep described = described_on(*session, *start, "reload");
  StepDescription& description = described.description;
  description.element_known = true;
  if (const Json* tab = active_tab(batch_result(entries[0]))) {
    if (const std::optional<std::string> url = json_map_get_str(*tab, "url")) {
      description.url = document_key(*url);
    }
  }
  co_return described;
}

}  // namespace

asio::awaitable<ToolOutcome> execute_browser_page(ControlState& state,
                                                  const ComputerCommand& command,
                                                  const std::string& command_token,
                                                  CancellationToken deadline,
                                                  CancellationToken stop, StepFlags& flags) {
  const std::shared_ptr<const BrowserConfig> config = state.browser;
  const Json* given = raw_args(command.tool);
  BrowserPageRequest request = read_browser_page_request(given != nullptr ? *given : Json());
  const std::optional<std::string> op = request.op;
  const std::optional<std::string> action = request.action;
  const bool acting = op == "act";

  std::optional<DescribedBrowserStep> described;
  if (acting && action && is_guarded_action(*action)) {
    std::vector<std::string> on_the_page;  // no frame entered first
    Prepared prepared =
        co_await describe_browser_step(config, request, *action, deadline, std::move(on_the_page));
    if (!prepared) {
      co_return stopped_or(stop, ToolFailed{std::move(prepared.error())});
    }
    std::optional<ToolOutcome> decided = guard_step(prepared->description, command);
    if (decided) {
      co_return stopped_or(stop, std::move(*decided));
    }
    described = std::move(*prepared);
  } else if (acting && action == "reload") {
    auto prepared = co_await describe_reload(config, deadline);
    if (!prepared) {
      co_return stopped_or(stop, ToolFailed{std::move(prepared.error())});
    }
    if (*prepared) {
      std::optional<ToolOutcome> decided = guard_step((*prepared)->description, command);
      if (decided) {
        co_return stopped_or(stop, std::move(*decided));
      }
      described = std::move(**prepared);
    }
  }

  if (acting) {
    const bool confirmed =
        co_await confirm_before_acting(state, command, command_token, stop, flags);
    if (!confirmed) {
      co_return stopped_by_person();
    }
    flags.input_started.exchange(true);
  }

  EngineOutcome outcome =
      co_await run_browser_page(config, std::move(request), std::move(described), deadline);
  log_info(kRelayLogTarget, "computer-browser-page ok={}", !outcome.is_error);

  if (stop.is_cancelled()) {
    co_return stopped_by_person();
  }
  if (outcome.is_error && deadline.is_cancelled()) {
    co_return took_too_long();
  }
  if (acting && outcome.is_error && is_uncertain_browser_error(outcome.text)) {
    co_return ToolFailed{std::move(outcome.text)};
  }
  EngineOutcome capped = cap_output_text(std::move(outcome));
  co_return co_await prepare_picture(std::move(capped));
}

bool is_uncertain_browser_error(std::string_view text) {
  return text == kBrowserStepTooLong || text == kTextNotInField || text.ends_with(kMayHaveHappened);
}

}  // namespace nrv
