// The browser_page step itself: the checks before acting, one helper run, and its answer.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/page_read.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/state_file.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/secret_fields.hpp"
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

bool press_needs_focus_check(const Json& arguments, const StepDescription& description) {
  const Json* action = json_map_get(arguments, "action");
  if (action == nullptr || !action->is_string() || *action != "press") {
    return false;
  }
  const std::string key = description.key.value_or("");
  return is_enter_or_space(key) || combo_types_text(key);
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
  static constexpr std::array<std::string_view, 7> kNothingDone{
      "Unknown ref: ",     "No element found", "No option matched", "Missing arguments",
      "Unknown command: ", "Usage: ",          " is disabled, so "};
  for (std::string_view mark : kNothingDone) {
    if (detail.find(mark) != std::string_view::npos) {
      return true;
    }
  }
  const std::size_t tab = detail.find("Tab ");
  return tab != std::string_view::npos && detail.find(" not found", tab) != std::string_view::npos;
}

}  // namespace

std::string plain_helper_error(std::string_view detail) {
  std::string text(trim_unicode(detail));
  while (text.starts_with("✗")) {
    text = std::string(trim_unicode(std::string_view(text).substr(std::string_view("✗").size())));
  }
  auto has = [&](std::string_view mark) { return text.find(mark) != std::string::npos; };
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

namespace {

// One batch of helper commands, given on standard input so that no text of it reads as an
// option; `bail` stops it at the first command that fails.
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

// "{lead}." or "{lead}: {detail}", and for an acting step that may have happened, the sentence
// that says so.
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
  std::string type;            // the input's type attribute, lower-case
  std::string before;          // what it held before the step
  // A part (month, day, hours...) of a date or time input, which stands for the whole input:
  // the browser gives the input itself no ref.
  bool date_time_part = false;
};

// Inputs whose value the browser keeps in a format of its own, set from the text as a whole
// rather than typed key by key (a typed "2024-05-06" or "25" lands in pieces or moves a slider
// by steps).
bool set_as_a_whole(std::string_view type) {
  return type == "date" || type == "time" || type == "datetime-local" || type == "month" ||
         type == "week" || type == "range" || type == "color";
}

// Sets the focused input's value through the page's own setter, as a person's choice in the
// browser's picker would, and says what it holds then and of which type it is. A text the input
// does not take as given (one it would clear, or move to another value) is undone, so the field
// keeps what it held. Any other element is left alone (null).
std::string whole_value_script(const std::string& text) {
  return fmt::format(R"JS((() => {{
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  if (!el || el.localName !== 'input' ||
      !['date', 'time', 'datetime-local', 'month', 'week', 'range', 'color'].includes(el.type)) {{
    return null;
  }}
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const text = {};
  const before = el.value;
  set.call(el, text);
  if (el.value.toLowerCase() !== text.toLowerCase()) {{
    set.call(el, before);
    return {{value: el.value, type: el.type}};
  }}
  el.dispatchEvent(new Event('input', {{bubbles: true}}));
  el.dispatchEvent(new Event('change', {{bubbles: true}}));
  return {{value: el.value, type: el.type}};
}})())JS",
                     write_json(Json(text)));
}

// The browser's own name for the parts of its date and time inputs ("-webkit-datetime-edit-
// month-field", ...).
bool is_date_time_part(std::string_view pseudo) {
  return pseudo.starts_with("-webkit-datetime-edit");
}

// The labels of a list's options, from its markup as the page writes it.
std::vector<std::string> option_labels(std::string_view markup) {
  std::vector<std::string> labels;
  std::size_t at = 0;
  while ((at = markup.find("<option", at)) != std::string_view::npos) {
    const std::size_t tag_end = markup.find('>', at);
    const std::size_t close = markup.find("</option>", tag_end);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) {
      break;
    }
    labels.emplace_back(
        trim_unicode(decode_entities(markup.substr(tag_end + 1, close - tag_end - 1))));
    at = close;
  }
  return labels;
}

// The commands that check a field before a fill, type or select: enabled, read-only,
// content-editable, its type, what it holds (as a value and as text), the browser's name for a
// part of its own inputs and, for a list, its options.
Json field_check_commands(const std::string& action, const std::string& ref) {
  Json commands = Json::array(
      {Json::array({"is", "enabled", ref}), Json::array({"get", "attr", ref, "readonly"}),
       Json::array({"get", "attr", ref, "contenteditable"}),
       Json::array({"get", "attr", ref, "type"}), Json::array({"get", "value", ref}),
       Json::array({"get", "text", ref}), Json::array({"get", "attr", ref, "pseudo"})});
  if (action == "select") {
    commands.push_back(Json::array({"get", "html", ref}));
  }
  return commands;
}

// What the answers to field_check_commands say of the field, or the refusal: a fill, type or
// select on a disabled or read-only field, and a select on what is not a list, would be answered
// as done by the helper while it changed nothing, or changed what the page does not let a
// person change.
std::expected<FieldFacts, EngineOutcome> field_facts_of(const std::string& action,
                                                        const std::vector<Json>& entries) {
  if (!entry_succeeded(entries[0])) {
    const std::string detail = plain_helper_error(entry_error(entries[0]));
    return std::unexpected(
        engine_error(detail.empty() ? std::string(kBrowserInputFailed)
                                    : fmt::format("The browser input step failed: {}", detail)));
  }
  for (const Json& entry : entries) {
    if (!entry_succeeded(entry)) {
      return std::unexpected(engine_error(kFieldKindUnknown));
    }
  }
  const Json* enabled = entry_result(entries[0], "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) {
    return std::unexpected(engine_error(kFieldKindUnknown));
  }
  if (!enabled->get<bool>()) {
    return std::unexpected(engine_error(kTargetDisabled));
  }
  FieldFacts facts;
  const Json* editable = entry_result(entries[2], "value");
  facts.editable_host = editable != nullptr && editable->is_string() &&
                        ascii_lower(editable->get<std::string>()) != "false";
  const Json* read_only = entry_result(entries[1], "value");
  if (!facts.editable_host && read_only != nullptr && !read_only->is_null()) {
    return std::unexpected(engine_error(kTargetReadOnly));
  }
  if (const Json* type = entry_result(entries[3], "value"); type != nullptr && type->is_string()) {
    facts.type = ascii_lower(trim_unicode(type->get_ref<const std::string&>()));
  }
  if (const Json* pseudo = entry_result(entries[6], "value");
      pseudo != nullptr && pseudo->is_string()) {
    facts.date_time_part = is_date_time_part(pseudo->get_ref<const std::string&>());
  }
  const Json* before = entry_result(facts.editable_host ? entries[5] : entries[4],
                                    facts.editable_host ? "text" : "value");
  if (before != nullptr && before->is_string()) {
    facts.before = before->get<std::string>();
  }
  if (action == "select") {
    const Json* markup = entry_result(entries[7], "html");
    if (markup == nullptr || !markup->is_string() ||
        markup->get_ref<const std::string&>().find("<option") == std::string::npos) {
      return std::unexpected(engine_error(kTargetNotAList));
    }
    facts.options = markup->get<std::string>();
  }
  return facts;
}

// Refuses, before anything runs, what field_facts_of refuses; the checks in a run of their own.
asio::awaitable<std::expected<FieldFacts, EngineOutcome>> check_field(
    const BrowserConfig& config, const BrowserSession& session, const std::string& action,
    const std::string& ref, const CancellationToken& cancel) {
  const Json commands = field_check_commands(action, ref);
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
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
  co_return field_facts_of(action, *entries);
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

// "It offers: A, B, C." with up to ten of the list's options.
std::string offered_options(const FieldFacts& facts) {
  const std::vector<std::string> labels = option_labels(facts.options);
  if (labels.empty()) {
    return "The list offers no options.";
  }
  std::string listed;
  for (std::size_t i = 0; i < labels.size() && i < 10; ++i) {
    listed += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", labels[i]);
  }
  if (labels.size() > 10) {
    listed += fmt::format(" and {} more", labels.size() - 10);
  }
  return fmt::format("It offers {}.", listed);
}

// The outcome of a fill, type or select by ref whose batch read the field back after acting.
// The field's own verdict counts: one that took the text and shows it in its own format (upper
// case, a mask, a length limit) holds what the step put there; "typed elsewhere" is kept for a
// field that did not change.
EngineOutcome read_back_outcome(const StepOutput& output, const std::string& action,
                                const std::string& text, const FieldFacts& facts, bool show_value) {
  const auto entries = batch_entries(output.stdout_text);
  if (!entries || entries->empty() || !entry_succeeded((*entries)[0])) {
    if (action == "select" && entries && !entries->empty() &&
        entry_error((*entries)[0]).find("No option matched") != std::string::npos) {
      return engine_error(fmt::format("The list has no option \"{}\", so nothing was chosen. {}",
                                      text, offered_options(facts)));
    }
    return failed_batch(output, entries);
  }
  if (entries->size() != 2 || !entry_succeeded((*entries)[1])) {
    return failed_batch(output, entries);
  }
  const bool whole = action == "fill" && (set_as_a_whole(facts.type) || facts.date_time_part);
  const Json* held = nullptr;
  std::string type = facts.type;
  if (whole) {
    const Json* result = entry_result((*entries)[1], "result");
    held = result != nullptr && result->is_object() ? json_map_get(*result, "value") : nullptr;
    if (const std::optional<std::string> set_type =
            result != nullptr ? json_map_get_str(*result, "type") : std::nullopt) {
      type = ascii_lower(*set_type);
    }
  } else {
    held = entry_result((*entries)[1], facts.editable_host ? "text" : "value");
  }
  if (held == nullptr || !held->is_string()) {
    return engine_error(kTextNotInField);
  }
  const std::string& now = held->get_ref<const std::string&>();
  if (landed(action, text, now, facts) || (whole && ascii_lower(now) == ascii_lower(text))) {
    return text_outcome(std::string(kBrowserStepCompleted));
  }
  if (whole) {
    return engine_error(fmt::format(
        "The field didn't take \"{}\"; it holds \"{}\". A {} field takes its value as {}.", text,
        now, type,
        type == "date"             ? "year-month-day, such as 2024-05-06"
        : type == "time"           ? "hours:minutes, such as 14:30"
        : type == "datetime-local" ? "year-month-dayThours:minutes, such as 2024-05-06T14:30"
        : type == "month"          ? "year-month, such as 2024-05"
        : type == "week"           ? "year-Wweek, such as 2024-W19"
        : type == "color"          ? "#rrggbb, such as #336699"
                                   : "a number within its limits and steps"));
  }
  if (action == "select" || now == facts.before || now.empty() ||
      (action == "fill" && !facts.before.empty() && now.find(facts.before) != std::string::npos)) {
    // Unchanged, or a fill that kept the old text beside the new.
    return engine_error(kTextNotInField);
  }
  // The field changed but shows the text its own way.
  if (!show_value) {
    return text_outcome(
        fmt::format("{} The field shows it in its own format.", kBrowserStepCompleted));
  }
  return text_outcome(fmt::format("{} The field now holds \"{}\".", kBrowserStepCompleted,
                                  truncate_chars(now, kDialogMessageChars)));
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

// A snapshot read: the page's tree with the values of its secret fields left out, between
// marks that say where the page's own text begins and ends, cut at a line when too long. The
// page's filled fields come in the same helper run, so the read costs one run.
asio::awaitable<EngineOutcome> read_page(const BrowserConfig& config, const BrowserSession& session,
                                         const CancellationToken& cancel) {
  const Json commands =
      Json::array({Json::array({"snapshot", "-c"}),
                   Json::array({"eval", "-b", base64_encode(kFilledFieldsScript)})});
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
  if (!result) {
    co_return engine_error(result.error());
  }
  const auto entries = batch_entries(result->stdout_text);
  if (!entries || entries->size() != 2 || !entry_succeeded((*entries)[0])) {
    if (mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text)) {
      std::optional<PageDialog> dialog = co_await open_page_dialog(config, session, cancel);
      if (dialog) {
        co_return text_outcome(dialog_answer_hint(*dialog));
      }
    }
    std::string detail;
    if (entries && !entries->empty()) {
      detail = entry_error((*entries)[0]);
    } else {
      detail = failure_tail(trim_unicode(result->stdout_text).empty() ? result->stderr_text
                                                                      : result->stdout_text);
    }
    co_return failure("The browser step failed", detail, /*acting=*/false);
  }
  const Json* tree = entry_result((*entries)[0], "snapshot");
  if (tree == nullptr || !tree->is_string()) {
    co_return engine_error(kBrowserNoPageAnswer);
  }
  // Without the list of filled fields (a page whose scripts cannot run), only the fields whose
  // names make them secret are known: those are still left out.
  std::vector<std::string> secrets;
  if (entry_succeeded((*entries)[1])) {
    if (const Json* fields = entry_result((*entries)[1], "result"); fields != nullptr) {
      secrets = secret_field_values(*fields);
    }
  }
  co_await record_read_names(config, session);
  const Json* origin = entry_result((*entries)[0], "origin");
  const std::string nonce = content_nonce();
  const std::string open_mark =
      fmt::format("--- AGENT_BROWSER_PAGE_CONTENT nonce={} origin={} ---\n", nonce,
                  origin != nullptr && origin->is_string() ? origin->get<std::string>()
                                                           : std::string("unknown"));
  const std::string close_mark =
      fmt::format("\n--- END_AGENT_BROWSER_PAGE_CONTENT nonce={} ---", nonce);
  const std::size_t marks = count_chars(open_mark) + count_chars(close_mark);
  const std::string shown =
      hide_secret_values(trim_unicode(tree->get_ref<const std::string&>()), secrets);
  const std::string cut =
      cut_page_text(shown, kBrowserAnswerChars > marks ? kBrowserAnswerChars - marks : 0);
  co_return text_outcome(open_mark + cut + close_mark);
}

}  // namespace

bool mentions_page_dialog(std::string_view output) {
  return output.find(" dialog is blocking the page") != std::string_view::npos;
}

asio::awaitable<std::optional<PageDialog>> open_page_dialog(const BrowserConfig& config,
                                                            const BrowserSession& session,
                                                            CancellationToken cancel) {
  std::vector<std::string> words{"dialog", "status"};
  auto status = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
  if (!status || !status->is_object()) {
    co_return std::nullopt;
  }
  const Json* open = json_map_get(*status, "hasDialog");
  if (open == nullptr || !open->is_boolean() || !open->get<bool>()) {
    co_return std::nullopt;
  }
  auto text = [&](std::string_view key) {
    const Json* value = json_map_get(*status, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  co_return PageDialog{
      .kind = ascii_lower(text("type")),
      .message = truncate_chars(text("message"), kDialogMessageChars),
      .default_answer = truncate_chars(text("defaultPrompt"), kDialogMessageChars)};
}

std::string dialog_answer_hint(const PageDialog& dialog) {
  if (dialog.kind == "beforeunload") {
    return "The page warns that leaving it may lose changes made on it (text typed into it, say), "
           "so it stayed where it is. To leave anyway, press Enter; to stay, press Escape.";
  }
  if (dialog.kind == "alert") {
    return fmt::format("The page shows an alert: \"{}\". Press Enter to close it.", dialog.message);
  }
  if (dialog.kind == "prompt") {
    return fmt::format(
        "The page asks in a prompt dialog: \"{}\" (its answer box holds \"{}\"), and can't be "
        "read or used until it is answered. Press Enter to accept what its box holds, or Escape "
        "to cancel; to answer with a text of your own, fill with target \"prompt\" and the answer "
        "as text.",
        dialog.message, dialog.default_answer);
  }
  return fmt::format(
      "The page asks in a {} dialog: \"{}\", and can't be read or used until it is answered. "
      "Press Enter to accept (OK) or Escape to dismiss (Cancel).",
      dialog.kind.empty() ? std::string("confirm") : dialog.kind, dialog.message);
}

Json dialog_identity(const PageDialog& dialog) {
  return Json::array({"dialog", dialog.kind, dialog.message, dialog.default_answer});
}

PageDialog dialog_of_identity(const Json& identity) {
  PageDialog dialog;
  if (is_dialog_identity(identity) && identity.size() == 4 && identity[1].is_string() &&
      identity[2].is_string() && identity[3].is_string()) {
    dialog.kind = identity[1].get<std::string>();
    dialog.message = identity[2].get<std::string>();
    dialog.default_answer = identity[3].get<std::string>();
  }
  return dialog;
}

bool is_dialog_identity(const Json& identity) {
  return identity.is_array() && !identity.empty() && identity[0] == "dialog";
}

std::string dialog_blocks_step(const PageDialog& dialog) {
  return fmt::format("Nothing was done: a dialog of the page waits for its answer first. {}",
                     dialog_answer_hint(dialog));
}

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

namespace {

// The active tab of a tab list, if one is marked so.
const Json* active_tab(const Json& tabs) {
  const Json* list = json_map_get(tabs, "tabs");
  if (list == nullptr || !list->is_array()) {
    return nullptr;
  }
  for (const Json& tab : *list) {
    const Json* flag = json_map_get(tab, "active");
    if (tab.is_object() && flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      return &tab;
    }
  }
  return nullptr;
}

// [targetId, {url, origin, timeOrigin}] from the tab list and the page's identity script.
std::optional<Json> identity_from(const Json& tabs, const Json& page) {
  const Json* active = active_tab(tabs);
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

asio::awaitable<std::expected<Json, std::string>> read_browser_tabs(const BrowserConfig& config,
                                                                    const BrowserSession& session,
                                                                    CancellationToken cancel) {
  std::vector<std::string> list_words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(list_words), cancel);
  if (!tabs) {
    co_return std::unexpected(std::move(tabs.error()));
  }
  if (active_tab(*tabs) == nullptr) {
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

namespace {

// One batch of helper commands, stopped at the first that fails: its entries when all succeeded,
// or the failure's text.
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

// After a step that left a dialog open: an alert is closed and its text told (it asks nothing);
// any other dialog is left for the assistant to answer, and the answer says how.
asio::awaitable<EngineOutcome> dialogs_after_step(const BrowserConfig& config,
                                                  const BrowserSession& session,
                                                  EngineOutcome outcome,
                                                  const CancellationToken& cancel) {
  std::string alerts;
  // A page may show alerts one after another; a few are told, then the rest waits.
  for (int shown = 0; shown < 5; ++shown) {
    std::optional<PageDialog> dialog = co_await open_page_dialog(config, session, cancel);
    if (!dialog) {
      break;
    }
    if (dialog->kind != "alert") {
      std::string text = outcome.is_error ? std::string() : outcome.text + " ";
      text += alerts + dialog_answer_hint(*dialog);
      co_return text_outcome(std::move(text));
    }
    const Json accept = Json::array({Json::array({"dialog", "accept"})});
    auto closed = co_await run_batch(config, session, accept, cancel);
    if (!closed) {
      break;
    }
    alerts += fmt::format("The page showed an alert, now closed: \"{}\". ", dialog->message);
  }
  if (!alerts.empty()) {
    outcome.text = fmt::format("{} {}", outcome.text, trim_unicode(alerts));
  }
  co_return outcome;
}

// The answer to the open dialog that the step gives, and what the page does next.
asio::awaitable<EngineOutcome> answer_dialog(const BrowserConfig& config,
                                             const BrowserSession& session,
                                             const PageDialog& dialog, const DialogAnswer& answer,
                                             const CancellationToken& cancel) {
  if (answer.text && dialog.kind != "prompt") {
    co_return engine_error(fmt::format("Only a prompt dialog takes a text, so nothing was done. {}",
                                       dialog_answer_hint(dialog)));
  }
  Json command = Json::array({"dialog", answer.accept ? "accept" : "dismiss"});
  if (answer.text) {
    command.push_back(*answer.text);
  } else if (answer.accept && dialog.kind == "prompt") {
    command.push_back(dialog.default_answer);  // as OK in the browser's own dialog would
  }
  const Json commands = Json::array({command});
  auto answered = co_await run_batch(config, session, commands, cancel);
  if (!answered) {
    co_return engine_error(
        fmt::format("The dialog couldn't be answered: {}", plain_helper_error(answered.error())));
  }
  std::string text;
  if (dialog.kind == "beforeunload") {
    text = answer.accept ? "Left the page despite its warning." : "Stayed on the page.";
  } else if (dialog.kind == "alert") {
    text = "Closed the alert.";
  } else if (!answer.accept) {
    text = fmt::format("Dismissed the {} dialog (Cancel).", dialog.kind);
  } else if (answer.text) {
    text = fmt::format("Answered the prompt with \"{}\".", *answer.text);
  } else {
    text = fmt::format("Accepted the {} dialog (OK).", dialog.kind);
  }
  EngineOutcome outcome = text_outcome(std::move(text));
  // The answer may open the next one.
  outcome = co_await dialogs_after_step(config, session, std::move(outcome), cancel);
  co_return outcome;
}

// What a click's target says of where it leads: a link that names a file to save ("download"),
// or a link to an address, whose answer may turn out to be a file.
struct LinkFacts {
  bool download = false;
  bool address = false;
};

// What the field checks before a fill, type or select found: the field's facts, or the refusal.
using CheckedField = std::expected<FieldFacts, EngineOutcome>;

// Steps 3.1 to 3.4: whether everything the guard was shown is still in front. One run of the
// helper reads the page, the field's attributes or what has the focus, and the page again; the
// same run makes the checks of a field to fill, type or select (`checked`) and reads `link` of a
// click's target.
asio::awaitable<bool> still_as_described(const BrowserConfig& config, const BrowserSession& session,
                                         const Json& arguments, const BrowserPageStep& step,
                                         const DescribedBrowserStep& described,
                                         const CancellationToken& cancel, LinkFacts& link,
                                         std::optional<CheckedField>& checked) {
  if (described.port != session.port || described.browser_id != session.browser_id) {
    co_return false;
  }
  if (is_dialog_identity(described.page_identity)) {
    // The step answers that same dialog, if still open; the page's scripts wait behind it.
    const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
    co_return page_same;
  }
  Json commands = page_identity_commands();
  std::optional<std::string> target;
  if (step.batch_input) {
    const Json* given = json_map_get(arguments, "target");
    if (given != nullptr && given->is_string()) {
      target = as_element_ref(given->get_ref<const std::string&>());
    }
    if (!target) {
      co_return false;
    }
    commands.push_back(Json::array({"get", "attr", *target, "type"}));
    commands.push_back(Json::array({"get", "attr", *target, "autocomplete"}));
  }
  const Json* given_action = json_map_get(arguments, "action");
  const std::string action = given_action != nullptr && given_action->is_string()
                                 ? given_action->get<std::string>()
                                 : std::string();
  const std::size_t check_at = commands.size();
  std::size_t check_count = 0;
  if (target) {
    for (const Json& command : field_check_commands(action, *target)) {
      commands.push_back(command);
      ++check_count;
    }
  }
  std::optional<std::string> clicked;
  if (action == "click") {
    if (const Json* given = json_map_get(arguments, "target");
        given != nullptr && given->is_string()) {
      clicked = as_element_ref(given->get_ref<const std::string&>());
    }
  }
  const std::size_t link_at = commands.size();
  if (clicked) {
    commands.push_back(Json::array({"get", "attr", *clicked, "download"}));
    commands.push_back(Json::array({"get", "attr", *clicked, "href"}));
  }
  const bool focus = press_needs_focus_check(arguments, described.description);
  if (focus) {
    commands.push_back(Json::array({"eval", "-b", base64_encode(kFocusedFieldScript)}));
  }
  if (target || focus || clicked) {
    for (const Json& command : page_identity_commands()) {
      commands.push_back(command);
    }
  }
  auto entries = co_await call_browser_batch(config, session, commands, cancel);
  if (!entries) {
    co_return false;
  }
  const std::vector<Json>& got = *entries;
  if (page_identity_of(got[0], got[1]) != described.page_identity) {
    co_return false;
  }
  if (target) {
    const std::array<const std::optional<std::string>*, 2> expected{
        &described.description.field_type, &described.description.autocomplete};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json* answer = batch_result(got[2 + i]);
      if (answer == nullptr || !same_optional_text(attribute_value(*answer), *expected[i])) {
        co_return false;
      }
    }
  }
  if (target) {
    checked = field_facts_of(
        action,
        std::vector<Json>(got.begin() + static_cast<std::ptrdiff_t>(check_at),
                          got.begin() + static_cast<std::ptrdiff_t>(check_at + check_count)));
  }
  if (clicked) {
    // Read only to wait for what the click may save; it decides nothing.
    const Json* download = batch_result(got[link_at]);
    const Json* href = batch_result(got[link_at + 1]);
    // A bare "download" attribute is the empty text: present is what counts.
    const Json* named = download != nullptr ? json_map_get(*download, "value") : nullptr;
    link.download = named != nullptr && named->is_string();
    link.address = href != nullptr && attribute_value(*href).has_value();
  }
  if (focus) {
    const Json* answer = batch_result(got[got.size() - 3]);
    if (answer == nullptr || !answer->contains("result") ||
        !focus_matches((*answer)["result"], described.description)) {
      co_return false;
    }
  }
  if (target || focus || clicked) {
    co_return page_identity_of(got[got.size() - 2], got.back()) == described.page_identity;
  }
  co_return true;
}

// The step's own helper run and its answer; `dialog_seen` says whether the helper saw a dialog
// of the page open after it.
asio::awaitable<EngineOutcome> act_on_page(std::shared_ptr<const BrowserConfig> config,
                                           std::optional<BrowserSession> session, Json arguments,
                                           std::optional<BrowserPageStep> step, bool acting,
                                           bool show_value, CancellationToken cancel,
                                           std::optional<CheckedField> checked, bool& dialog_seen) {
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
      // Made with the recheck of a described step, else in a run of their own.
      if (!checked) {
        checked = co_await check_field(*config, *session, action, *ref, cancel);
      }
      CheckedField facts = std::move(*checked);
      if (!facts) {
        co_return std::move(facts.error());
      }
      field = std::move(*facts);
      Json commands = Json::array({Json::array(), Json::array({"get", "", *ref})});
      auto batch = read_json(*step->batch_input);
      if (action == "fill" && (set_as_a_whole(field->type) || field->date_time_part)) {
        commands =
            Json::array({Json::array({"focus", *ref}),
                         Json::array({"eval", "-b", base64_encode(whole_value_script(text))})});
        step->batch_input = write_json(commands);
      } else if (batch && batch->is_array() && batch->size() == 1) {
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
  dialog_seen =
      mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text);
  if (field) {
    co_return read_back_outcome(*result, action, text, *field,
                                show_value && field->type != "password");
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

// The browser ends a navigation so when the answer is a file to save (or no content at all).
bool broken_off(const EngineOutcome& outcome) {
  return outcome.is_error && outcome.text.find("net::ERR_ABORTED") != std::string::npos;
}

// What stands in the browser's download folder, by name: files, and downloads not yet done.
std::set<std::string> download_folder_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_regular_file(kind_error) && !it->is_symlink(kind_error)) {
      names.insert(it->path().filename().string());
    }
  }
  return names;
}

// The browser first writes a hidden file of its own, then "<name>.crdownload", then the file.
bool download_in_progress(std::string_view name) {
  return name.ends_with(".crdownload") || name.starts_with(".org.chromium.");
}

// The files a step's download put in the browser's download folder: those that were not there
// before it, once the browser has finished writing them (it writes to a ".crdownload" file and
// renames it; a download still going after the wait is not told as done).
// A navigation the browser broke off, or a click on a link that names a file to save, may have
// become a download whose file the browser has not made yet: then the answer waits for one to
// appear (`expected`). After a click on a link to an address, whose answer may be a file, it
// looks for one for `glance` (the helper answers the click before the browser has the answer).
asio::awaitable<std::vector<std::string>> downloads_of_step(const BrowserConfig& config,
                                                            const std::set<std::string>& before,
                                                            bool expected,
                                                            std::chrono::milliseconds glance,
                                                            CancellationToken cancel) {
  if (config.download_dir.empty()) {
    co_return std::vector<std::string>{};
  }
  const auto new_names = [&] {
    std::vector<std::string> added;
    for (const auto& name : download_folder_names(config.download_dir)) {
      if (!before.contains(name)) {
        added.push_back(name);
      }
    }
    return added;
  };
  std::vector<std::string> added = new_names();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto give_up = started + config.download_wait;
  const auto look_until = started + glance;
  while ((std::ranges::any_of(added, download_in_progress) ||
          (added.empty() && (expected || std::chrono::steady_clock::now() < look_until))) &&
         !cancel.is_cancelled() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    added = new_names();
  }
  std::vector<std::string> done;
  for (const auto& name : added) {
    // The browser keeps an empty file at the final name while it writes the partial one.
    if (!download_in_progress(name) &&
        std::ranges::find(added, name + ".crdownload") == added.end()) {
      done.push_back(name);
    }
  }
  co_return done;
}

// A navigation the browser turned into a download opened no page but did what was asked.
EngineOutcome with_downloads(EngineOutcome outcome, bool navigating,
                             const std::vector<std::string>& names, const fs::path& folder) {
  std::string listed;
  for (const auto& name : names) {
    listed += (listed.empty() ? "" : ", ") + fmt::format("\"{}\"", truncate_chars(name, 200));
  }
  const std::string said =
      fmt::format("Downloaded {} into the folder {}.", listed, folder.string());
  if (navigating && broken_off(outcome)) {
    return text_outcome(
        "The address is a file rather than a page, so the tab stayed where it "
        "was. " +
        said);
  }
  outcome.text = std::string(trim_unicode(outcome.text)) + " " + said;
  return outcome;
}

asio::awaitable<EngineOutcome> run_on_session(std::shared_ptr<const BrowserConfig> config,
                                              std::optional<BrowserSession> session, Json arguments,
                                              std::optional<BrowserPageStep> step,
                                              std::optional<DescribedBrowserStep> described,
                                              CancellationToken cancel) {
  if (names_from_a_read(arguments)) {
    const bool hold = co_await read_names_hold(*config, *session);
    if (!hold) {
      co_return engine_error(kPageNamesStale);
    }
  }
  LinkFacts link;
  std::optional<CheckedField> checked;
  if (described) {
    const bool unchanged = co_await still_as_described(*config, *session, arguments, *step,
                                                       *described, cancel, link, checked);
    if (!unchanged) {
      co_return engine_error(kChangedSinceApproved);
    }
  }
  if (cancel.is_cancelled()) {
    co_return engine_error(kBrowserStopped);
  }
  const Json* op = json_map_get(arguments, "op");
  const bool acting = op != nullptr && op->is_string() && *op == "act";
  if (!acting && step->words == std::vector<std::string>{"snapshot", "-c"}) {
    EngineOutcome outcome = co_await read_page(*config, *session, cancel);
    co_return outcome;
  }
  if (acting) {
    if (std::optional<DialogAnswer> answer = dialog_answer_of(arguments)) {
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
  }
  const Json* action = json_map_get(arguments, "action");
  const bool may_download = acting && action != nullptr && action->is_string() &&
                            (*action == "navigate" || *action == "click");
  const bool navigating = may_download && *action == "navigate";
  std::set<std::string> files_before;
  if (may_download) {
    files_before = download_folder_names(config->download_dir);
  }
  EngineOutcome outcome =
      co_await act_on_page(config, std::move(for_step), std::move(arguments), std::move(step),
                           acting, show_value, cancel, std::move(checked), dialog_seen);
  if (may_download) {
    const bool expected =
        (navigating && broken_off(outcome)) || (!outcome.is_error && link.download);
    const std::chrono::milliseconds glance = !outcome.is_error && link.address
                                                 ? config->link_download_glance
                                                 : std::chrono::milliseconds::zero();
    const std::vector<std::string> downloaded =
        co_await downloads_of_step(*config, files_before, expected, glance, cancel);
    if (!downloaded.empty()) {
      outcome = with_downloads(std::move(outcome), navigating, downloaded, config->download_dir);
    }
  }
  if (acting && dialog_seen) {
    outcome = co_await dialogs_after_step(*config, *session, std::move(outcome), cancel);
  }
  co_return outcome;
}

}  // namespace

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
  const Json arguments_seen = arguments;
  std::optional<BrowserSession> held = *session;
  EngineOutcome outcome = co_await run_on_session(config, std::move(held), std::move(arguments),
                                                  std::move(*step), std::move(described), cancel);
  const Json* action = json_map_get(arguments_seen, "action");
  const bool input =
      action != nullptr && action->is_string() &&
      (*action == "fill" || *action == "type" || *action == "select" || *action == "press");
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
  co_return outcome;
}

}  // namespace nrv
