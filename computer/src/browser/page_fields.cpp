// The checks of a field to fill, type or select before the step, the commands that put its text
// in, and the field read back after it.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_read.hpp"
#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

Json field_attribute_commands(const std::string& ref) {
  return Json::array({Json::array({"get", "attr", ref, "type"}),
                      Json::array({"get", "attr", ref, "autocomplete"}),
                      Json::array({"get", "attr", ref, "aria-describedby"}),
                      Json::array({"get", "attr", ref, "contenteditable"})});
}

}  // namespace nrv
