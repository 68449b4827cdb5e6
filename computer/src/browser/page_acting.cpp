// An acting step on the page: the checks before it that everything the guard was shown is still
// in front, the checks of a field to fill, type or select, the step's own helper run, and the
// field read back after it.

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_read.hpp"
#include "browser/page_secrets.hpp"
#include "browser/page_step.hpp"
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

namespace {

// What the look in the page before a described act throws when the page is not as described.
constexpr std::string_view kChangedMark = "nrv-page-not-as-described";

// The helper's own answer to a click, which its JSON answer gives only as {"clicked": ref}.
constexpr std::string_view kHelperClickDone = "✓ Done";

// describe(el): how the focus probe names a focused element, {role, name, type, autocomplete}.
constexpr std::string_view kDescribeFocused = R"JS(
  const describe = (el) => {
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
    // A control that acts when pressed is named by its text, whether the element or its role
    // makes it one.
    const acts = tag === 'button' || tag === 'a' || type === 'submit' ||
      ['button', 'link', 'menuitem', 'tab', 'switch'].includes(role);
    const own = acts ? (el.innerText || el.value || '') : '';
    const name = [el.getAttribute('aria-label'), label, own, el.getAttribute('placeholder'),
      el.getAttribute('name')].find((v) => v) || '';
    return {role, name: name.slice(0, 200), type, autocomplete: el.getAttribute('autocomplete') || ''};
  };
)JS";

constexpr std::string_view kFindFocused = R"JS(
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
  // A page's scripts see a closed shadow root's host where the focus lies inside it: an element
  // that takes no focus of its own holds it in such a root, out of their reach.
  if (el.tabIndex < 0 && !el.hasAttribute('tabindex') && !el.isContentEditable &&
      !['input', 'textarea', 'select', 'button', 'a', 'area', 'summary'].includes(el.localName)) {
    return {unknown: true, host: true};
  }
  return describe(el);
)JS";

}  // namespace

std::string focused_field_script() {
  return std::string("(() => {") + std::string(kDescribeFocused) + std::string(kFindFocused) +
         "})()";
}

std::string describe_element_function() {
  return std::string("function () {") + std::string(kDescribeFocused) +
         "  const doc = this.ownerDocument;\n"
         "  if (this === doc.body || this === doc.documentElement) return null;\n"
         "  return describe(this);\n}";
}

namespace {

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

bool press_needs_focus_check(const BrowserPageRequest& request,
                             const StepDescription& description) {
  if (request.action != "press") {
    return false;
  }
  const std::string key = description.key.value_or("");
  return is_enter_or_space(key) || combo_types_text(key);
}

asio::awaitable<EngineOutcome> picture_outcome(const std::filesystem::path& file,
                                               PageSecrets secrets) {
  std::expected<EnginePicture, std::string> picture = std::unexpected(std::string());
  try {
    auto load = [file, secrets = std::move(secrets)] {
      return load_picture_cover_fit_png(file, secrets.boxes, secrets.view_width, kPagePictureSide);
    };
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

// Adds the option named by text (its value or label, as the helper matches them) to what the
// focused multi-select already holds: the helper's own select would drop the earlier choices.
// Answers the labels the list then holds, {chosen: null} when no option is so named, or null
// when the focused element is no multi-select.
std::string add_choice_script(const std::string& text) {
  return fmt::format(R"JS((() => {{
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  if (!el || el.localName !== 'select' || !el.multiple) return null;
  const want = {};
  const plain = (s) => String(s ?? '').replace(/[\u200B\u200C\u200D\u2060\uFEFF]/g, '')
      .replace(/\s+/g, ' ').trim();
  const options = Array.from(el.options);
  let found = options.filter((o) => o.value === want || o.label.trim() === want ||
      o.textContent.trim() === want);
  if (found.length === 0) found = options.filter((o) => plain(o.label) === plain(want));
  if (found.length === 0) return {{chosen: null}};
  if (found.some((o) => !o.selected)) {{
    for (const o of found) o.selected = true;
    el.dispatchEvent(new Event('input', {{bubbles: true}}));
    el.dispatchEvent(new Event('change', {{bubbles: true}}));
  }}
  return {{chosen: Array.from(el.selectedOptions).map((o) => plain(o.label))}};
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

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The commands that type a text of several lines into the field `ref`: its lines as keys, each
// line break inserted as text, never as a key.
Json typed_lines(const std::string& ref, std::string_view text) {
  Json commands = Json::array({Json::array({"focus", ref})});
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    if (end > at) {
      commands.push_back(Json::array({"keyboard", "type", std::string(text.substr(at, end - at))}));
    }
    if (end == text.size()) {
      break;
    }
    commands.push_back(Json::array({"keyboard", "inserttext", "\n"}));
    at = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
  }
  return commands;
}

// Whether a field that is not content-editable takes line breaks: a text area. The helper
// names both an input and a text area "textbox" and gives no tag, so a field with no type
// attribute counts as a text area only when it is laid out keeping its line breaks, as the
// browser lays out every text area and no input. An input of any type is one line; a field the
// answer says nothing of counts as one line, since a line break typed there may submit.
bool keeps_line_breaks(std::string_view type, const Json& styles_entry) {
  if (!type.empty()) {
    return false;
  }
  const Json* styles = entry_result(styles_entry, "styles");
  const Json* collapse = styles != nullptr && styles->is_object()
                             ? json_map_get(*styles, "white-space-collapse")
                             : nullptr;
  if (collapse == nullptr || !collapse->is_string()) {
    return false;
  }
  const std::string& value = collapse->get_ref<const std::string&>();
  return value == "preserve" || value == "preserve-breaks" || value == "break-spaces";
}

// The commands that check a field before a fill, type or select: enabled, read-only,
// content-editable, its type, what it holds (as a value and as text), the browser's name for a
// part of its own inputs and, for a list, its options; for a text with a line break, how the field
// lays out its text.
Json field_check_commands(const std::string& action, const std::string& ref,
                          std::string_view text) {
  Json commands = Json::array(
      {Json::array({"is", "enabled", ref}), Json::array({"get", "attr", ref, "readonly"}),
       Json::array({"get", "attr", ref, "contenteditable"}),
       Json::array({"get", "attr", ref, "type"}), Json::array({"get", "value", ref}),
       Json::array({"get", "text", ref}), Json::array({"get", "attr", ref, "pseudo"})});
  if (action == "select") {
    commands.push_back(Json::array({"get", "html", ref}));
    commands.push_back(Json::array({"get", "attr", ref, "multiple"}));
  } else if ((action == "fill" || action == "type") && has_line_break(text)) {
    commands.push_back(Json::array({"get", "styles", ref}));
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
    const Json* multiple = entry_result(entries[8], "value");
    facts.multiple = multiple != nullptr && multiple->is_string();
  }
  if ((action == "fill" || action == "type") && entries.size() > 7) {  // the text has a break
    facts.one_line = !facts.editable_host && !keeps_line_breaks(facts.type, entries[7]);
  }
  return facts;
}

// Refuses, before anything runs, what field_facts_of refuses; the checks in a run of their own.
asio::awaitable<std::expected<FieldFacts, EngineOutcome>> check_field(
    const BrowserConfig& config, const BrowserSession& session, const std::string& action,
    const std::string& ref, const std::string& text, const CancellationToken& cancel) {
  const Json commands = field_check_commands(action, ref, text);
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
  if (!result) {
    if (result.error() == kBrowserStopped || result.error() == kBrowserChangedBefore ||
        result.error() == kBrowserStepTooLong) {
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

// The outcome of an option added to a multi-select: what the list now holds.
EngineOutcome multiple_choice_outcome(const std::vector<Json>& entries, const std::string& text,
                                      const FieldFacts& facts) {
  const Json* result = entry_result(entries[1], "result");
  const Json* chosen =
      result != nullptr && result->is_object() ? json_map_get(*result, "chosen") : nullptr;
  if (chosen != nullptr && chosen->is_null()) {
    return engine_error(fmt::format("The list has no option \"{}\", so nothing was chosen. {}",
                                    text, offered_options(facts)));
  }
  if (chosen == nullptr || !chosen->is_array()) {
    return engine_error(kTextNotInField);
  }
  std::string listed;
  for (const Json& label : *chosen) {
    if (label.is_string()) {
      listed += fmt::format("{}{}", listed.empty() ? "" : ", ", label.get<std::string>());
    }
  }
  if (listed.empty()) {
    return engine_error(kTextNotInField);
  }
  return text_outcome(fmt::format("{} The list now holds: {}.", kBrowserStepCompleted,
                                  truncate_chars(listed, kDialogMessageChars)));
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
  // The step's own commands (a text of several lines takes several), then the read-back.
  if (entries->size() < 2 || !std::all_of(entries->begin(), entries->end(),
                                          [](const Json& e) { return entry_succeeded(e); })) {
    return failed_batch(output, entries);
  }
  const Json& read_back = entries->back();
  if (action == "select" && facts.multiple) {
    return multiple_choice_outcome(*entries, text, facts);
  }
  const bool whole = action == "fill" && (set_as_a_whole(facts.type) || facts.date_time_part);
  const Json* held = nullptr;
  std::string type = facts.type;
  if (whole) {
    const Json* result = entry_result(read_back, "result");
    held = result != nullptr && result->is_object() ? json_map_get(*result, "value") : nullptr;
    if (const std::optional<std::string> set_type =
            result != nullptr ? json_map_get_str(*result, "type") : std::nullopt) {
      type = ascii_lower(*set_type);
    }
  } else {
    held = entry_result(read_back, facts.editable_host ? "text" : "value");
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

// After a click on a check box, radio button or switch, the state it is left in: "The check box
// is now checked."; nothing for any other control, or when the page cannot tell.
asio::awaitable<std::optional<std::string>> checked_state(const BrowserConfig& config,
                                                          const BrowserSession& session,
                                                          const std::string& ref,
                                                          const CancellationToken& cancel) {
  const Json commands =
      Json::array({Json::array({"is", "checked", ref}), Json::array({"get", "attr", ref, "type"}),
                   Json::array({"get", "attr", ref, "role"})});
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
  if (!result) {
    co_return std::nullopt;
  }
  const auto entries = batch_entries(result->stdout_text);
  if (!entries || entries->size() != commands.size() || !entry_succeeded((*entries)[0])) {
    co_return std::nullopt;
  }
  auto attribute = [&](std::size_t at) {
    const Json* value = entry_result((*entries)[at], "value");
    return value != nullptr && value->is_string()
               ? ascii_lower(trim_unicode(value->get_ref<const std::string&>()))
               : std::string();
  };
  const std::string type = attribute(1);
  const std::string role = attribute(2);
  std::string_view kind;
  if (role == "switch") {
    kind = "switch";
  } else if (role == "radio" || role == "menuitemradio" || (role.empty() && type == "radio")) {
    kind = "radio button";
  } else if (role == "checkbox" || role == "menuitemcheckbox" ||
             (role.empty() && type == "checkbox")) {
    kind = "check box";
  } else {
    co_return std::nullopt;
  }
  const Json* checked = entry_result((*entries)[0], "checked");
  if (checked == nullptr || !checked->is_boolean()) {
    co_return std::nullopt;
  }
  if (kind == "switch") {
    co_return fmt::format("The switch is now {}.", checked->get<bool>() ? "on" : "off");
  }
  co_return fmt::format("The {} is now {}.", kind,
                        checked->get<bool>() ? "checked" : "not checked");
}

// The "@eN" of a click, fill or type by ref, whose control must be one the person can see.
std::optional<std::string> hidden_check_target(const BrowserPageRequest& request) {
  const std::string act = trimmed_entry(request.action).value_or("");
  if (act != "click" && act != "fill" && act != "type") {
    return std::nullopt;
  }
  return as_element_ref(trimmed_entry(request.target).value_or(""));
}

}  // namespace

Json field_attribute_commands(const std::string& ref) {
  return Json::array({Json::array({"get", "attr", ref, "type"}),
                      Json::array({"get", "attr", ref, "autocomplete"}),
                      Json::array({"get", "attr", ref, "aria-describedby"}),
                      Json::array({"get", "attr", ref, "contenteditable"})});
}

namespace {

// Where described_check_commands puts a fill's attributes, and what follows them: the field
// checks field_check_commands makes but those two reads, which the attributes already are.
constexpr std::size_t kTypeAttribute = 0;
constexpr std::size_t kEditableAttribute = 3;
constexpr std::size_t kFieldChecksAt = kDescribedAttributesAt + 4;
// In field_check_commands: what the attributes stand for.
constexpr std::size_t kEditableCheck = 2;
constexpr std::size_t kTypeCheck = 3;

bool read_by_the_attributes(std::size_t check) {
  return check == kEditableCheck || check == kTypeCheck;
}

}  // namespace

Json described_check_commands(const std::string& action, const std::string& ref,
                              std::string_view text) {
  Json commands = Json::array();
  if ((action != "fill" && action != "click") || !as_element_ref(ref)) {
    return commands;
  }
  // The first look also finds the hidden controls' boxes; the attributes and checks all lie
  // between the two looks, so that equal prints vouch for each of them.
  commands.push_back(Json::array({"eval", "-b", base64_encode(controls_and_hidden_script())}));
  if (action == "fill") {
    for (const Json& command : field_attribute_commands(ref)) {
      commands.push_back(command);
    }
    const Json checks = field_check_commands(action, ref, text);
    for (std::size_t i = 0; i < checks.size(); ++i) {
      if (!read_by_the_attributes(i)) {
        commands.push_back(checks[i]);
      }
    }
  }
  commands.push_back(Json::array({"get", "box", ref}));
  commands.push_back(Json::array({"eval", "-b", base64_encode(controls_print_script())}));
  return commands;
}

Json identity_and_controls_command(bool first) {
  const std::string seen =
      first ? controls_and_hidden_script() : "({controls: " + controls_print_script() + "})";
  // A page whose scripts make the look throw keeps its identity: the look is then only missing.
  const std::string script = fmt::format(R"JS((() => {{
  const page = {};
  try {{
    const seen = {};
    page.controls = seen.controls;
    if (Array.isArray(seen.hidden)) page.hidden = seen.hidden;
  }} catch (e) {{
    page.controls = null;
  }}
  return page;
}})())JS",
                                         kPageIdentityScript, seen);
  return Json::array({"eval", "-b", base64_encode(script)});
}

Json take_controls_entry(Json& entry, bool first) {
  Json look{{"success", false}};
  const Json* read = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  if (read == nullptr || !read->is_object()) {
    return look;
  }
  Json& page = entry["result"]["result"];
  if (const Json* controls = json_map_get(page, "controls"); controls != nullptr) {
    Json seen = *controls;
    if (first) {
      seen = Json{{"controls", *controls}};
      if (const Json* hidden = json_map_get(page, "hidden"); hidden != nullptr) {
        seen["hidden"] = *hidden;
      }
    }
    look = Json{{"success", true}, {"result", Json{{"result", std::move(seen)}}}};
  }
  page.erase("controls");
  page.erase("hidden");
  return look;
}

namespace {

// The controls' text of a controls_print_script entry, or of controls_and_hidden_script's.
std::optional<std::string> controls_of(const Json& entry) {
  const Json* result = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  if (result != nullptr && result->is_object()) {
    result = json_map_get(*result, "controls");
  }
  if (result == nullptr || !result->is_string()) {
    return std::nullopt;
  }
  return result->get<std::string>();
}

// The hidden controls' boxes of a controls_and_hidden_script entry, as the entry of
// hidden_controls_script's own evaluation would give them.
Json hidden_boxes_entry(const Json& entry) {
  const Json* result = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  const Json* hidden =
      result != nullptr && result->is_object() ? json_map_get(*result, "hidden") : nullptr;
  if (hidden == nullptr || !hidden->is_array()) {
    return Json{{"success", false}};
  }
  return Json{{"success", true}, {"result", Json{{"result", Json{{"hidden", *hidden}}}}}};
}

// Whether the box the helper gives for a ref is one of the printed controls' boxes: the page's
// scripts see that control (it lies in no closed shadow root), so the print covers it.
bool box_among_controls(const Json& box_entry, const std::string& controls) {
  const Json* box = entry_succeeded(box_entry) ? json_map_get(box_entry, "result") : nullptr;
  auto printed = read_json(controls);
  if (box == nullptr || !box->is_object() || !printed || !printed->is_array()) {
    return false;
  }
  const std::array<std::string_view, 4> keys{"x", "y", "width", "height"};
  constexpr std::size_t kBoxAt = 10;            // where a printed control's box starts
  constexpr std::size_t kPrinted = kBoxAt + 5;  // its kind and states, box, and what it holds
  for (const Json& control : *printed) {
    if (!control.is_array() || control.size() != kPrinted) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < keys.size() && same; ++i) {
      const Json* given = json_map_get(*box, keys[i]);
      const Json& seen = control[kBoxAt + i];
      same = given != nullptr && given->is_number() && seen.is_number() &&
             std::abs(given->get<double>() - seen.get<double>()) < 0.5;
    }
    if (same) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<DescribedChecks> described_checks_of(const std::string& action,
                                                   const std::string& ref, std::string_view text,
                                                   std::span<const Json> entries) {
  if (entries.size() != described_check_commands(action, ref, text).size() || entries.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> before = controls_of(entries.front());
  if (!before || controls_of(entries.back()) != before) {
    return std::nullopt;
  }
  DescribedChecks checks;
  checks.controls = *before;
  if (action == "fill") {
    // The checks as field_check_commands orders them, the attributes standing for their reads.
    const std::span<const Json> attributes = entries.subspan(kDescribedAttributesAt, 4);
    std::size_t next = kFieldChecksAt;
    const std::size_t count = field_check_commands(action, ref, text).size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i == kEditableCheck) {
        checks.field.push_back(attributes[kEditableAttribute]);
      } else if (i == kTypeCheck) {
        checks.field.push_back(attributes[kTypeAttribute]);
      } else {
        checks.field.push_back(entries[next++]);
      }
    }
  }
  const Json& box = entries[entries.size() - 2];
  checks.hidden = {box, hidden_boxes_entry(entries.front())};
  if (!box_among_controls(box, checks.controls)) {
    return std::nullopt;
  }
  return checks;
}

namespace {

// A script that throws unless the page is the described document (address and time origin) and
// its controls are as described; run right before the act in a batch that stops at a failure,
// so nothing reaches a page that changed.
std::string as_described_script(const Json& identity, const std::string& controls) {
  const Json* page = identity.is_array() && identity.size() == 2 ? &identity[1] : nullptr;
  const Json* url = page != nullptr ? json_map_get(*page, "url") : nullptr;
  const Json* time_origin = page != nullptr ? json_map_get(*page, "timeOrigin") : nullptr;
  const Json wanted{{"url", url != nullptr ? *url : Json()},
                    {"timeOrigin", time_origin != nullptr ? *time_origin : Json()},
                    {"controls", controls}};
  return fmt::format(R"JS((() => {{
  const wanted = {};
  if (location.href !== wanted.url || performance.timeOrigin !== wanted.timeOrigin ||
      {} !== wanted.controls) {{
    throw new Error('{}');
  }}
  return true;
}})())JS",
                     write_json(wanted), controls_print_script(), kChangedMark);
}

}  // namespace

asio::awaitable<std::optional<EngineOutcome>> act_as_described(
    const BrowserConfig& config, const BrowserSession& session, const BrowserPageRequest& request,
    const BrowserPageStep& step, const DescribedBrowserStep& described, bool show_value,
    const CancellationToken& cancel, LinkFacts& link, bool& dialog_seen, bool checkable) {
  const std::string action = trimmed_entry(request.action).value_or("");
  const std::optional<std::string> ref = as_element_ref(trimmed_entry(request.target).value_or(""));
  const std::string text = request.text.value_or("");
  if (!described.checks || !ref || !described.frame_refs.empty() ||
      !described.entered_frames.empty() || is_dialog_identity(described.page_identity) ||
      described.port != session.port || described.browser_id != session.browser_id) {
    co_return std::nullopt;
  }
  const DescribedChecks& checks = *described.checks;
  // Whatever the description's checks refuse, or leave to a step of several commands, takes the
  // checks one by one, which answer as they always have.
  const std::optional<std::vector<std::string>> hidden =
      hidden_of_entries({ref->substr(1)}, checks.hidden);
  if (!hidden || !hidden->empty()) {
    co_return std::nullopt;
  }
  Json commands = Json::array({Json::array(
      {"eval", "-b",
       base64_encode(as_described_script(described.page_identity, checks.controls))})});
  std::optional<FieldFacts> field;
  if (action == "fill") {
    CheckedField facts = field_facts_of(action, checks.field);
    auto batch = step.batch_input ? read_json(*step.batch_input) : std::unexpected(std::string());
    if (!facts || facts->one_line || has_line_break(text) || set_as_a_whole(facts->type) ||
        facts->date_time_part || !batch || !batch->is_array() || batch->size() != 1) {
      co_return std::nullopt;
    }
    // What the field held before is the description's: the look proves it unchanged, as the
    // print holds what each control holds.
    field = std::move(*facts);
    commands.push_back((*batch)[0]);
    commands.push_back(Json::array({"get", field->editable_host ? "text" : "value", *ref}));
  } else if (action == "click") {
    commands.push_back(Json::array({"get", "attr", *ref, "download"}));
    commands.push_back(Json::array({"get", "attr", *ref, "href"}));
    commands.push_back(Json::array({"click", *ref}));
  } else {
    co_return std::nullopt;
  }
  StepResult result = co_await run_helper_batch(config, session, commands, /*bail=*/true, cancel);
  if (!result) {
    co_return engine_error(result.error());
  }
  dialog_seen =
      mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text);
  const std::optional<std::vector<Json>> entries = batch_entries(result->stdout_text);
  if (entries && !entries->empty() && !entry_succeeded(entries->front())) {
    co_return std::nullopt;  // stopped at the check: nothing after it ran
  }
  if (!entries) {
    co_return failed_batch(*result, entries);
  }
  if (field) {
    StepOutput acted = *result;
    acted.stdout_text = write_json(Json(std::vector<Json>(entries->begin() + 1, entries->end())));
    co_return read_back_outcome(acted, action, text, *field,
                                show_value && field->type != "password");
  }
  if (entries->size() < 3 || !entry_succeeded((*entries)[1]) || !entry_succeeded((*entries)[2])) {
    co_return std::nullopt;  // stopped before the click
  }
  // Read only to wait for what the click may save; it decides nothing.
  const Json* download = json_map_get((*entries)[1], "result");
  const Json* named =
      download != nullptr && download->is_object() ? json_map_get(*download, "value") : nullptr;
  link.download = named != nullptr && named->is_string();
  const Json* href = json_map_get((*entries)[2], "result");
  const std::optional<std::string> written =
      href != nullptr && href->is_object() ? attribute_value(*href) : std::nullopt;
  link.address = written.has_value();
  link.href = written.value_or("");
  if (entries->size() != commands.size() || !entry_succeeded(entries->back())) {
    const std::string detail =
        entries->size() == commands.size() ? entry_error(entries->back()) : std::string();
    co_return failure("The browser step failed", detail, /*acting=*/true);
  }
  std::string answer(kHelperClickDone);
  if (checkable) {
    const std::optional<std::string> state = co_await checked_state(config, session, *ref, cancel);
    if (state) {
      answer += " " + *state;
    }
  }
  co_return text_outcome(std::move(answer));
}

asio::awaitable<bool> still_as_described(const BrowserConfig& config, const BrowserSession& session,
                                         const BrowserPageRequest& request,
                                         const BrowserPageStep& step,
                                         const DescribedBrowserStep& described,
                                         const CancellationToken& cancel, LinkFacts& link,
                                         std::optional<CheckedField>& checked,
                                         std::optional<std::vector<std::string>>& hidden) {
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
    if (request.target) {
      target = as_element_ref(*request.target);
    }
    if (!target) {
      co_return false;
    }
    commands.push_back(Json::array({"get", "attr", *target, "type"}));
    commands.push_back(Json::array({"get", "attr", *target, "autocomplete"}));
  }
  const std::string action = request.action.value_or("");
  const std::size_t check_at = commands.size();
  std::size_t check_count = 0;
  if (target) {
    const std::string text = request.text.value_or("");
    for (const Json& command : field_check_commands(action, *target, text)) {
      commands.push_back(command);
      ++check_count;
    }
  }
  std::optional<std::string> clicked;
  if (action == "click") {
    if (request.target) {
      clicked = as_element_ref(*request.target);
    }
  }
  const std::size_t link_at = commands.size();
  if (clicked) {
    commands.push_back(Json::array({"get", "attr", *clicked, "download"}));
    commands.push_back(Json::array({"get", "attr", *clicked, "href"}));
  }
  const bool focus = press_needs_focus_check(request, described.description);
  if (focus) {
    commands.push_back(Json::array({"eval", "-b", base64_encode(focused_field_script())}));
  }
  // Whether the control or a frame it lies in is hidden from the person, which the step's own
  // run would otherwise ask first.
  std::vector<std::string> hidden_asked;
  if (const std::optional<std::string> acted_on = hidden_check_target(request)) {
    hidden_asked.push_back(acted_on->substr(1));
    hidden_asked.insert(hidden_asked.end(), described.frame_refs.begin(),
                        described.frame_refs.end());
  }
  const std::size_t hidden_at = commands.size();
  if (!hidden_asked.empty()) {
    for (const Json& command : hidden_check_commands(hidden_asked)) {
      commands.push_back(command);
    }
  }
  const std::size_t hidden_end = commands.size();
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
    const std::optional<std::string> written =
        href != nullptr ? attribute_value(*href) : std::nullopt;
    link.address = written.has_value();
    link.href = written.value_or("");
  }
  if (!hidden_asked.empty()) {
    hidden = hidden_of_entries(
        hidden_asked, std::span<const Json>(got.begin() + static_cast<std::ptrdiff_t>(hidden_at),
                                            got.begin() + static_cast<std::ptrdiff_t>(hidden_end)));
  }
  if (focus) {
    const Json* answer = batch_result(got[hidden_at - 1]);
    if (answer == nullptr || !answer->contains("result")) {
      co_return false;
    }
    Json asked = (*answer)["result"];
    const Json focused =
        co_await focus_behind_host(config, session, described.page_identity, std::move(asked));
    if (!focus_matches(focused, described.description)) {
      co_return false;
    }
  }
  if (target || focus || clicked) {
    co_return page_identity_of(got[got.size() - 2], got.back()) == described.page_identity;
  }
  co_return true;
}

asio::awaitable<EngineOutcome> act_on_page(
    std::shared_ptr<const BrowserConfig> config, std::optional<BrowserSession> session,
    BrowserPageRequest request, std::optional<BrowserPageStep> step, bool acting, bool show_value,
    CancellationToken cancel, std::optional<CheckedField> checked, bool& dialog_seen,
    std::vector<std::string> frame_refs, std::optional<std::vector<std::string>> hidden_known,
    bool checkable) {
  // A control the person cannot see, or one inside a frame they cannot see, is often a page's
  // trap for automated filling: acting on it does what no person would.
  if (const std::optional<std::string> ref =
          acting ? hidden_check_target(request) : std::optional<std::string>()) {
    std::vector<std::string> hidden;
    if (hidden_known) {
      hidden = std::move(*hidden_known);
    } else {
      std::vector<std::string> asked;
      asked.push_back(ref->substr(1));
      asked.insert(asked.end(), frame_refs.begin(), frame_refs.end());
      hidden = co_await hidden_refs(*config, *session, asked, cancel);
    }
    if (!hidden.empty()) {
      co_return engine_error(fmt::format(
          "{} is hidden from the person, so nothing was done: a page may keep such a control "
          "to catch automated input. Act on the control that shows (read the page for its "
          "@ref).",
          *ref));
    }
  }
  // A fill, type or select by ref is checked before and read back after, in the same run.
  std::optional<FieldFacts> field;
  std::string action;
  std::string text;
  if (step->batch_input && !step->words.empty()) {
    action = request.action.value_or("");
    text = request.text.value_or("");
    std::optional<std::string> ref;
    if (request.target) {
      ref = as_element_ref(*request.target);
    }
    if (action == "type" && text.find('\t') != std::string::npos) {
      co_return engine_error(kTabNotTyped);
    }
    if (ref) {
      // Made with the recheck of a described step, else in a run of their own.
      if (!checked) {
        checked = co_await check_field(*config, *session, action, *ref, text, cancel);
      }
      CheckedField facts = std::move(*checked);
      if (!facts) {
        co_return std::move(facts.error());
      }
      field = std::move(*facts);
      if (field->one_line && has_line_break(text)) {
        co_return engine_error(kLineBreakInOneLineField);
      }
      Json commands = Json::array({Json::array(), Json::array({"get", "", *ref})});
      auto batch = read_json(*step->batch_input);
      if (action == "select" && field->multiple) {
        step->batch_input = write_json(
            Json::array({Json::array({"focus", *ref}),
                         Json::array({"eval", "-b", base64_encode(add_choice_script(text))})}));
      } else if (action == "fill" && (set_as_a_whole(field->type) || field->date_time_part)) {
        commands =
            Json::array({Json::array({"focus", *ref}),
                         Json::array({"eval", "-b", base64_encode(whole_value_script(text))})});
        step->batch_input = write_json(commands);
      } else if (action == "type" && has_line_break(text)) {
        // In a field of several lines a line break is text: typed as the Enter key, a chat's
        // page would send the message.
        commands = typed_lines(*ref, text);
        commands.push_back(Json::array({"get", field->editable_host ? "text" : "value", *ref}));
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

  if (step->batch_input && !field) {
    // A search by label takes the first field it finds, which may be one the person cannot
    // see; when exactly one of the named fields shows, that one is filled.
    auto batch = read_json(*step->batch_input);
    if (batch && batch->is_array() && batch->size() == 1 && (*batch)[0].is_array() &&
        (*batch)[0].size() == 5 && (*batch)[0][0] == "find" && (*batch)[0][1] == "label" &&
        (*batch)[0][3] == "fill" && (*batch)[0][2].is_string()) {
      const Json look = Json::array({Json::array(
          {"eval", "-b", base64_encode(shown_field_script((*batch)[0][2].get<std::string>()))})});
      auto looked = co_await run_batch(*config, *session, look, cancel);
      const Json* result =
          looked && looked->size() == 1 ? entry_result((*looked)[0], "result") : nullptr;
      const Json* shown = result != nullptr ? json_map_get(*result, "shown") : nullptr;
      if (shown != nullptr && shown->is_string()) {
        step->batch_input =
            write_json(Json::array({Json::array({"fill", *shown, (*batch)[0][4]})}));
      }
    }
  }

  std::vector<std::string> words{"--cdp",
                                 helper_browser_address(session->port, session->browser_id)};
  words.insert(words.end(), step->words.begin(), step->words.end());
  std::optional<TempFolder> folder;
  std::filesystem::path picture_file;
  // Where the page's secret fields lie, read before the picture and again after it: a picture is
  // given only with them covered, and not at all when they moved meanwhile.
  std::optional<std::string> pictured_tab;
  std::optional<PageSecrets> secrets_before;
  if (step->screenshot) {
    std::vector<std::string> list_words{"tab", "list"};
    auto tabs = co_await call_browser_helper(*config, *session, std::move(list_words), cancel);
    pictured_tab = tabs ? active_tab_target(*tabs) : std::nullopt;
    if (pictured_tab) {
      secrets_before = co_await page_secrets(*config->system, session->port, *pictured_tab);
    }
    if (!secrets_before) {
      co_return engine_error(kPagePictureSecretsUnknown);
    }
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
    std::optional<PageSecrets> secrets_after =
        co_await page_secrets(*config->system, session->port, *pictured_tab);
    if (!secrets_after) {
      co_return engine_error(kPagePictureSecretsUnknown);
    }
    if (*secrets_after != *secrets_before) {
      co_return engine_error(kPagePictureSecretsMoved);
    }
    EngineOutcome outcome = co_await picture_outcome(picture_file, std::move(*secrets_after));
    co_return outcome;  // the folder goes with it
  }
  std::string answer = truncate_chars(trim_unicode(result->stdout_text), kBrowserAnswerChars);
  if (answer.empty()) {
    answer = "Done.";
  }
  if (const std::optional<std::string> clicked =
          checkable && trimmed_entry(request.action) == std::optional<std::string>("click")
              ? as_element_ref(trimmed_entry(request.target).value_or(""))
              : std::nullopt) {
    const std::optional<std::string> state =
        co_await checked_state(*config, *session, *clicked, cancel);
    if (state) {
      answer += " " + *state;
    }
  }
  co_return text_outcome(std::move(answer));
}

}  // namespace nrv
