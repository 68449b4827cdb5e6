// The browser_page step itself: one helper run and its answer, the batches of helper commands,
// the page's identity, and the record of which helper process gave out the page's names.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_clicks.hpp"
#include "browser/page_names_scrub.hpp"
#include "browser/page_step.hpp"
#include "browser/secret_scrub.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/tab_in_front.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/web_pages_only.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string_view kPageIdentityScript =
    "({url: location.href, origin: location.origin, timeOrigin: performance.timeOrigin})";

EngineOutcome text_outcome(std::string text) {
  return EngineOutcome{.text = std::move(text), .image = {}, .structured = {}, .is_error = false};
}

namespace {

std::vector<std::string> eval_words(std::string_view script) {
  return {"eval", "-b", base64_encode(script)};
}

}  // namespace

bool shows_nothing_done(std::string_view detail) {
  // A click on a covered control is refused before any input is sent.
  static constexpr std::array<std::string_view, 10> kNothingDone{
      "Unknown ref: ",     "No element found",
      "No option matched", "Missing arguments",
      "Unknown command: ", "Usage: ",
      " is disabled, so ", "ERR_INVALID_AUTH_CREDENTIALS",
      " is covered by <",  "ERR_NAME_NOT_RESOLVED"};
  for (std::string_view mark : kNothingDone) {
    if (detail.find(mark) != std::string_view::npos) {
      return true;
    }
  }
  const std::size_t tab = detail.find("Tab ");
  return tab != std::string_view::npos && detail.find(" not found", tab) != std::string_view::npos;
}

namespace {

// The "error" of a helper answer given as JSON (an object, or a batch's entries); the answer
// itself when it is no such JSON.
std::string json_error_of(std::string text) {
  const bool whole = text.starts_with('{') || text.starts_with('[');
  if (!whole && (text.find("\"error\":") == std::string::npos ||
                 text.find("\"success\":") == std::string::npos)) {
    return text;
  }
  if (auto parsed = whole ? read_json(text)
                          : std::expected<Json, std::string>(std::unexpected(std::string()))) {
    const Json* error = nullptr;
    if (parsed->is_object()) {
      error = json_map_get(*parsed, "error");
    } else if (parsed->is_array()) {
      for (const Json& entry : *parsed) {
        if (const Json* found = entry.is_object() ? json_map_get(entry, "error") : nullptr;
            found != nullptr && found->is_string()) {
          error = found;
          break;
        }
      }
    }
    return error != nullptr && error->is_string() ? error->get<std::string>() : std::string();
  }
  // A long answer reaches here cut at its start, no longer JSON: its error text still tells.
  const std::size_t key = text.find("\"error\":\"");
  if (key == std::string::npos) {
    return {};
  }
  std::string error;
  for (std::size_t at = key + 9; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\' && at + 1 < text.size()) {
      ++at;
    }
    error.push_back(text[at]);
  }
  return error;
}

}  // namespace

std::string plain_helper_error(std::string_view detail) {
  std::string text = json_error_of(std::string(trim_unicode(detail)));
  text = std::string(trim_unicode(text));
  while (text.starts_with("✗")) {
    text = std::string(trim_unicode(std::string_view(text).substr(std::string_view("✗").size())));
  }
  auto has = [&](std::string_view mark) { return text.find(mark) != std::string::npos; };
  if (has("ERR_INVALID_AUTH_CREDENTIALS")) {
    return "the page asks for a sign-in of the site's own (a user name and password the browser "
           "itself asks for), which the private browser cannot give, so the page was not "
           "opened. The person can open it in their own browser.";
  }
  if (has("ERR_NAME_NOT_RESOLVED")) {
    return "no site answers to that address's name (the name isn't known), so nothing happened. "
           "Check the address.";
  }
  if (has("tab is not responding")) {
    return "the page stopped answering (it may be busy). Read it (computer_page_read) or take a "
           "screenshot to see where it is.";
  }
  if (has("os error 11") || has("Resource temporarily unavailable") ||
      has("no response came back")) {
    return "the browser didn't answer in time, so the step was stopped where it was. Read the page "
           "(computer_page_read) to see what it holds now.";
  }
  if (has("page_wedged") || has("CDP command timed out")) {
    return "the page didn't answer in time (it may be busy). Read it (computer_page_read) or take "
           "a screenshot to see where it is.";
  }
  if ((has("Timeout") || has("Timed out") || has("timed out") || has("timeout")) &&
      (has("load") || has("networkidle") || has("domcontentloaded"))) {
    return "the page didn't finish loading in time, but it may well be up. Read it "
           "(computer_page_read) to see.";
  }
  if (has(" is disabled")) {
    return "that control is disabled, so nothing was done.";
  }
  if (const std::size_t covered = text.find(" is covered by <"); covered != std::string::npos) {
    const std::size_t from = covered + std::string_view(" is covered by ").size();
    const std::size_t to = text.find("> at its click point", from);
    return fmt::format(
        "another element lies over that control ({}), so nothing was clicked. Close or answer "
        "what covers it first (often a cookie banner, a dialog or a sticky header), then click "
        "again.",
        to == std::string::npos ? std::string("on its middle")
                                : truncate_chars(text.substr(from, to + 1 - from), 200));
  }
  if (text.starts_with("Unknown ref: ")) {
    return fmt::format(
        "the page no longer has @{}. Read the page again (computer_page_read) "
        "and use the new @refs.",
        trim_unicode(std::string_view(text).substr(13)));
  }
  if (const std::size_t tab = text.find("Tab "); tab != std::string::npos && has(" not found")) {
    const std::size_t name_end = text.find(' ', tab + 4);
    return fmt::format(
        "there is no tab {}. Read the tab list (computer_page_read with view tabs) "
        "for the open tabs.",
        text.substr(tab + 4,
                    name_end == std::string::npos ? std::string::npos : name_end - tab - 4));
  }
  // Advice in the helper's own command language means nothing to the assistant: cut from the
  // sentence that gives it.
  if (const std::size_t quote = text.find('`'); quote != std::string::npos) {
    std::size_t cut = text.rfind(". ", quote);
    const std::size_t dash = text.rfind(" — ", quote);
    const std::size_t semi = text.rfind("; ", quote);
    for (std::size_t at : {dash, semi}) {
      if (at != std::string::npos && (cut == std::string::npos || at > cut)) {
        cut = at;
      }
    }
    text = cut == std::string::npos ? std::string() : text.substr(0, cut) + ".";
  }
  return text;
}

asio::awaitable<StepResult> run_helper_batch(const BrowserConfig& config,
                                             const BrowserSession& session, const Json& commands,
                                             bool bail, const CancellationToken& cancel) {
  std::vector<std::string> words{"--cdp", helper_browser_address(session.port, session.browser_id),
                                 "batch"};
  if (bail) {
    words.push_back("--bail");
  }
  words.push_back("--json");
  BrowserStepOptions options;
  options.environment = browser_helper_env(session.helper_settings);
  options.working_folder = config.data_dir;
  options.input = write_json(commands);
  options.cancel = cancel;
  StepResult result = co_await check_browser_unchanged(
      *config.system, *config.runner, session.helper_program, std::move(words), std::move(options),
      session.browser_id, session.port);
  co_return result;
}

EngineOutcome failure(std::string_view lead, std::string_view detail, bool acting) {
  const std::string plain = plain_helper_error(detail);
  std::string text = plain.empty() ? fmt::format("{}.", lead) : fmt::format("{}: {}", lead, plain);
  if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) {
    text += '.';
  }
  if (acting && !shows_nothing_done(detail)) {
    text += kMayHaveHappened;
  }
  return engine_error(text);
}

EngineOutcome failed_run(const StepOutput& output, bool acting) {
  const std::string& source =
      trim_unicode(output.stdout_text).empty() ? output.stderr_text : output.stdout_text;
  return failure("The browser step failed", failure_tail(source), acting);
}

std::optional<std::vector<Json>> batch_entries(std::string_view reply) {
  auto parsed = read_json(trim_unicode(reply));
  if (!parsed || !parsed->is_array()) {
    return std::nullopt;
  }
  std::vector<Json> entries;
  for (const Json& entry : *parsed) {
    if (!entry.is_object()) {
      return std::nullopt;
    }
    entries.push_back(entry);
  }
  return entries;
}

bool entry_succeeded(const Json& entry) {
  const Json* success = json_map_get(entry, "success");
  return success != nullptr && success->is_boolean() && success->get<bool>();
}

std::string entry_error(const Json& entry) {
  const Json* error = json_map_get(entry, "error");
  return error != nullptr && error->is_string() ? failure_tail(error->get<std::string>())
                                                : std::string();
}

const Json* entry_result(const Json& entry, std::string_view key) {
  const Json* result = json_map_get(entry, "result");
  return result != nullptr && result->is_object() ? json_map_get(*result, key) : nullptr;
}

namespace {

fs::path names_record(const BrowserConfig& config) { return config.data_dir / "page-names.json"; }

// The record is two numbers; a file at its place that is larger is no record of ours.
constexpr std::size_t kNamesRecordLimit = 4096;

// On the blocking pool: the record and the helper's run files are files any process of the
// user can replace, and the relay's thread never waits on one.
bool record_names_now(const BrowserConfig& config, const BrowserSession& session) {
  const auto daemon = config.runner->running_daemon(session.helper_program,
                                                    browser_helper_env(session.helper_settings));
  if (!daemon) {
    return remove_state_file(names_record(config));
  }
  const Json record{{"pid", daemon->pid}, {"started", daemon->started}};
  if (auto written = write_state_file(names_record(config), write_json(record) + "\n"); !written) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-names-unrecorded {}", written.error());
    return false;
  }
  return true;
}

// A record that is absent, refused or damaged names no helper process at all.
std::optional<HelperDaemon> recorded_names_daemon(const BrowserConfig& config) {
  StateFileRead got = read_state_file(names_record(config), kNamesRecordLimit);
  if (got.state == StateFileState::refused) {
    log_warn(kAgentBrowserLogTarget, "computer-browser-names-record-refused {}", got.reason);
  }
  if (got.state != StateFileState::read) {
    return std::nullopt;
  }
  auto record = read_json(trim_unicode(got.text));
  if (!record || !record->is_object()) {
    return std::nullopt;
  }
  const Json* pid = json_map_get(*record, "pid");
  const Json* started = json_map_get(*record, "started");
  if (pid == nullptr || !pid->is_number_integer() || started == nullptr ||
      !started->is_number_unsigned()) {
    return std::nullopt;
  }
  return HelperDaemon{pid->get<int>(), started->get<std::uint64_t>()};
}

}  // namespace

asio::awaitable<void> record_read_names(const BrowserConfig& config,
                                        const BrowserSession& session) {
  auto work = [&config, &session] { return record_names_now(config, session); };
  co_await run_blocking(std::move(work));
}

bool names_from_a_read(const BrowserPageRequest& request) {
  const std::string action = request.action.value_or("");
  if (request.op.value_or("") != "act") {
    return false;
  }
  if (action == "tab_switch" || action == "tab_close") {
    return !is_blank(request.tab.value_or(""));
  }
  return (action == "click" || action == "fill" || action == "type" || action == "select" ||
          action == "scroll") &&
         is_element_ref(request.target.value_or(""));
}

asio::awaitable<bool> read_names_hold(const BrowserConfig& config, const BrowserSession& session) {
  auto work = [&config, &session] {
    return recorded_names_daemon(config) ==
           config.runner->running_daemon(session.helper_program,
                                         browser_helper_env(session.helper_settings));
  };
  const bool hold = co_await run_blocking(std::move(work));
  co_return hold;
}

asio::awaitable<std::expected<void, std::string>> check_helper_version(
    const BrowserConfig& config, const BrowserSession& session, CancellationToken cancel) {
  if (config.helper_version_checked && config.helper_version_checked->load()) {
    co_return std::expected<void, std::string>{};
  }
  BrowserStepOptions options;
  options.environment = browser_helper_env(session.helper_settings);
  options.working_folder = config.data_dir;
  options.cancel = std::move(cancel);
  std::vector<std::string> words{"--version"};
  StepResult result = co_await config.runner->run_browser_step(
      session.helper_program, std::move(words), std::move(options));
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  const std::string expected = fmt::format("agent-browser {}", kPinnedHelperVersion);
  const std::string found(trim_unicode(result->stdout_text));
  if (!result->success || found != expected) {
    log_error(kAgentBrowserLogTarget, "agent-browser version \"{}\" found, {} expected",
              found.empty() ? std::string("(none)") : found, kPinnedHelperVersion);
    co_return std::unexpected(std::string(kBrowserEngineCouldntRun));
  }
  if (config.helper_version_checked) {
    config.helper_version_checked->store(true);
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// [targetId, {url, origin, timeOrigin}] from the tab list and the page's identity script.
std::optional<Json> identity_from(const Json& tabs, const Json& page) {
  const Json* active = active_tab_of(tabs);
  const Json* result = json_map_get(page, "result");
  const Json* target_id = active != nullptr ? json_map_get(*active, "targetId") : nullptr;
  if (result == nullptr || !result->is_object() || target_id == nullptr ||
      !target_id->is_string() || target_id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const Json* url = json_map_get(*result, "url");
  const Json* time_origin = json_map_get(*result, "timeOrigin");
  if (url == nullptr || !url->is_string() || time_origin == nullptr || !time_origin->is_number()) {
    return std::nullopt;
  }
  Json identity = Json::array();
  identity.push_back(*target_id);
  identity.push_back(*result);
  return identity;
}

}  // namespace

std::optional<std::string> active_tab_target(const Json& tabs) {
  const Json* active = active_tab_of(tabs);
  const Json* id = active != nullptr ? json_map_get(*active, "targetId") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

asio::awaitable<std::expected<Json, std::string>> read_browser_tabs(const BrowserConfig& config,
                                                                    const BrowserSession& session,
                                                                    CancellationToken cancel) {
  std::vector<std::string> list_words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(list_words), cancel);
  if (!tabs) {
    co_return std::unexpected(std::move(tabs.error()));
  }
  if (active_tab_of(*tabs) == nullptr) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  std::vector<std::string> page_words = eval_words(kPageIdentityScript);
  auto page = co_await call_browser_helper(config, session, std::move(page_words), cancel);
  if (!page) {
    // A dialog stops the page's scripts: the step then acts on the dialog, if on anything.
    std::optional<PageDialog> dialog = co_await open_page_dialog(config, session, cancel);
    if (dialog) {
      co_return dialog_identity(*dialog);
    }
    co_return std::unexpected(std::move(page.error()));
  }
  std::optional<Json> identity = identity_from(*tabs, *page);
  if (!identity) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  co_return std::move(*identity);
}

Json page_identity_commands() {
  return Json::array({Json::array({"tab", "list"}),
                      Json::array({"eval", "-b", base64_encode(kPageIdentityScript)})});
}

std::optional<Json> page_identity_of(const Json& tabs_entry, const Json& page_entry) {
  const Json* tabs = batch_result(tabs_entry);
  const Json* page = batch_result(page_entry);
  if (tabs == nullptr || page == nullptr) {
    return std::nullopt;
  }
  return identity_from(*tabs, *page);
}

const Json* batch_result(const Json& entry) {
  const Json* success = json_map_get(entry, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return nullptr;
  }
  const Json* result = json_map_get(entry, "result");
  return result != nullptr && result->is_object() ? result : nullptr;
}

std::string batch_error(const Json& entry) {
  const Json* error = json_map_get(entry, "error");
  return error != nullptr && error->is_string() ? error->get<std::string>() : std::string();
}

namespace {

// The entries of one batch of helper commands, one for each command; `bail`: the helper stops at
// the first that fails.
asio::awaitable<std::expected<std::vector<Json>, std::string>> batch_entries_of(
    const BrowserConfig& config, const BrowserSession& session, const Json& commands, bool bail,
    const CancellationToken& cancel) {
  StepResult result = co_await run_helper_batch(config, session, commands, bail, cancel);
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  auto entries = batch_entries(result->stdout_text);
  if (!entries || entries->size() != commands.size()) {
    co_return std::unexpected(std::string(kBrowserNoPageAnswer));
  }
  co_return std::move(*entries);
}

}  // namespace

asio::awaitable<std::expected<std::vector<Json>, std::string>> call_browser_batch(
    const BrowserConfig& config, const BrowserSession& session, const Json& commands,
    CancellationToken cancel) {
  co_return co_await batch_entries_of(config, session, commands, false, cancel);
}

asio::awaitable<std::expected<std::vector<Json>, std::string>> run_batch(
    const BrowserConfig& config, const BrowserSession& session, const Json& commands,
    const CancellationToken& cancel) {
  auto entries = co_await batch_entries_of(config, session, commands, true, cancel);
  if (!entries) {
    co_return std::unexpected(std::move(entries.error()));
  }
  for (const Json& entry : *entries) {
    if (!entry_succeeded(entry)) {
      const std::string detail = entry_error(entry);
      co_return std::unexpected(detail.empty() ? std::string(kBrowserNoPageAnswer) : detail);
    }
  }
  co_return std::move(*entries);
}

namespace {

// Whether the helper gave up waiting for the page as the step ran. An answer of the program's
// own (how much of a text was typed before the page stopped answering) says more than the
// helper's, and is kept.
bool met_no_answer(std::string_view text) {
  return text.starts_with("The browser ") &&
         (text.find("didn't answer in time") != std::string_view::npos ||
          text.find("stopped answering") != std::string_view::npos ||
          text.find(kBrowserStepTooLong) != std::string_view::npos);
}

// A navigation broken off with no download: the tab stayed, unless another navigation took it on.
asio::awaitable<EngineOutcome> no_page_answer(const BrowserConfig& config,
                                              const BrowserSession& session,
                                              const PageDocuments& before) {
  std::optional<EngineOutcome> moved = co_await broken_off_answer(config, session, before);
  if (moved) {
    co_return std::move(*moved);
  }
  co_return text_outcome(std::string(kAddressGaveNoPage));
}

// A navigation asked for that the page it left replaced twice, by navigations of its own.
constexpr std::string_view kTakenOverTwice =
    "The address didn't stay open: the page the tab was leaving moved on by itself and took the "
    "tab back, on a second try too, so {}.";

// The answer to a navigation that the browser answered as done: when the page it left, moving on
// by itself, replaced the page asked for (its navigation asked for just before, begun just
// after), the navigation is tried once more; replaced again, the answer says where the tab is.
// Never done with the page it left.
asio::awaitable<EngineOutcome> navigation_kept(std::shared_ptr<const BrowserConfig> config,
                                               const BrowserSession& session,
                                               const BrowserPageRequest& request,
                                               const std::optional<BrowserPageStep>& step,
                                               std::uint64_t navigations_before,
                                               EngineOutcome outcome, bool show_value,
                                               CancellationToken cancel, bool& dialog_seen) {
  const NavigationAsked first = config->system->navigation_asked(session.port);
  if (first.number <= navigations_before || !first.replaced) {
    co_return outcome;
  }
  std::optional<BrowserSession> again = session;
  BrowserPageRequest asked = request;
  std::optional<BrowserPageStep> words = step;
  std::optional<CheckedField> no_field;
  std::vector<std::string> no_frames;
  std::optional<std::vector<std::string>> no_hidden;
  EngineOutcome retried =
      co_await act_on_page(config, std::move(again), std::move(asked), std::move(words), true,
                           show_value, std::move(cancel), std::move(no_field), dialog_seen,
                           std::move(no_frames), std::move(no_hidden), true);
  const NavigationAsked second = config->system->navigation_asked(session.port);
  if (retried.is_error || second.number <= first.number || !second.replaced) {
    co_return retried;
  }
  const std::string no_url;
  const TabNow where =
      co_await tab_now(*config, session, second.target, no_url, std::chrono::milliseconds::zero());
  co_return engine_error(fmt::format(fmt::runtime(kTakenOverTwice), tab_now_words(where)));
}

asio::awaitable<EngineOutcome> run_on_session(std::shared_ptr<const BrowserConfig> config,
                                              std::optional<BrowserSession> session,
                                              BrowserPageRequest request,
                                              std::optional<BrowserPageStep> step,
                                              std::optional<DescribedBrowserStep> described,
                                              CancellationToken cancel) {
  if (names_from_a_read(request)) {
    const bool hold = co_await read_names_hold(*config, *session);
    if (!hold) {
      co_return engine_error(kPageNamesStale);
    }
  }
  const bool acting = request.op == "act";
  // A read looks at the tab within its own helper run.
  const bool reading = !acting && step->words == std::vector<std::string>{"snapshot", "-c"};
  // A described step was checked against a web page when it was described, and its page
  // stays the one it was described on.
  if (!described && !reading) {
    std::optional<std::string> refused =
        co_await off_web_refusal(*config, *session, request, cancel);
    if (refused) {
      co_return engine_error(*refused);
    }
  }
  LinkFacts link;
  std::optional<CheckedField> checked;
  std::optional<std::vector<std::string>> hidden;
  // A fill or click whose description made the re-check's checks looks at the page in the run
  // that acts, right before the act; the checks are made one by one only where that look stops.
  const bool checked_described = described && described->checks && request.op == "act";
  if (described && !checked_described) {
    const bool unchanged = co_await still_as_described(*config, *session, request, *step,
                                                       *described, cancel, link, checked, hidden);
    if (!unchanged) {
      co_return engine_error(kChangedSinceApproved);
    }
  }
  if (cancel.is_cancelled()) {
    co_return engine_error(kBrowserStopped);
  }
  if (reading) {
    std::optional<std::string> refused =
        co_await unanswering_front_refusal(*config, *session, cancel);
    if (refused) {
      co_return engine_error(*refused);
    }
    EngineOutcome outcome = co_await read_page(*config, *session, cancel);
    co_return outcome;
  }
  if (acting) {
    if (std::optional<DialogAnswer> answer = dialog_answer_of(request)) {
      std::optional<PageDialog> dialog;
      if (described && is_dialog_identity(described->page_identity)) {
        dialog = dialog_of_identity(described->page_identity);
      } else if (!described || answer->text) {
        dialog = co_await open_page_dialog(*config, *session, cancel);
      }
      if (dialog) {
        EngineOutcome outcome = co_await answer_dialog(*config, *session, *dialog, *answer, cancel);
        co_return outcome;
      }
    }
  } else if (step->screenshot) {
    // A picture of a page under a dialog waits for the dialog forever.
    std::optional<PageDialog> dialog = co_await open_page_dialog(*config, *session, cancel);
    if (dialog) {
      co_return text_outcome(dialog_answer_hint(*dialog));
    }
  }
  bool dialog_seen = false;
  std::optional<BrowserSession> for_step = session;
  // What a field holds is told only when nothing marks it as secret.
  bool show_value = true;
  if (described) {
    ElementRecord record;
    record.role = described->description.role;
    record.name = described->description.name;
    record.autocomplete = described->description.autocomplete;
    record.kind = described->description.field_type;
    record.description = described->description.element_description;
    if (described->description.editable_region) {
      record.role = "textbox";
    }
    show_value = !is_secret_field(record);
    // Keys typed into a control that takes no text act on it (a line break presses a button).
    if (acting && trimmed_entry(request.action) == std::optional<std::string>("type") &&
        !described->description.editable_region &&
        !targets_text_field(described->description.role.value_or(""),
                            described->description.field_type.value_or(""))) {
      co_return engine_error(kNotATextField);
    }
  }
  const std::optional<std::string> action = request.action;
  const bool may_download = acting && (action == "navigate" || action == "click");
  const bool navigating = may_download && action == "navigate";
  const std::optional<std::string> switched_to =
      acting && action == "tab_switch" ? trimmed_entry(request.tab) : std::nullopt;
  const bool clicking = may_download && !navigating;
  const bool listing_tabs =
      !acting && trimmed_entry(request.view) == std::optional<std::string>("tabs");
  OpenPages pages_before;
  if (clicking) {
    pages_before = co_await open_pages(*config, *session);
  }
  std::optional<std::uint64_t> download_mark;
  if (may_download) {
    download_mark = co_await watch_downloads(*config, *session);
  }
  // The page a click acts on may make a file once a fetch of its own is answered: the pages'
  // fetches are watched while the click's answer waits for that.
  bool watching_fetches = false;
  if (clicking && download_mark) {
    watching_fetches = co_await config->system->watch_fetches(session->port, true);
  }
  const std::uint64_t choosers_before = config->system->file_choosers_opened();
  const std::uint64_t prints_before = config->system->prints_asked();
  std::vector<std::string> frame_refs;
  // Only a click on what may be a check box, radio button or switch has its state read after.
  bool checkable = true;
  if (described) {
    frame_refs = described->frame_refs;
    if (const std::optional<std::string>& role = described->description.role) {
      checkable = *role == "checkbox" || *role == "radio" || *role == "switch" ||
                  *role == "menuitemcheckbox" || *role == "menuitemradio";
    }
  }
  // A step on an element whose page may move on to another document as it acts (a list whose
  // choice sends its form): the documents before it tell, after a failure, whether it did.
  const std::string act_word = trimmed_entry(request.action).value_or("");
  const bool on_element = acting && (act_word == "select" || act_word == "fill" ||
                                     act_word == "click" || act_word == "type");
  PageDocuments documents_before;
  if (on_element || navigating) {
    documents_before = co_await page_documents(*config, *session);
  }
  const std::uint64_t documents_shown_before =
      navigating ? config->system->documents_shown(session->port) : 0;
  // A navigation that the page it left replaced by moving on by itself is tried once more.
  const std::uint64_t navigations_before =
      navigating ? config->system->navigation_asked(session->port).number : 0;
  const std::optional<BrowserPageRequest> navigation =
      navigating ? std::optional<BrowserPageRequest>(request) : std::nullopt;
  const std::optional<BrowserPageStep> navigation_step =
      navigating ? step : std::optional<BrowserPageStep>();
  std::optional<EngineOutcome> acted;
  if (checked_described) {
    acted = co_await act_as_described(*config, *session, request, *step, *described, show_value,
                                      cancel, link, dialog_seen, checkable);
    if (!acted) {
      const bool unchanged = co_await still_as_described(*config, *session, request, *step,
                                                         *described, cancel, link, checked, hidden);
      if (!unchanged) {
        acted = engine_error(kChangedSinceApproved);
      } else if (cancel.is_cancelled()) {
        acted = engine_error(kBrowserStopped);
      }
    }
  }
  EngineOutcome outcome;
  if (acted) {
    outcome = std::move(*acted);
  } else {
    outcome = co_await act_on_page(config, std::move(for_step), std::move(request), std::move(step),
                                   acting, show_value, cancel, std::move(checked), dialog_seen,
                                   std::move(frame_refs), std::move(hidden), checkable);
  }
  if (navigating && !outcome.is_error) {
    outcome =
        co_await navigation_kept(config, *session, *navigation, navigation_step, navigations_before,
                                 std::move(outcome), show_value, cancel, dialog_seen);
  }
  // A navigation that a page's warning before leaving holds is answered at once as held (the
  // browser would answer it only once the warning is): the warning is then what the step tells.
  if (navigating && outcome.is_error && !dialog_seen && config->system) {
    for (const auto& [target, document] : documents_before) {
      dialog_seen = dialog_seen || config->system->shows_dialog(session->port, target);
    }
  }
  if (clicking) {
    const OpenPages pages_after = co_await open_pages(*config, *session);
    const bool opened = std::ranges::any_of(
        pages_after, [&](const auto& page) { return !pages_before.contains(page.first); });
    outcome = with_opened_pages(std::move(outcome), pages_before, pages_after);
    if (!opened) {
      outcome = with_refused_link(std::move(outcome), link);
    }
  }
  // A page that did not answer the helper is no page to ask where it moved on to.
  if (on_element && outcome.is_error && !met_no_answer(outcome.text) &&
      (outcome.text.ends_with(kMayHaveHappened) || outcome.text == kBrowserInputFailed ||
       outcome.text == kTextNotInField)) {
    std::optional<EngineOutcome> moved =
        co_await moved_on_answer(*config, *session, documents_before, act_word);
    if (moved) {
      outcome = std::move(*moved);
    }
  }
  if (switched_to && !outcome.is_error) {
    // The helper names the page it switched to by its title, which a file or one of the
    // browser's own pages would tell.
    const bool web = co_await web_page_in_front(*config, *session, cancel);
    if (!web) {
      outcome = text_outcome(fmt::format(fmt::runtime(kSwitchedOffTheWeb), *switched_to));
    }
  }
  if ((switched_to || listing_tabs) && !outcome.is_error) {
    // The helper's list marks its own tab, and its switch leaves the tab in front as it was.
    // A dialog that holds the page's scripts leaves unsaid whether it shows.
    auto look = co_await tab_list(*config, *session, cancel);
    if (look && switched_to) {
      co_await bring_to_front(*config, *session, look->tabs);
    } else if (look && look->shown) {
      outcome.text = co_await tab_list_in_front(*config, *session, look->tabs, look->shown,
                                                std::move(outcome.text));
    }
  }
  if (acting && config->system->file_choosers_opened() != choosers_before) {
    outcome = text_outcome(std::string(kFileChooserRefused));
  }
  if (acting && config->system->prints_asked() != prints_before) {
    outcome.text += kPrintRefused;
  }
  if (download_mark) {
    // A navigation broken off may be a file to save, or an answer with no page at all (204,
    // 205): a download begins at once if it is one, so the answer only glances for it.
    const bool no_page = navigating && broken_off(outcome);
    const bool expected = !outcome.is_error && link.download;
    std::chrono::milliseconds glance = std::chrono::milliseconds::zero();
    if (no_page) {
      glance = config->aborted_download_glance;
    } else if (!outcome.is_error && link.address) {
      glance = config->link_download_glance;
    }
    if (clicking && !outcome.is_error) {
      (void)co_await settle_downloads(*config, *download_mark, watching_fetches, session->port,
                                      cancel);
    }
    // A click that failed may have left its page unable to answer (a script that never
    // yields): its fetches stay watched until the next click rather than hold this answer.
    if (clicking && watching_fetches && !outcome.is_error) {
      (void)co_await config->system->watch_fetches(session->port, false);
    }
    const std::vector<BrowserDownload> downloaded =
        co_await downloads_of_step(*config, *download_mark, expected, glance, cancel);
    // Until the next step lets them, the pages' downloads are refused and told of.
    co_await refuse_downloads(*config, *session);
    if (!downloaded.empty()) {
      outcome = with_downloads(std::move(outcome), navigating, downloaded, config->download_dir);
    } else if (no_page) {
      outcome = co_await no_page_answer(*config, *session, documents_before);
    }
  } else if (navigating && broken_off(outcome)) {
    outcome = co_await no_page_answer(*config, *session, documents_before);
  }
  if (navigating && failed_by_network(outcome)) {
    co_await wait_for_error_page(*config, *session, documents_shown_before);
  }
  if (acting && dialog_seen) {
    outcome = co_await dialogs_after_step(*config, *session, std::move(outcome), cancel);
  }
  co_return outcome;
}

}  // namespace

namespace {

// Gives each helper run of one step only what is left of the step's time, so a page that stops
// answering holds the step for its own time in all, not for a run's time over again.
class StepDeadlineRunner final : public BrowserRunner {
 public:
  StepDeadlineRunner(std::shared_ptr<BrowserRunner> inner,
                     std::chrono::steady_clock::time_point deadline)
      : inner_(std::move(inner)), deadline_(deadline) {}

  asio::awaitable<StepResult> run_browser_step(fs::path program, std::vector<std::string> arguments,
                                               BrowserStepOptions options) override {
    if (!options.deadline || *options.deadline > deadline_) {
      options.deadline = deadline_;
    }
    return inner_->run_browser_step(std::move(program), std::move(arguments), std::move(options));
  }
  std::optional<HelperDaemon> running_daemon(const fs::path& program,
                                             const EnvPairs& environment) override {
    return inner_->running_daemon(program, environment);
  }
  bool end_daemon(const fs::path& program, const EnvPairs& environment) override {
    return inner_->end_daemon(program, environment);
  }

 private:
  std::shared_ptr<BrowserRunner> inner_;
  std::chrono::steady_clock::time_point deadline_;
};

// After a step whose page did not answer the helper: the page in front is asked on this process's
// own connection, which marks a page that does not answer either, so that the steps after this
// one are refused at once (or, on other tabs, no longer wait for it); the answer says so. The
// helper's tab list takes what is left of the step's time, and nothing once it is over.
asio::awaitable<EngineOutcome> after_no_answer(const BrowserConfig& config,
                                               const BrowserSession& session, EngineOutcome outcome,
                                               bool acting, CancellationToken cancel) {
  std::vector<std::string> words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
  const Json* tab = tabs ? active_tab_of(*tabs) : nullptr;
  const std::string target =
      tab != nullptr ? json_map_get_str(*tab, "targetId").value_or("") : std::string();
  if (!config.system || target.empty() || config.system->shows_dialog(session.port, target)) {
    co_return outcome;
  }
  // Within the step's own time: a page busy a little longer than the helper waits answers then.
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds left =
      config.step_deadline
          ? std::chrono::duration_cast<std::chrono::milliseconds>(*config.step_deadline - now)
          : kDevtoolsTimeout;
  if (left <= std::chrono::milliseconds::zero()) {
    co_return outcome;
  }
  const bool answers = co_await config.system->answers_within(session.port, target,
                                                              std::min(left, kDevtoolsTimeout));
  if (answers) {
    co_return outcome;
  }
  std::string text = fmt::format(fmt::runtime(kTabStoppedAnswering), tab_name_of(*tab));
  if (acting) {
    text += kMayHaveHappened;
  }
  co_return engine_error(std::move(text));
}

}  // namespace

asio::awaitable<EngineOutcome> run_browser_page(std::shared_ptr<const BrowserConfig> config,
                                                BrowserPageRequest request,
                                                std::optional<DescribedBrowserStep> described,
                                                CancellationToken cancel) {
  // Frames the step entered are left even when its time ran out: a later read is of the page.
  const std::shared_ptr<const BrowserConfig> untimed = config;
  auto step = parse_browser_page(request);
  if (!step) {
    co_return engine_error(step.error());
  }
  auto session = co_await ensure_browser(config, cancel);
  if (!session) {
    co_return engine_error(session.error());
  }
  auto version = co_await check_helper_version(*config, *session, cancel);
  if (!version) {
    co_return engine_error(version.error());
  }
  // The step's own time begins with the browser up: a start has limits of its own, and on a busy
  // computer it took most of a step's time, leaving the step's page too little to load in.
  {
    auto timed = std::make_shared<BrowserConfig>(*config);
    timed->step_deadline = std::chrono::steady_clock::now() + config->page_step_limit;
    timed->runner = std::make_shared<StepDeadlineRunner>(config->runner, *timed->step_deadline);
    config = std::move(timed);
  }
  const std::optional<std::string> action = request.action;
  const bool acting = request.op == "act";
  // A read of the page or its picture has looked at the page's secrets itself; any other answer
  // may name pages (the tab list, a navigation's answer) that no read has looked at yet.
  const bool reads_page = trimmed_entry(request.op) == std::optional<std::string>("read") &&
                          trimmed_entry(request.view) != std::optional<std::string>("tabs");
  std::optional<BrowserSession> held = *session;
  // A target in a frame nested deeper than the page's read reaches: its frame is entered for the
  // whole step, from the checks to the read-back, and left after.
  const std::vector<std::string> entered =
      described ? described->entered_frames : std::vector<std::string>{};
  EngineOutcome outcome;
  bool in_frame = true;
  if (!entered.empty()) {
    in_frame = co_await enter_frames(*config, *session, entered, cancel);
  }
  if (!in_frame) {
    outcome = engine_error(kChangedSinceApproved);
  } else {
    outcome = co_await run_on_session(config, std::move(held), std::move(request), std::move(*step),
                                      std::move(described), cancel);
  }
  if (!entered.empty()) {
    co_await leave_frames(*untimed, *session);
  }
  if (outcome.is_error && met_no_answer(outcome.text)) {
    outcome = co_await after_no_answer(*config, *session, std::move(outcome), acting, cancel);
  }
  const bool input =
      action == "fill" || action == "type" || action == "select" || action == "press";
  if (input && outcome.is_error && outcome.text.ends_with(kMayHaveHappened)) {
    // The helper gave up waiting while its background process may still be giving the page
    // input (typing the rest of a long text, say): ended now, so nothing reaches a page after
    // this step's answer. The next step starts it afresh, and the names it gave out are refused.
    // A navigation or a click goes on in the browser itself, whatever becomes of that process.
    const bool ended = config->runner->end_daemon(session->helper_program,
                                                  browser_helper_env(session->helper_settings));
    log_info(kAgentBrowserLogTarget, "computer-browser-helper-ended-after-uncertain-step ended={}",
             ended);
  }
  // What the browser says beyond a read (a tab's title and address, in its tab list or after a
  // switch) is kept clear of every secret the program has seen in its pages, and of those that
  // the pages it names hold now.
  if (config->downloads) {
    const std::string note = between_steps_note(config->downloads->untold_between_steps());
    if (!note.empty()) {
      outcome.text = std::string(trim_unicode(outcome.text)) + " " + note;
    }
  }
  std::string answer = std::move(outcome.text);
  outcome.text = co_await scrub_named_pages(*config, *session, std::move(answer), !reads_page);
  co_return outcome;
}

}  // namespace nrv
