/*
 * Turns the arguments of a browser_page call into a BrowserPageStep: the helper's command words, a
 * JSON batch to give it as input when there is one, and whether the answer is a screenshot.
 * read_browser_page_request copies the string fields and the amount, and parse_browser_page sends
 * op read or act to parse_read or parse_act. Each check that fails answers with the text the
 * caller is refused with. The rest serve the steps around it: telling a dialog answer from a
 * request, matching a name against a read's refs or a snapshot's date and time fields, and shaping
 * a helper's failure text.
 */
#include "nrv/computer/browser_page.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

namespace {

// ASCII only, so the result does not depend on the locale the way std::isalpha does.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The entry when it is a text that is not blank, untrimmed.
std::optional<std::string> text_field(const std::optional<std::string>& entry) {
  // A whitespace-only text counts as absent, but a text that is kept is returned with its spaces,
  // so an action of " click" later matches no action.
  if (!entry || is_blank(*entry)) {
    return std::nullopt;
  }
  return entry;
}

std::optional<std::string> text_entry(const Json& arguments, std::string_view key) {
  const Json* value = json_map_get(arguments, key);
  // A key given with another JSON type, such as a number or null, reads as absent, the same as a
  // missing key.
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// Control characters C0, DEL and C1 (U+0080..U+009F, written 0xC2 0x80..0x9F in UTF-8).
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) {
      return true;
    }
    // A 0xC2 as the last byte has no following byte to check and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

using Words = std::vector<std::string>;

// A step of bare command words: no batch input and no screenshot.
BrowserPageStep words_step(Words words) { return BrowserPageStep{std::move(words), {}, false}; }

std::expected<BrowserPageStep, std::string> parse_read(const BrowserPageRequest& request) {
  // An absent or blank view reads the page's compact snapshot.
  const std::string view = text_field(request.view).value_or("snapshot");
  if (view == "snapshot") {
    return words_step({"snapshot", "-c"});
  }
  if (view == "tabs") {
    return words_step({"tab", "list"});
  }
  if (view == "screenshot") {
    return BrowserPageStep{{"screenshot"}, {}, true};
  }
  return std::unexpected(fmt::format("browser_page can't read {}.", view));
}

std::expected<BrowserPageStep, std::string> parse_scroll(const BrowserPageRequest& request,
                                                         const std::optional<std::string>& target) {
  // With a target, direction and amount are ignored, and only an @ref is accepted.
  if (target) {
    if (!is_element_ref(*target)) {
      return std::unexpected("scroll's target is an @ref to bring into view.");
    }
    return words_step({"scrollintoview", *target});
  }
  const std::string direction = text_field(request.direction).value_or("down");
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
    return std::unexpected("scroll goes up, down, left or right.");
  }
  std::int64_t amount = kScrollAmountDefault;
  // amount_given tells a given amount that is no integer (json_integer gave nothing) apart from no
  // amount at all. The first is refused and the second takes the default; an amount of 250 going
  // down gives the words scroll down 250.
  if (request.amount_given) {
    const std::optional<std::int64_t>& integer = request.amount;
    if (!integer || *integer < 1 || *integer > kScrollAmountMax) {
      return std::unexpected("scroll amount is 1-10000 pixels.");
    }
    amount = *integer;
  }
  return words_step({"scroll", direction, std::to_string(amount)});
}

std::expected<BrowserPageStep, std::string> parse_act(const BrowserPageRequest& request) {
  const std::optional<std::string> action = text_field(request.action);
  if (!action) {
    return std::unexpected("browser_page act needs an action.");
  }
  const std::optional<std::string> target = text_field(request.target);
  const std::string text = request.text.value_or("");
  // Checked before the action is known, so even back or reload with an over-long text is refused.
  if (utf16_length(text) > kBrowserTextLimit) {
    return std::unexpected(fmt::format("text is at most {} characters.", kBrowserTextLimit));
  }
  const std::string& act = *action;
  if (act == "back" || act == "forward" || act == "reload") {
    return words_step({act});
  }
  if (act == "navigate") {
    const std::optional<std::string> url = text_field(request.url);
    if (!url) {
      return std::unexpected("navigate needs a url.");
    }
    auto valid = validate_page_url(*url);
    if (!valid) {
      return std::unexpected(std::move(valid.error()));
    }
    return words_step({"open", std::move(*valid)});
  }
  if (act == "tab_new") {
    const std::optional<std::string> url = text_field(request.url);
    if (!url) {
      return words_step({"tab", "new"});
    }
    auto valid = validate_page_url(*url);
    if (!valid) {
      return std::unexpected(std::move(valid.error()));
    }
    return words_step({"tab", "new", std::move(*valid)});
  }
  // tab_close without a tab closes the current one; tab_switch has no such default.
  if (act == "tab_close" || act == "tab_switch") {
    const std::optional<std::string> tab = text_field(request.tab);
    if (!tab) {
      if (act == "tab_switch") {
        return std::unexpected("tab_switch needs a tab such as t2.");
      }
      return words_step({"tab", "close"});
    }
    if (!is_tab_name(*tab)) {
      return std::unexpected("A tab is named like t2 (from the tab list).");
    }
    if (act == "tab_switch") {
      return words_step({"tab", *tab});
    }
    return words_step({"tab", "close", *tab});
  }
  if (act == "press") {
    // The key is taken from text, or from target when text is empty, and must pass is_key_name's
    // shape check before helper_knows_key.
    std::string key = !text.empty() ? text : target.value_or("");
    if (!is_key_name(key)) {
      return std::unexpected("press needs a key such as Enter, Tab or Control+a.");
    }
    if (!helper_knows_key(key)) {
      return std::unexpected(fmt::format(
          "The browser doesn't know the key {}, so nothing was pressed. Name keys as Enter, Tab, "
          "ArrowDown, PageUp, F5 or Control+a do.",
          key));
    }
    return words_step({"press", std::move(key)});
  }
  if (act == "scroll") {
    return parse_scroll(request, target);
  }
  if (act == "click" || act == "fill" || act == "type" || act == "select") {
    if (!target) {
      return std::unexpected(fmt::format("{} needs a target.", act));
    }
    // A target that is no @ref is a visible name: a click finds it by its text, and a fill finds
    // it by its label.
    const bool by_ref = is_element_ref(*target);
    if (act == "click") {
      if (by_ref) {
        return words_step({"click", *target});
      }
      auto name = plain_element_name(*target);
      if (!name) {
        return std::unexpected(std::move(name.error()));
      }
      return words_step({"find", "text", std::move(*name), "click"});
    }
    if (act == "select") {
      if (!by_ref) {
        return std::unexpected(
            "select needs the list's @ref from the last page read (computer_page_read).");
      }
      if (text.empty()) {
        return std::unexpected("select needs a value.");
      }
      // Through batch_request, the value travels in the helper's JSON input rather than as a
      // command word.
      return batch_request({"select", *target, text});
    }
    if (by_ref) {
      return batch_request({act, *target, text});
    }
    // By name, only fill is accepted, and not with a text beginning with '-'.
    if (act == "type" || text.starts_with('-')) {
      return std::unexpected(fmt::format(
          "{} needs the field's @ref from the last page read (computer_page_read).", act));
    }
    auto name = plain_element_name(*target);
    if (!name) {
      return std::unexpected(std::move(name.error()));
    }
    return batch_request({"find", "label", std::move(*name), "fill", text});
  }
  return std::unexpected(fmt::format("browser_page can't {}.", act));
}

// The role is trimmed and lower-cased before the compare, so " TextBox" counts; a missing or
// non-string role is no field.
bool is_field_role(const Json& entry) {
  const Json* role = json_map_get(entry, "role");
  std::string text;
  if (role != nullptr && role->is_string()) {
    text = unicode_lower(trim_unicode(role->get_ref<const std::string&>()));
  }
  return text == "textbox" || text == "combobox" || text == "searchbox" || text == "spinbutton";
}

}  // namespace

std::optional<DialogAnswer> dialog_answer_of(const BrowserPageRequest& request) {
  // op and action are compared as given, untrimmed, and any op but act answers no dialog.
  if (request.op.value_or("") != "act") {
    return std::nullopt;
  }
  const std::string action = request.action.value_or("");
  if (action == "fill") {
    if (unicode_lower(trim_unicode(request.target.value_or(""))) != "prompt") {
      return std::nullopt;
    }
    // Filling the target named prompt (any case, trimmed) accepts the dialog with the text, which
    // is empty when none was given.
    return DialogAnswer{.accept = true, .text = request.text.value_or("")};
  }
  if (action != "press") {
    return std::nullopt;
  }
  const std::string text = request.text.value_or("");
  // As in parse_act, text wins over target. ENTER and Return accept, Esc and Escape dismiss, and
  // any other key answers nothing.
  const std::string key = ascii_lower(!text.empty() ? text : request.target.value_or(""));
  if (key == "enter" || key == "return") {
    return DialogAnswer{.accept = true, .text = std::nullopt};
  }
  if (key == "escape" || key == "esc") {
    return DialogAnswer{.accept = false, .text = std::nullopt};
  }
  return std::nullopt;
}

bool is_element_ref(std::string_view text) {
  // An @ref is @e followed by one to six digits, for example @e12. @e alone or @e1234567 fails on
  // length, and every character after @e must be a digit.
  if (text.size() < 3 || text.size() > 8 || !text.starts_with("@e")) {
    return false;
  }
  for (char c : text.substr(2)) {
    if (!ascii_digit(c)) {
      return false;
    }
  }
  return true;
}

bool is_tab_name(std::string_view text) {
  // A tab name starts with a letter and holds at most 40 letters, digits, '-' and '_', such as t2.
  if (text.empty() || text.size() > 40 || !ascii_letter(text.front())) {
    return false;
  }
  for (char c : text) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

bool is_key_name(std::string_view text) {
  if (text.empty() || text.size() > 40) {
    return false;
  }
  // piece_empty tracks whether the piece since the last '+' has a character yet. Control+a passes,
  // while +a, Control+ and a++b fail because a '+' meets an empty piece or the text ends on one.
  bool piece_empty = true;
  for (char c : text) {
    if (c == '+') {
      if (piece_empty) {
        return false;
      }
      piece_empty = true;
    } else if (ascii_letter(c) || ascii_digit(c)) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

bool helper_knows_key(std::string_view combo) {
  // Modifiers and the lower-case names the helper reads in any case; other key names only as
  // the page's own key values are written.
  static constexpr std::array<std::string_view, 7> kModifiers{"control", "ctrl", "shift",  "alt",
                                                              "meta",    "cmd",  "command"};
  static constexpr std::array<std::string_view, 20> kAnyCase{
      "enter",     "return",     "tab",    "escape",   "esc",   "space",   "backspace",
      "delete",    "up",         "down",   "left",     "right", "arrowup", "arrowdown",
      "arrowleft", "arrowright", "pageup", "pagedown", "home",  "end"};
  static constexpr std::array<std::string_view, 36> kExact{"Insert",
                                                           "Shift",
                                                           "Control",
                                                           "Meta",
                                                           "Alt",
                                                           "AltGraph",
                                                           "CapsLock",
                                                           "NumLock",
                                                           "ScrollLock",
                                                           "Pause",
                                                           "ContextMenu",
                                                           "PrintScreen",
                                                           "Clear",
                                                           "Help",
                                                           "Cancel",
                                                           "Again",
                                                           "Copy",
                                                           "Cut",
                                                           "Paste",
                                                           "Undo",
                                                           "Redo",
                                                           "Find",
                                                           "Select",
                                                           "ZoomIn",
                                                           "ZoomOut",
                                                           "Power",
                                                           "Eject",
                                                           "MediaPlayPause",
                                                           "MediaStop",
                                                           "MediaTrackNext",
                                                           "MediaTrackPrevious",
                                                           "AudioVolumeUp",
                                                           "AudioVolumeDown",
                                                           "AudioVolumeMute",
                                                           "BrowserBack",
                                                           "BrowserForward"};
  auto in = [](const auto& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
  };
  // Every piece before a '+' must be a modifier, in any case, and the last piece is the key. For
  // Control+Shift+PageDown, control and shift pass and pagedown is in kAnyCase, so the answer is
  // true; Ctrl+Foo fails at the end.
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = combo.find('+', start);
    // On the last piece plus is npos, and substr clamps the count to the rest of the text.
    const std::string_view piece = combo.substr(start, plus - start);
    const std::string lower = ascii_lower(piece);
    if (plus != std::string_view::npos) {
      if (!in(kModifiers, lower)) {
        return false;
      }
      start = plus + 1;
      continue;
    }
    // Any single character is a key. Exact-case names must match as written, so insert fails where
    // Insert passes.
    if (piece.size() == 1 || in(kAnyCase, lower) || in(kExact, piece)) {
      return true;
    }
    // F1 to F24
    if (piece.size() >= 2 && piece.size() <= 3 && piece.front() == 'F' && piece[1] != '0') {
      // F plus one or two digits not starting with 0. F5 and F24 pass, F25 computes 25 and fails,
      // F0 and F05 skip this branch and fail, and F1x fails on its letter.
      int number = 0;
      for (char c : piece.substr(1)) {
        if (!ascii_digit(c)) {
          return false;
        }
        number = number * 10 + (c - '0');
      }
      return number >= 1 && number <= 24;
    }
    return false;
  }
}

std::expected<std::string, std::string> plain_element_name(std::string_view text) {
  // The 300 limit counts bytes, not characters.
  if (text.starts_with('-') || has_control_char(text) || text.size() > 300) {
    return std::unexpected(std::string(kNameByRefRefusal));
  }
  return std::string(text);
}

std::expected<std::string, std::string> validate_page_url(std::string_view text) {
  auto url = Url::parse(text);
  // A text that does not parse, or any scheme but http and https, is refused. A URL that is kept
  // is returned as the parser writes it back (href), not as it was given.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
    return std::unexpected(std::string(kOnlyHttpRefusal));
  }
  return std::string(url->href());
}

BrowserPageStep batch_request(const std::vector<std::string>& words) {
  // The helper gets [[word, ...]], a batch of one command, on its input. With --bail it stops at a
  // command that fails, and --json gives the answer batch_succeeded reads.
  Json inner = Json::array();
  for (const auto& word : words) {
    inner.push_back(word);
  }
  Json outer = Json::array();
  outer.push_back(std::move(inner));
  // No "--omit-command": the pinned helper does not know it; its answer is never shown anyway.
  return BrowserPageStep{{"batch", "--bail", "--json"}, write_json(outer), false};
}

BrowserPageRequest read_browser_page_request(const Json& arguments) {
  BrowserPageRequest request;
  request.op = text_entry(arguments, "op");
  request.view = text_entry(arguments, "view");
  request.action = text_entry(arguments, "action");
  request.target = text_entry(arguments, "target");
  request.text = text_entry(arguments, "text");
  request.url = text_entry(arguments, "url");
  request.tab = text_entry(arguments, "tab");
  request.direction = text_entry(arguments, "direction");
  // A key given at all marks amount_given, even as null or text, and amount then holds what
  // json_integer makes of it.
  if (const Json* given = json_map_get(arguments, "amount"); given != nullptr) {
    request.amount_given = true;
    request.amount = json_integer(*given);
  }
  return request;
}

// Unlike text_field, this answers the trimmed text; a blank text gives nothing.
std::optional<std::string> trimmed_entry(const std::optional<std::string>& entry) {
  if (!entry) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode(*entry);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::expected<BrowserPageStep, std::string> parse_browser_page(const BrowserPageRequest& request) {
  // op must be read or act exactly, so a padded op such as " read" is refused.
  const std::optional<std::string> op = text_field(request.op);
  if (op == "read") {
    return parse_read(request);
  }
  if (op == "act") {
    return parse_act(request);
  }
  return std::unexpected("browser_page needs op read or act.");
}

std::optional<std::string> json_map_get_str(const Json& value, std::string_view key) {
  // Answers the trimmed string under key. It answers nothing when value is no object or the entry
  // is missing, not a string, or blank.
  if (!value.is_object()) {
    return std::nullopt;
  }
  const Json* entry = json_map_get(value, key);
  if (entry == nullptr || !entry->is_string()) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode(entry->get_ref<const std::string&>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> resolve_element_name(const Json& refs,
                                                             std::string_view name, bool is_field) {
  // Matching is case-insensitive on trimmed text: exact names first, then names containing the
  // key, and only a single match is answered.
  const std::string key = unicode_lower(trim_unicode(name));
  std::vector<std::pair<std::string, std::string>> candidates;  // ref id, lower-cased name
  if (refs.is_object()) {
    // Passes over entries without a non-blank name and, for fields, entries whose role is not
    // textbox, combobox, searchbox or spinbutton.
    for (const auto& [ref, entry] : refs.items()) {
      const std::optional<std::string> entry_name = json_map_get_str(entry, "name");
      if (!entry_name || (is_field && !is_field_role(entry))) {
        continue;
      }
      candidates.emplace_back(ref, unicode_lower(*entry_name));
    }
  }
  std::vector<std::string> found;
  for (const auto& [ref, lower] : candidates) {
    if (lower == key) {
      found.push_back(ref);
    }
  }
  // The contains pass runs only when nothing matched exactly. With Search and Search site, the key
  // search finds just Search, while sea finds both and is refused as several. An empty key matches
  // every candidate here.
  if (found.empty()) {
    for (const auto& [ref, lower] : candidates) {
      if (lower.find(key) != std::string::npos) {
        found.push_back(ref);
      }
    }
  }
  const std::string_view kind = is_field ? "field" : "control";
  if (found.size() == 1) {
    return std::move(found.front());
  }
  if (found.empty()) {
    return std::unexpected(fmt::format(
        "No {} on the page is called \"{}\". Read the page again (computer_page_read) and name "
        "it by its @ref.",
        kind, name));
  }
  return std::unexpected(
      fmt::format("Several {}s on the page match \"{}\". Name the one you mean by its @ref from "
                  "the last page read (computer_page_read).",
                  kind, name));
}

std::optional<DateTimeField> resolve_date_time_field(std::string_view snapshot,
                                                     std::string_view name) {
  const std::string key = unicode_lower(trim_unicode(name));
  std::vector<DateTimeField> fields;
  std::optional<std::size_t> host_indent;  // of the input whose first part is looked for
  std::size_t start = 0;
  // Each line that reads - Role "label" at some indent is an item. A Date, InputTime or DateTime
  // item waits for a deeper line carrying [ref=e...], whose ref becomes the field's; a line at its
  // indent or less that comes first drops it. For - Date "Start" followed by a deeper - spinbutton
  // "Day" [ref=e7], the field is Start with ref e7, without the @.
  while (start < snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    const std::string_view line = snapshot.substr(start, end - start);
    start = end + 1;
    const std::size_t indent = line.find_first_not_of(' ');
    // Lines that are not items are skipped without ending a wait for a field's ref.
    if (indent == std::string_view::npos || !line.substr(indent).starts_with("- ")) {
      continue;
    }
    if (host_indent) {
      if (indent <= *host_indent) {
        host_indent.reset();  // an input without parts: not one to fill
        fields.pop_back();
      } else {
        // A deeper line without a ref leaves the wait open for the next one.
        const std::size_t ref = line.find("[ref=e");
        if (ref != std::string_view::npos) {
          const std::size_t close = line.find(']', ref);
          if (close != std::string_view::npos) {
            fields.back().ref = std::string(line.substr(ref + 5, close - ref - 5));
            host_indent.reset();
          }
        }
        continue;
      }
    }
    // Only the text before the first space-quote is the role, so an item with no quoted label is
    // never a field.
    const std::string_view item = line.substr(indent + 2);
    const std::size_t role_end = item.find(" \"");
    if (role_end == std::string_view::npos) {
      continue;
    }
    const std::string_view role = item.substr(0, role_end);
    if (role != "Date" && role != "InputTime" && role != "DateTime") {
      continue;
    }
    std::string label;
    std::size_t at = role_end + 2;
    // A backslash takes the next character as it stands, so an escaped quote stays in the label
    // instead of ending it.
    while (at < item.size() && item[at] != '"') {
      if (item[at] == '\\' && at + 1 < item.size()) {
        ++at;
      }
      label.push_back(item[at]);
      ++at;
    }
    fields.push_back(DateTimeField{.ref = {}, .role = std::string(role), .name = label});
    host_indent = indent;
  }
  // A field still waiting when the text ends has no ref and is dropped.
  if (host_indent) {
    fields.pop_back();
  }
  std::vector<const DateTimeField*> found;
  for (const auto& field : fields) {
    if (unicode_lower(field.name) == key) {
      found.push_back(&field);
    }
  }
  // Same order as resolve_element_name: exact matches first, then names containing the key. No
  // match and several matches both answer nothing, so the caller cannot tell the two apart.
  if (found.empty()) {
    for (const auto& field : fields) {
      if (unicode_lower(field.name).find(key) != std::string::npos) {
        found.push_back(&field);
      }
    }
  }
  if (found.size() != 1) {
    return std::nullopt;
  }
  return *found.front();
}

std::string page_too_large_to_search(std::string_view name) {
  return fmt::format(
      "The page is too large to search for \"{}\" by name in the time a step has, so nothing "
      "was done. Read the page again (computer_page_read) and name it by its @ref.",
      name);
}

std::optional<std::string> as_element_ref(std::string_view text) {
  if (!is_element_ref(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

bool batch_succeeded(std::string_view reply) {
  // Success needs exactly one entry, an object whose success is the boolean true. A string "true"
  // or a reply of two entries fails.
  auto parsed = read_json(reply);
  if (!parsed || !parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object()) {
    return false;
  }
  const Json* success = json_map_get((*parsed)[0], "success");
  return success != nullptr && success->is_boolean() && success->get<bool>();
}

std::string failure_tail(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // count_chars counts characters, not bytes. Within the limit, the trimmed text is kept whole.
  const std::size_t count = count_chars(trimmed);
  if (count <= kBrowserFailureTailChars) {
    return std::string(trimmed);
  }
  // Skip the leading characters one by one so a multi-byte character is never cut.
  std::size_t skip = count - kBrowserFailureTailChars;
  // For example, with a limit of 3, héllo skips h and é (one byte, then two), so at is 3 and llo
  // is kept.
  std::size_t at = 0;
  while (skip > 0 && at < trimmed.size()) {
    at += decode_utf8(trimmed, at).length;
    --skip;
  }
  return std::string(trimmed.substr(at));
}

EngineOutcome engine_error(std::string_view text) {
  // An error outcome that carries only the text, with no image or structured part.
  return EngineOutcome{.text = std::string(text), .image = {}, .structured = {}, .is_error = true};
}

}  // namespace nrv
