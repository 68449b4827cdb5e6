// The browser_page step itself: the checks before acting, one helper run, and its answer.

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/temp_folder.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string_view kPageIdentityScript =
    "({url: location.href, origin: location.origin, timeOrigin: performance.timeOrigin})";

const std::string_view kFocusedFieldScript = R"JS((() => {
  let doc = document;
  let el = doc.activeElement;
  for (let i = 0; i < 32 && el; i++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) {
      el = el.shadowRoot.activeElement;
      continue;
    }
    const tag = el.tagName.toLowerCase();
    if (tag === 'iframe' || tag === 'frame' || tag === 'object' || tag === 'embed') {
      let inner = null;
      try { inner = el.contentDocument; } catch (e) { inner = null; }
      if (!inner) return {unknown: true};
      const f = inner.activeElement;
      if (!f || f === inner.body || f === inner.documentElement) return null;
      doc = inner;
      el = f;
      continue;
    }
    break;
  }
  if (!el || el === doc.body || el === doc.documentElement) return null;
  const tag = el.tagName.toLowerCase();
  const type = (el.getAttribute('type') || '').toLowerCase();
  let role = el.getAttribute('role');
  if (!role) {
    if (tag === 'textarea' || el.isContentEditable) role = 'textbox';
    else if (tag === 'input') {
      if (type === 'search') role = 'searchbox';
      else if (['button', 'submit', 'reset', 'image'].includes(type)) role = 'button';
      else if (type === 'checkbox' || type === 'radio') role = type;
      else role = 'textbox';
    } else if (tag === 'button') role = 'button';
    else if (tag === 'a') role = 'link';
    else if (tag === 'select') role = 'combobox';
    else role = tag;
  }
  const label = el.labels && el.labels.length ? el.labels[0].innerText : '';
  const own = (tag === 'button' || tag === 'a' || type === 'submit') ? (el.innerText || el.value || '') : '';
  const name = [el.getAttribute('aria-label'), label, own, el.getAttribute('placeholder'),
    el.getAttribute('name')].find((v) => v) || '';
  return {role, name: name.slice(0, 200), type, autocomplete: el.getAttribute('autocomplete') || ''};
})())JS";

namespace {

EngineOutcome text_outcome(std::string text) {
  return EngineOutcome{.text = std::move(text), .image = {}, .structured = {}, .is_error = false};
}

std::vector<std::string> eval_words(std::string_view script) {
  return {"eval", "-b", base64_encode(script)};
}

// The trimmed "value" of a `get attr` answer; absent when the attribute is not set.
std::optional<std::string> attribute_value(const Json& data) {
  return json_map_get_str(data, "value");
}

asio::awaitable<bool> same_page(const BrowserConfig& config, const BrowserSession& session,
                                const Json& expected, const CancellationToken& cancel) {
  auto identity = co_await read_browser_tabs(config, session, cancel);
  co_return identity&&* identity == expected;
}

asio::awaitable<bool> same_field(const BrowserConfig& config, const BrowserSession& session,
                                 const Json& arguments, const DescribedBrowserStep& described,
                                 const CancellationToken& cancel) {
  const Json* target_value = json_map_get(arguments, "target");
  std::optional<std::string> target;
  if (target_value != nullptr && target_value->is_string()) {
    target = as_element_ref(target_value->get_ref<const std::string&>());
  }
  if (!target) {
    co_return false;
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 2> checks{{
      {"type", &described.description.field_type},
      {"autocomplete", &described.description.autocomplete},
  }};
  for (const auto& [attribute, expected] : checks) {
    std::vector<std::string> words{"get", "attr", *target, std::string(attribute)};
    auto answer = co_await call_browser_helper(config, session, std::move(words), cancel);
    if (!answer || !same_optional_text(attribute_value(*answer), *expected)) {
      co_return false;
    }
  }
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  co_return page_same;
}

bool focus_matches(const Json& result, const StepDescription& description) {
  if (result.is_null()) {
    return description.role == std::optional<std::string>("document");
  }
  if (!result.is_object()) {
    return false;
  }
  if (const Json* unknown = json_map_get(result, "unknown"); unknown != nullptr) {
    return unknown->is_boolean() && unknown->get<bool>() && !description.element_known;
  }
  return same_optional_text(json_map_get_str(result, "role"), description.role) &&
         same_optional_text(json_map_get_str(result, "name"), description.name) &&
         same_optional_text(json_map_get_str(result, "type"), description.field_type) &&
         same_optional_text(json_map_get_str(result, "autocomplete"), description.autocomplete);
}

asio::awaitable<bool> same_focus(const BrowserConfig& config, const BrowserSession& session,
                                 const DescribedBrowserStep& described,
                                 const CancellationToken& cancel) {
  std::vector<std::string> words = eval_words(kFocusedFieldScript);
  auto answer = co_await call_browser_helper(config, session, std::move(words), cancel);
  if (!answer || !answer->is_object() || !answer->contains("result")) {
    co_return false;
  }
  if (!focus_matches((*answer)["result"], described.description)) {
    co_return false;
  }
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  co_return page_same;
}

bool press_needs_focus_check(const Json& arguments, const StepDescription& description) {
  const Json* action = json_map_get(arguments, "action");
  if (action == nullptr || !action->is_string() || *action != "press") {
    return false;
  }
  const std::string key = description.key.value_or("");
  return is_enter_or_space(key) || combo_types_text(key);
}

// Steps 3.1 to 3.4: whether everything the guard was shown is still in front.
asio::awaitable<bool> still_as_described(const BrowserConfig& config, const BrowserSession& session,
                                         const Json& arguments, const BrowserPageStep& step,
                                         const DescribedBrowserStep& described,
                                         const CancellationToken& cancel) {
  if (described.port != session.port || described.browser_id != session.browser_id) {
    co_return false;
  }
  // Named results: GCC 12 mishandles a co_await inside a condition with && or !.
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  if (!page_same) {
    co_return false;
  }
  if (step.batch_input) {
    const bool field_same = co_await same_field(config, session, arguments, described, cancel);
    if (!field_same) {
      co_return false;
    }
  }
  if (press_needs_focus_check(arguments, described.description)) {
    const bool focus_same = co_await same_focus(config, session, described, cancel);
    if (!focus_same) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<EngineOutcome> picture_outcome(const std::filesystem::path& file) {
  std::expected<EnginePicture, std::string> picture = std::unexpected(std::string());
  try {
    auto load = [file] { return load_picture_fit_png(file, kPagePictureSide); };
    picture = co_await run_blocking(std::move(load));
  } catch (const std::exception&) {
  }
  if (!picture) {
    co_return engine_error(kPagePictureUnreadable);
  }
  EngineOutcome outcome = text_outcome(std::string(kPageAsItLooks));
  outcome.image = std::move(*picture);
  co_return outcome;
}

// The helper's answers that show it did nothing: no element for the ref or the name, no such
// tab, no matching option, or arguments it refused. After any other failure of an acting step
// whose helper process started, the step may have happened (the helper gives up waiting for the
// page after its own time while its background process carries the action on).
bool shows_nothing_done(std::string_view detail) {
  static constexpr std::array<std::string_view, 6> kNothingDone{
      "Unknown ref: ",     "No element found",  "No option matched",
      "Missing arguments", "Unknown command: ", "Usage: "};
  for (std::string_view mark : kNothingDone) {
    if (detail.find(mark) != std::string_view::npos) {
      return true;
    }
  }
  const std::size_t tab = detail.find("Tab ");
  return tab != std::string_view::npos && detail.find(" not found", tab) != std::string_view::npos;
}

// "{lead}." or "{lead}: {detail}", and for an acting step that may have happened, the sentence
// that says so.
EngineOutcome failure(std::string_view lead, std::string_view detail, bool acting) {
  std::string text =
      detail.empty() ? fmt::format("{}.", lead) : fmt::format("{}: {}", lead, detail);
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

// The entries of a batch reply, each an object; none when the reply is not such an array.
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

// The batch step's failure: what its first failed entry said, else the helper's output.
EngineOutcome failed_batch(const StepOutput& output,
                           const std::optional<std::vector<Json>>& entries) {
  std::string detail;
  if (entries) {
    for (const Json& entry : *entries) {
      if (!entry_succeeded(entry)) {
        detail = entry_error(entry);
        break;
      }
    }
  } else {
    detail = failure_tail(trim_unicode(output.stdout_text).empty() ? output.stderr_text
                                                                   : output.stdout_text);
  }
  if (shows_nothing_done(detail)) {
    return engine_error(kBrowserInputFailed);
  }
  return failure("The browser input step failed", detail, /*acting=*/true);
}

std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{
      {{"&amp;", "&"},
       {"&lt;", "<"},
       {"&gt;", ">"},
       {"&quot;", "\""},
       {"&#39;", "'"},
       {"&nbsp;", "\u00a0"}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += character;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += text[i++];
    }
  }
  return out;
}

// The label of the option whose value is `value`, from the list's markup as the page writes it.
std::optional<std::string> option_label(std::string_view markup, std::string_view value) {
  std::size_t at = 0;
  while ((at = markup.find("<option", at)) != std::string_view::npos) {
    const std::size_t tag_end = markup.find('>', at);
    const std::size_t close = markup.find("</option>", tag_end);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view tag = markup.substr(at, tag_end - at);
    auto attribute = [&](std::string_view name) -> std::optional<std::string> {
      const std::string key = fmt::format(" {}=\"", name);
      const std::size_t start = tag.find(key);
      if (start == std::string_view::npos) {
        return std::nullopt;
      }
      const std::size_t end = tag.find('"', start + key.size());
      return decode_entities(tag.substr(start + key.size(), end - start - key.size()));
    };
    const std::string text = decode_entities(markup.substr(tag_end + 1, close - tag_end - 1));
    const std::string label = attribute("label").value_or(text);
    if (attribute("value").value_or(text) == value) {
      return std::string(trim_unicode(label));
    }
    at = close;
  }
  return std::nullopt;
}

// What the checks before a fill, type or select learnt of the field.
struct FieldFacts {
  bool editable_host = false;  // content-editable: its text is what was typed
  std::string options;         // a list's options, as markup
};

// Refuses, before anything runs, a fill, type or select on a disabled or read-only field, and a
// select on what is not a list: the helper would answer success and change nothing, or change
// what the page does not let a person change.
asio::awaitable<std::expected<FieldFacts, EngineOutcome>> check_field(
    const BrowserConfig& config, const BrowserSession& session, const std::string& action,
    const std::string& ref, const CancellationToken& cancel) {
  Json commands = Json::array({Json::array({"is", "enabled", ref}),
                               Json::array({"get", "attr", ref, "readonly"}),
                               Json::array({"get", "attr", ref, "contenteditable"})});
  if (action == "select") {
    commands.push_back(Json::array({"get", "html", ref}));
  }
  std::vector<std::string> words{"--cdp", helper_browser_address(session.port, session.browser_id),
                                 "batch", "--json"};
  BrowserStepOptions options;
  options.environment = browser_helper_env(session.helper_settings);
  options.working_folder = config.data_dir;
  options.input = write_json(commands);
  options.cancel = cancel;
  StepResult result = co_await check_browser_unchanged(
      *config.system, *config.runner, session.helper_program, std::move(words), std::move(options),
      session.browser_id, session.port);
  if (!result) {
    if (result.error() == kBrowserStopped || result.error() == kBrowserChangedBefore) {
      co_return std::unexpected(engine_error(result.error()));
    }
    co_return std::unexpected(engine_error(kFieldKindUnknown));
  }
  const auto entries = batch_entries(result->stdout_text);
  if (!entries || entries->size() != commands.size()) {
    co_return std::unexpected(engine_error(kFieldKindUnknown));
  }
  if (!entry_succeeded((*entries)[0])) {
    const std::string detail = entry_error((*entries)[0]);
    co_return std::unexpected(
        engine_error(detail.empty() ? std::string(kBrowserInputFailed)
                                    : fmt::format("The browser input step failed: {}", detail)));
  }
  for (const Json& entry : *entries) {
    if (!entry_succeeded(entry)) {
      co_return std::unexpected(engine_error(kFieldKindUnknown));
    }
  }
  const Json* enabled = entry_result((*entries)[0], "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) {
    co_return std::unexpected(engine_error(kFieldKindUnknown));
  }
  if (!enabled->get<bool>()) {
    co_return std::unexpected(engine_error(kTargetDisabled));
  }
  FieldFacts facts;
  const Json* editable = entry_result((*entries)[2], "value");
  facts.editable_host = editable != nullptr && editable->is_string() &&
                        ascii_lower(editable->get<std::string>()) != "false";
  const Json* read_only = entry_result((*entries)[1], "value");
  if (!facts.editable_host && read_only != nullptr && !read_only->is_null()) {
    co_return std::unexpected(engine_error(kTargetReadOnly));
  }
  if (action == "select") {
    const Json* markup = entry_result((*entries)[3], "html");
    if (markup == nullptr || !markup->is_string() ||
        markup->get_ref<const std::string&>().find("<option") == std::string::npos) {
      co_return std::unexpected(engine_error(kTargetNotAList));
    }
    facts.options = markup->get<std::string>();
  }
  co_return facts;
}

// Whether what the field holds after the step is what the step put there: the page may have
// moved the focus elsewhere, or refused the text.
bool landed(const std::string& action, const std::string& text, const std::string& held,
            const FieldFacts& facts) {
  if (action == "fill") {
    return held == text;
  }
  if (action == "type") {
    return held.find(text) != std::string::npos;
  }
  return held == text || option_label(facts.options, held) == std::string(trim_unicode(text));
}

// The outcome of a fill, type or select by ref whose batch read the field back after acting.
EngineOutcome read_back_outcome(const StepOutput& output, const std::string& action,
                                const std::string& text, const FieldFacts& facts) {
  const auto entries = batch_entries(output.stdout_text);
  if (!entries || entries->empty() || !entry_succeeded((*entries)[0])) {
    return failed_batch(output, entries);
  }
  if (entries->size() != 2 || !entry_succeeded((*entries)[1])) {
    return failed_batch(output, entries);
  }
  const Json* held = entry_result((*entries)[1], facts.editable_host ? "text" : "value");
  if (held == nullptr || !held->is_string() ||
      !landed(action, text, held->get<std::string>(), facts)) {
    return engine_error(kTextNotInField);
  }
  return text_outcome(std::string(kBrowserStepCompleted));
}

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

asio::awaitable<void> record_read_names(const BrowserConfig& config,
                                        const BrowserSession& session) {
  auto work = [&config, &session] { return record_names_now(config, session); };
  co_await run_blocking(std::move(work));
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

bool names_from_a_read(const Json& arguments) {
  auto text = [&](std::string_view key) -> std::string {
    const Json* value = json_map_get(arguments, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  const std::string action = text("action");
  if (text("op") != "act") {
    return false;
  }
  if (action == "tab_switch" || action == "tab_close") {
    return !is_blank(text("tab"));
  }
  return (action == "click" || action == "fill" || action == "type" || action == "select" ||
          action == "scroll") &&
         is_element_ref(text("target"));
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

asio::awaitable<std::expected<Json, std::string>> read_browser_tabs(const BrowserConfig& config,
                                                                    const BrowserSession& session,
                                                                    CancellationToken cancel) {
  std::vector<std::string> list_words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(list_words), cancel);
  if (!tabs) {
    co_return std::unexpected(std::move(tabs.error()));
  }
  const Json* list = json_map_get(*tabs, "tabs");
  const Json* active = nullptr;
  if (list != nullptr && list->is_array()) {
    for (const Json& tab : *list) {
      const Json* flag = json_map_get(tab, "active");
      if (tab.is_object() && flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
        active = &tab;
        break;
      }
    }
  }
  if (active == nullptr) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  std::vector<std::string> page_words = eval_words(kPageIdentityScript);
  auto page =
      co_await call_browser_helper(config, session, std::move(page_words), std::move(cancel));
  if (!page) {
    co_return std::unexpected(std::move(page.error()));
  }
  const Json* result = json_map_get(*page, "result");
  const Json* target_id = json_map_get(*active, "targetId");
  if (result == nullptr || !result->is_object() || target_id == nullptr ||
      !target_id->is_string() || target_id->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  const Json* url = json_map_get(*result, "url");
  const Json* time_origin = json_map_get(*result, "timeOrigin");
  if (url == nullptr || !url->is_string() || time_origin == nullptr || !time_origin->is_number()) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  Json identity = Json::array();
  identity.push_back(*target_id);
  identity.push_back(*result);
  co_return identity;
}

asio::awaitable<EngineOutcome> run_browser_page(std::shared_ptr<const BrowserConfig> config,
                                                Json arguments,
                                                std::optional<DescribedBrowserStep> described,
                                                CancellationToken cancel) {
  auto step = parse_browser_page(arguments);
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
  if (names_from_a_read(arguments)) {
    const bool hold = co_await read_names_hold(*config, *session);
    if (!hold) {
      co_return engine_error(kPageNamesStale);
    }
  }
  if (described) {
    const bool unchanged =
        co_await still_as_described(*config, *session, arguments, *step, *described, cancel);
    if (!unchanged) {
      co_return engine_error(kChangedSinceApproved);
    }
  }
  if (cancel.is_cancelled()) {
    co_return engine_error(kBrowserStopped);
  }
  const Json* op = json_map_get(arguments, "op");
  const bool acting = op != nullptr && op->is_string() && *op == "act";

  // A fill, type or select by ref is checked before and read back after, in the same run.
  std::optional<FieldFacts> field;
  std::string action;
  std::string text;
  if (step->batch_input && !step->words.empty()) {
    const Json* given_action = json_map_get(arguments, "action");
    const Json* given_target = json_map_get(arguments, "target");
    const Json* given_text = json_map_get(arguments, "text");
    action = given_action != nullptr && given_action->is_string() ? given_action->get<std::string>()
                                                                  : std::string();
    text = given_text != nullptr && given_text->is_string() ? given_text->get<std::string>()
                                                            : std::string();
    std::optional<std::string> ref;
    if (given_target != nullptr && given_target->is_string()) {
      ref = as_element_ref(given_target->get_ref<const std::string&>());
    }
    if (ref) {
      auto facts = co_await check_field(*config, *session, action, *ref, cancel);
      if (!facts) {
        co_return std::move(facts.error());
      }
      field = std::move(*facts);
      Json commands = Json::array({Json::array(), Json::array({"get", "", *ref})});
      auto batch = read_json(*step->batch_input);
      if (batch && batch->is_array() && batch->size() == 1) {
        commands[0] = (*batch)[0];
        commands[1][1] = field->editable_host ? "text" : "value";
        step->batch_input = write_json(commands);
      } else {
        field.reset();
      }
    }
  }

  std::vector<std::string> words{"--cdp",
                                 helper_browser_address(session->port, session->browser_id)};
  words.insert(words.end(), step->words.begin(), step->words.end());
  std::optional<TempFolder> folder;
  std::filesystem::path picture_file;
  if (step->screenshot) {
    auto made = TempFolder::create(kPageFolderPrefix);
    if (!made) {
      co_return engine_error(kPagePictureNotTaken);
    }
    folder.emplace(std::move(*made));
    picture_file = folder->path() / kPagePictureFile;
    words.push_back(picture_file.string());
  }
  BrowserStepOptions options;
  options.environment = browser_helper_env(session->helper_settings);
  options.working_folder = config->data_dir;
  options.input = step->batch_input;
  options.cancel = cancel;
  StepResult result = co_await check_browser_unchanged(
      *config->system, *config->runner, session->helper_program, std::move(words),
      std::move(options), session->browser_id, session->port);

  if (!result) {
    co_return engine_error(result.error());
  }
  if (field) {
    co_return read_back_outcome(*result, action, text, *field);
  }
  if (step->batch_input) {
    if (result->success && batch_succeeded(result->stdout_text)) {
      co_return text_outcome(std::string(kBrowserStepCompleted));
    }
    co_return failed_batch(*result, batch_entries(result->stdout_text));
  }
  if (!result->success) {
    co_return failed_run(*result, acting);
  }
  if (!acting && !step->screenshot) {
    // A snapshot or the tab list gives out the names later steps use.
    co_await record_read_names(*config, *session);
  }
  if (step->screenshot) {
    EngineOutcome outcome = co_await picture_outcome(picture_file);
    co_return outcome;  // the folder goes with it
  }
  std::string answer = truncate_chars(trim_unicode(result->stdout_text), kBrowserAnswerChars);
  if (answer.empty()) {
    answer = "Done.";
  }
  co_return text_outcome(std::move(answer));
}

}  // namespace nrv
