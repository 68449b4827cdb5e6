/*
 * Builds the JavaScript evaluated in a page and parses the text snapshot that a read returns. The
 * field scripts describe each form field, and secret_entry and secret_field_values use those
 * entries to decide which field values are secret. hide_secret_values then blanks those values and
 * the lines under them in the snapshot. The hidden-control scripts give the viewport boxes of
 * controls a person cannot see. box_hidden matches an element's box against those boxes, and
 * mark_hidden tags the lines of those refs. cut_page_text shortens a long text with a closing
 * note, and the drawn-region script and drawn_note name canvases and image maps that a read cannot
 * render.
 */
#include "browser/page_read.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "browser/page_veil.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace {

// fieldEntry(el): for an input (not a hidden one), a text area, a list or an editable region,
// {value, type, autocomplete, id, name, placeholder, label, title, box: [left, top, width,
// height], group, groupLabel} with the box in its frame's view; null for anything else. A field
// that was a password when `remembered` (a WeakSet of the program's own world, or null) first held
// it keeps the type "password". `group` describes, as the entry does, the boxes that together take
// one code or number with the field; empty for a field of its own. Boxes make one field when two
// or more text inputs of one parent (or else of one fieldset) each take kBoxChars characters at
// most, by their maxlength, size or pattern, and none of them is named otherwise than the others
// but for a number ("Digit 1" ... "Digit 6", cc1 ... cc4): a date, a phone number or an expiry
// beside its security code are boxes named apart. `groupLabel` is what names the boxes together:
// the fieldset's legend and the holder's own accessible label.
constexpr std::string_view kFieldEntryScript = R"JS(
  const kBoxChars = 6;
  // The most characters a pattern lets through, or Infinity; a pattern of alternatives or groups
  // is not followed.
  const patternChars = (pattern) => {
    let total = 0;
    for (let i = 0; i < pattern.length;) {
      const c = pattern[i];
      if (c === '^' || c === '$') { i += 1; continue; }
      if (c === '(' || c === ')' || c === '|' || c === '*' || c === '+' || c === '{' ||
          c === '?') return Infinity;
      if (c === '\\') i += 2;
      else if (c === '[') {
        const end = pattern.indexOf(']', pattern[i + 1] === ']' ? i + 2 : i + 1);
        if (end < 0) return Infinity;
        i = end + 1;
      } else i += 1;
      let most = 1;
      if (pattern[i] === '?') i += 1;
      else if (pattern[i] === '*' || pattern[i] === '+') return Infinity;
      else if (pattern[i] === '{') {
        const m = /^\{(\d+)(,(\d*))?\}/.exec(pattern.slice(i));
        if (!m) return Infinity;
        most = m[2] === undefined ? Number(m[1]) : m[3] === '' ? Infinity : Number(m[3]);
        i += m[0].length;
      }
      total += most;
    }
    return total;
  };
  const limited = (value) => value > 0 && value <= kBoxChars;
  const boxTypes = ['text', 'tel', 'number', 'password', 'search'];
  const shortBox = (e) => !!e && e.localName === 'input' && boxTypes.includes(e.type) &&
    (limited(e.maxLength) || limited(Number(e.getAttribute('size'))) ||
     (e.hasAttribute('pattern') && limited(patternChars(e.getAttribute('pattern')))));
  const described = (el, tag, host) => {
    const type = (el.getAttribute('type') || '').toLowerCase();
    if (remembered && tag === 'input' && type === 'password') remembered.add(el);
    let value = '';
    if (host) value = el.innerText;
    else if (tag === 'select') value = el.selectedOptions.length ? el.selectedOptions[0].text : '';
    else value = el.value;
    const label = el.labels && el.labels.length ? el.labels[0].innerText : '';
    const r = el.getBoundingClientRect();
    return {value: value || '', type: remembered && remembered.has(el) ? 'password' : type,
      autocomplete: el.getAttribute('autocomplete') || '',
      id: el.id || '', name: el.getAttribute('name') || '',
      placeholder: el.getAttribute('placeholder') || '',
      label: [el.getAttribute('aria-label') || label, named(el, 'aria-labelledby')].join(' ').trim(),
      title: [el.getAttribute('title') || '', named(el, 'aria-describedby')].join(' ').trim(),
      box: [r.left, r.top, r.width, r.height]};
  };
  const named = (el, attribute) => (el.getAttribute(attribute) || '').split(/\s+/)
    .map((id) => id && el.getRootNode().getElementById ? el.getRootNode().getElementById(id) : null)
    .filter((item) => item).map((item) => item.textContent).join(' ');
  // What names a box as itself; boxes of one field differ in these by a number at most.
  const ownNames = ['label', 'placeholder', 'title', 'id', 'name', 'autocomplete'];
  const unnumbered = (text) => text.toLowerCase().replace(/\d+/g, '#').replace(/\s+/g, ' ').trim();
  const oneField = (boxes) => boxes.length >= 2 && ownNames.every((key) =>
    new Set(boxes.map((box) => unnumbered(box[key])).filter((text) => text)).size <= 1);
  // The groups found in this evaluation, by their holder: the boxes of a group are asked once.
  const groups = new Map();
  const groupOf = (holder, boxes) => {
    let group = groups.get(holder);
    if (!group) {
      const entries = boxes.map((box) => described(box, 'input', false));
      group = {boxes, entries: oneField(entries) ? entries : null};
      groups.set(holder, group);
    }
    return group.entries ? group : null;
  };
  const codeGroup = (el) => {
    if (!shortBox(el)) return null;
    const parent = el.parentNode;
    const set = el.closest('fieldset');
    let group = parent && parent.children ? groupOf(parent, [...parent.children].filter(shortBox))
      : null;
    let holder = parent;
    if (!group && set) {
      group = groupOf(set, [...set.querySelectorAll('input')].filter(shortBox));
      holder = set;
    }
    if (!group || !group.boxes.includes(el)) return null;
    const legend = set && set.querySelector(':scope > legend');
    const label = holder instanceof Element
      ? [holder.getAttribute('aria-label') || '', named(holder, 'aria-labelledby')] : [];
    return {entries: group.entries,
      label: [legend ? legend.textContent : '', ...label].join(' ').replace(/\s+/g, ' ').trim()};
  };
  const editableHost = (el) =>
    el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable);
  const isField = (el) => {
    const tag = el.localName;
    if (tag !== 'input' && tag !== 'textarea' && tag !== 'select' && !editableHost(el)) return false;
    return tag !== 'input' || (el.getAttribute('type') || '').toLowerCase() !== 'hidden';
  };
  const fieldEntry = (el) => {
    if (!isField(el)) return null;
    const tag = el.localName;
    const entry = described(el, tag, editableHost(el));
    const group = codeGroup(el);
    entry.group = group ? group.entries : [];
    entry.groupLabel = group ? group.label : '';
    return entry;
  };
)JS";

// The program's own world remembers the fields it saw as passwords for the life of their
// document (its world lives as long); the page's world is given no such memory.
constexpr std::string_view kRememberedScript = R"JS(
  const remembered = globalThis.nrvPasswords || (globalThis.nrvPasswords = new WeakSet());
)JS";

}  // namespace

// Runs at once in the page's world, with `remembered` null, so there is no memory of passwords
// there. It walks the document, shadow roots and any frame whose document can be reached, down to
// depth 8. Only fields that hold a non-empty value are kept.
std::string filled_fields_script() {
  return std::string("(() => {\n  const out = [];\n  const remembered = null;") +
         std::string(kFieldEntryScript) + R"JS(
  const walk = (root, depth) => {
    if (depth > 8) return;
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) walk(el.shadowRoot, depth + 1);
      const tag = el.localName;
      if (tag === 'iframe' || tag === 'frame') {
        let inner = null;
        try { inner = el.contentDocument; } catch (e) { inner = null; }
        if (inner) walk(inner, depth + 1);
        continue;
      }
      const entry = fieldEntry(el);
      if (entry && entry.value) out.push(entry);
    }
  };
  walk(document, 0);
  return out;
})())JS";
}

// Source for a function called with `this` set to a root element. It uses the remembered WeakSet,
// so a field once seen as a password keeps that type. It gives an entry for every field under the
// root, empty ones included, without entering shadow roots or frames.
std::string root_fields_function() {
  return std::string("function () {") + std::string(kRememberedScript) +
         std::string(kFieldEntryScript) + R"JS(
  const out = [];
  for (const el of this.querySelectorAll('*')) {
    const entry = fieldEntry(el);
    if (entry) out.push(entry);
  }
  return out;
})JS";
}

// `asked` carries the count of fields expected, the indexes of the secret ones, and a time passed
// on to veil. When the fields under the root, taken in document order by isField, no longer number
// `asked.count`, the indexes could point at other fields, so null is returned. `kept` is false if
// any veil call fails, and `reflected` is true if any field reflects.
std::string root_veil_function() {
  return std::string("function (asked) {") + std::string(kRememberedScript) +
         std::string(kFieldEntryScript) + veil_script() + R"JS(
  const fields = [...this.querySelectorAll('*')].filter(isField);
  if (fields.length !== asked.count) return null;
  let reflected = false;
  let kept = true;
  for (const i of asked.secret) {
    if (!veil(fields[i], asked.time)) kept = false;
    if (reflects(fields[i])) reflected = true;
  }
  return {reflected, kept};
})JS";
}

// Gives the entry of `this` when it is an Element and its field is one fieldEntry accepts;
// otherwise it gives null.
std::string node_field_function() {
  return std::string("function () {") + std::string(kRememberedScript) +
         std::string(kFieldEntryScript) + R"JS(
  return this instanceof Element ? fieldEntry(this) : null;
})JS";
}

namespace {

// How a person's eye would miss a control: isHidden(el).
constexpr std::string_view kIsHiddenScript = R"JS(
  const sx = window.scrollX;
  const sy = window.scrollY;
  const parentOf = (el) => el.parentElement || (el.parentNode && el.parentNode.host) || null;
  const clippedAway = (s) => s.clip === 'rect(0px, 0px, 0px, 0px)' || /^inset\(50%/.test(s.clipPath);
  // What an element does to all it holds, asked once a look: controls share their ancestors,
  // and a deep page's style asked again for each control cost far more than the rest of a look.
  const facts = new Map();
  const factsOf = (a) => {
    let f = facts.get(a);
    if (f) return f;
    const s = getComputedStyle(a);
    const cut = (overflow) => overflow === 'hidden' || overflow === 'clip';
    f = {gone: (a.getAttribute && a.getAttribute('aria-hidden') === 'true') || clippedAway(s),
      x: cut(s.overflowX), y: cut(s.overflowY), box: null};
    facts.set(a, f);
    return f;
  };
  const isHidden = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return true;
    if (r.right + sx <= 0 || r.bottom + sy <= 0) return true;
    const own = getComputedStyle(el);
    if (own.visibility !== 'visible') return true;
    let left = r.left, top = r.top, right = r.right, bottom = r.bottom;
    const fixed = own.position === 'fixed';
    for (let a = el; a; a = parentOf(a)) {
      const f = factsOf(a);
      if (f.gone) return true;
      if (a === el || fixed || !(f.x || f.y)) continue;
      const c = f.box || (f.box = a.getBoundingClientRect());
      if (f.x) { left = Math.max(left, c.left); right = Math.min(right, c.right); }
      if (f.y) { top = Math.max(top, c.top); bottom = Math.min(bottom, c.bottom); }
      if (right - left < 1 || bottom - top < 1) return true;
    }
    return false;
  };
)JS";

}  // namespace

namespace {

// Calls `found(el)` for every control of the page that a person cannot see.
constexpr std::string_view kHiddenWalkScript = R"JS(
  // A frame's element stands for all it holds: what lies in a hidden frame is hidden too.
  const controls = 'input:not([type=hidden]), textarea, select, button, a[href], [role], ' +
    '[contenteditable], [tabindex], summary, iframe, frame';
  const walk = (root, depth) => {
    if (depth > 8) return;
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) walk(el.shadowRoot, depth + 1);
      if (!el.matches(controls) || !isHidden(el)) continue;
      found(el);
    }
  };
  walk(document, 0);
)JS";

}  // namespace

// Returns {hidden: [[left, top, width, height], ...]}, the viewport boxes of every hidden control,
// which box_hidden matches later.
std::string hidden_controls_script() {
  return std::string("(() => {\n  const hidden = [];\n") + std::string(kIsHiddenScript) +
         "  const found = (el) => {\n    const r = el.getBoundingClientRect();\n"
         "    hidden.push([r.left, r.top, r.width, r.height]);\n  };\n" +
         std::string(kHiddenWalkScript) + "  return {hidden};\n})()";
}

// The print starts with the scroll offsets, then holds one array per control with its flags, its
// box and a hash of its value and editable text. Nesting deeper than 8, or a control met once the
// print holds more than kPrintedControlsLimit + 2 entries, makes the whole result null rather than
// a partial print. The result is returned as a JSON string.
std::string controls_print_script() {
  return std::string(
             "(() => {\n  const print = [window.scrollX, window.scrollY];\n  let many = false;\n") +
         std::string(kIsHiddenScript) + R"JS(
  const kinds = 'input, textarea, select, button, a[href], area[href], [role], ' +
    '[contenteditable], [tabindex], summary, iframe, frame, object, embed';
  const attr = (el, name) => el.getAttribute(name);
  // What a control holds, as a value and as text, kept only as a short hash: the print stays
  // in the program until the act, and a field's value is no business of it beyond "unchanged".
  const hash = (text) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
    return (h >>> 0).toString(16);
  };
  const held = (el) => hash((typeof el.value === 'string' ? el.value : '') + '\u0000' +
    (el.isContentEditable ? (el.innerText || el.textContent || '') : ''));
  const walk = (root, depth) => {
    if (depth > 8) { many = true; return; }
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) walk(el.shadowRoot, depth + 1);
      if (many || !el.matches(kinds)) continue;
      if (print.length > )JS" +
         std::to_string(kPrintedControlsLimit + 2) + R"JS() { many = true; return; }
      const r = el.getBoundingClientRect();
      print.push([el.localName, attr(el, 'type'), attr(el, 'autocomplete'), attr(el, 'role'),
        el.matches(':disabled'), attr(el, 'aria-disabled'), attr(el, 'readonly'),
        attr(el, 'contenteditable'), el.isContentEditable, isHidden(el),
        r.left, r.top, r.width, r.height, held(el)]);
    }
  };
  walk(document, 0);
  return many ? null : JSON.stringify(print);
})())JS";
}

// Both scripts run in one evaluation, and the hidden boxes are unwrapped from their object.
std::string controls_and_hidden_script() {
  return "({controls: " + controls_print_script() + ", hidden: " + hidden_controls_script() +
         ".hidden})";
}

// Returns the hidden elements themselves rather than boxes, and stops adding once it holds more
// than kHiddenElementsLimit.
std::string hidden_elements_script() {
  return std::string("(() => {\n  const hidden = [];\n") + std::string(kIsHiddenScript) +
         "  const found = (el) => { if (hidden.length <= " + std::to_string(kHiddenElementsLimit) +
         ") hidden.push(el); };\n" + std::string(kHiddenWalkScript) + "  return hidden;\n})()";
}

// `name` is embedded as a JSON string, so its quotes and backslashes cannot end the literal. Names
// and labels are lowercased with their spaces squeezed, and a field matches when any of its names
// contains the wanted text. A selector path is returned only when exactly one match is shown and
// at least one other match is hidden. Otherwise `shown` is null.
std::string shown_field_script(std::string_view name) {
  return std::string("(() => {\n") + std::string(kIsHiddenScript) +
         fmt::format(R"JS(
  const norm = (t) => (t || '').replace(/\s+/g, ' ').trim().toLowerCase();
  const wanted = norm({});
  const names = (el) => {{
    const out = [el.getAttribute('aria-label')];
    for (const label of el.labels || []) out.push(label.innerText);
    for (const id of (el.getAttribute('aria-labelledby') || '').split(/\s+/)) {{
      const by = id && document.getElementById(id);
      if (by) out.push(by.innerText);
    }}
    return out.map(norm);
  }};
  const fields = [...document.querySelectorAll(
    'input:not([type=hidden]), textarea, select, [contenteditable], [role=textbox]')]
    .filter((el) => names(el).some((n) => n && n.includes(wanted)));
  const shown = fields.filter((el) => !isHidden(el));
  if (shown.length !== 1 || shown.length === fields.length) return {{shown: null}};
  const path = [];
  for (let el = shown[0]; el && el.parentElement; el = el.parentElement) {{
    let nth = 1;
    for (let s = el.previousElementSibling; s; s = s.previousElementSibling) {{
      if (s.localName === el.localName) nth++;
    }}
    path.unshift(CSS.escape(el.localName) + ':nth-of-type(' + nth + ')');
  }}
  return {{shown: 'html > ' + path.join(' > ')}};
}})())JS",
                     write_json(Json(std::string(name))));
}

namespace {

// Gives the value only when it is a non-empty string, so an empty attribute counts as absent.
std::optional<std::string> given(const Json& entry, std::string_view key) {
  const Json* value = json_map_get(entry, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// For example, "  abc \ndef" gives "abc".
std::string first_line(std::string_view text) {
  return std::string(trim_unicode(text.substr(0, text.find('\n'))));
}

// A line of the snapshot that shows a field: "<indent>- <role> "<name>" [<attributes>]: <value>".
struct FieldLine {
  // The spaces before "- ", which tell how deep the item is nested.
  std::size_t indent = 0;
  // Lowercased.
  std::string role;
  // With backslash escapes taken out.
  std::string name;
  std::size_t name_at = std::string_view::npos;   // where the quoted name starts, if it has one
  std::size_t name_end = std::string_view::npos;  // its closing quote
  bool editable = false;                          // an editable region, whatever its role
  std::size_t value_at = std::string_view::npos;  // where the value starts, if it has one
};

// A value the browser shows as its mask: a password's characters, one bullet each, which
// would still tell its length.
bool masked(std::string_view value) {
  // An empty value is not a mask. "•••" or "●●" is a mask, but "••a" is not.
  if (value.empty()) {
    return false;
  }
  for (std::size_t at = 0; at < value.size();) {
    if (value.substr(at).starts_with("\u2022")) {
      at += std::string_view("\u2022").size();
    } else if (value.substr(at).starts_with("\u25cf")) {
      at += std::string_view("\u25cf").size();
    } else {
      return false;
    }
  }
  return true;
}

// The count of leading spaces, given only when the line is a list item, that is, when "- " follows
// them.
std::optional<std::size_t> item_indent(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || !line.substr(indent).starts_with("- ")) {
    return std::nullopt;
  }
  return indent;
}

// For example, `  - textbox "Email" [ref=e3]: a@b` gives indent 2, role "textbox", name "Email",
// and value_at just past ": ". A name with no closing quote returns with neither name_end nor
// value_at set. The ": " is searched for only after the name, so one inside the name does not
// count.
std::optional<FieldLine> field_line(std::string_view line) {
  const std::optional<std::size_t> indent = item_indent(line);
  if (!indent) {
    return std::nullopt;
  }
  FieldLine field;
  field.indent = *indent;
  std::size_t at = *indent + 2;
  // The role ends at the first space or colon, so "- text: hi" has the role "text".
  const std::size_t role_end = line.find_first_of(" :", at);
  if (role_end == std::string_view::npos) {
    return std::nullopt;
  }
  field.role = ascii_lower(line.substr(at, role_end - at));
  at = role_end;
  if (line.substr(at).starts_with(" \"")) {
    at += 2;
    field.name_at = at;
    while (at < line.size() && line[at] != '"') {
      if (line[at] == '\\' && at + 1 < line.size()) {
        ++at;
      }
      field.name.push_back(line[at]);
      ++at;
    }
    if (at >= line.size()) {
      return field;
    }
    field.name_end = at;
    ++at;
  }
  // The ref and the marks that follow it ("editable [contenteditable]"), up to the value.
  const std::size_t value_mark = line.find(": ", at);
  const std::string_view marks = line.substr(
      at, value_mark == std::string_view::npos ? std::string_view::npos : value_mark - at);
  field.editable = marks.find(" editable") != std::string_view::npos;
  if (value_mark != std::string_view::npos) {
    field.value_at = value_mark + 2;
  }
  return field;
}

// Empty when the key is missing or its value is not a number.
std::optional<double> number_of(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

// The ref among a line's attributes: "ref=e12" between "[" or ", " and "," or "]".
std::optional<std::string> ref_among(std::string_view attributes) {
  // For example, "ref=e12, cursor=pointer" gives "e12"; the "e" is kept. A ref needs at least one
  // digit, and only digits, after "ref=e".
  std::size_t at = 0;
  while (at < attributes.size()) {
    std::size_t end = attributes.find(',', at);
    if (end == std::string_view::npos) {
      end = attributes.size();
    }
    std::string_view item = attributes.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    if (item.size() > 5 && item.starts_with("ref=e") &&
        item.find_first_not_of("0123456789", 5) == std::string_view::npos) {
      return std::string(item.substr(4));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// The role must be followed by a space, not a colon, then optionally the quoted name, then " [".
// `attributes_end` is the index of the closing ']' in the line. For example, `- button "Go"
// [ref=e5]` gives the ref "e5".
std::optional<LineRef> own_line_ref(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.substr(start, 2) != "- ") {
    return std::nullopt;
  }
  std::size_t at = line.find_first_of(" :", start + 2);
  if (at == std::string_view::npos || line[at] != ' ') {
    return std::nullopt;
  }
  if (line.substr(at, 2) == " \"") {
    // The name is written as a JSON string: a quote inside it is escaped.
    std::size_t i = at + 2;
    while (i < line.size() && line[i] != '"') {
      i += line[i] == '\\' ? 2 : 1;
    }
    if (i >= line.size()) {
      return std::nullopt;
    }
    at = i + 1;
  }
  if (line.substr(at, 2) != " [") {
    return std::nullopt;
  }
  const std::size_t close = line.find(']', at + 2);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> ref = ref_among(line.substr(at + 2, close - at - 2));
  if (!ref) {
    return std::nullopt;
  }
  return LineRef{.ref = std::move(*ref), .attributes_end = close};
}

// The refs come in the order their lines appear; lines without their own ref add nothing.
std::vector<std::string> snapshot_refs(std::string_view snapshot) {
  std::vector<std::string> refs;
  std::size_t start = 0;
  while (start < snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    if (std::optional<LineRef> own = own_line_ref(snapshot.substr(start, end - start))) {
      refs.push_back(std::move(own->ref));
    }
    start = end + 1;
  }
  return refs;
}

// A box missing any of x, y, width or height is not called hidden. One under 1 pixel wide or high
// is. Otherwise the box is hidden when some listed box is within half a pixel of it in all four
// numbers; a listed entry that is not four numbers is skipped.
bool box_hidden(const Json& box, const Json& hidden_boxes) {
  if (!box.is_object()) {
    return false;
  }
  const std::optional<double> x = number_of(box, "x");
  const std::optional<double> y = number_of(box, "y");
  const std::optional<double> width = number_of(box, "width");
  const std::optional<double> height = number_of(box, "height");
  if (!x || !y || !width || !height) {
    return false;
  }
  if (*width < 1 || *height < 1) {
    return true;
  }
  const Json* listed = json_map_get(hidden_boxes, "hidden");
  if (listed == nullptr || !listed->is_array()) {
    return false;
  }
  auto near = [](double a, double b) { return a - b < 0.5 && b - a < 0.5; };
  for (const Json& entry : *listed) {
    if (!entry.is_array() || entry.size() != 4 ||
        !std::all_of(entry.begin(), entry.end(), [](const Json& v) { return v.is_number(); })) {
      continue;
    }
    if (near(entry[0].get<double>(), *x) && near(entry[1].get<double>(), *y) &&
        near(entry[2].get<double>(), *width) && near(entry[3].get<double>(), *height)) {
      return true;
    }
  }
  return false;
}

// The loop runs while start <= size, and a newline is added only where the snapshot had one, so
// the output keeps the snapshot's line breaks, a trailing one included.
std::string mark_hidden(std::string_view snapshot, const std::vector<std::string>& hidden) {
  if (hidden.empty()) {
    return std::string(snapshot);
  }
  std::string out;
  out.reserve(snapshot.size());
  std::size_t start = 0;
  while (start <= snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    const std::string_view line = snapshot.substr(start, end - start);
    out += line;
    const std::optional<LineRef> own = own_line_ref(line);
    if (own && std::find(hidden.begin(), hidden.end(), own->ref) != hidden.end()) {
      // After the attributes, before any value, so the line still reads as the control's.
      const std::size_t close = own->attributes_end;
      // Cuts what was just appended back to the line's start plus everything through ']', so the
      // mark goes in right after the attributes.
      out.resize(out.size() - line.size() + close + 1);
      out += kHiddenMark;
      out += line.substr(close + 1);
    }
    if (end < snapshot.size()) {
      out.push_back('\n');
    }
    start = end + 1;
  }
  return out;
}

namespace {

// Whether the secret-field test classes the field an entry describes, alone, as secret.
bool own_entry_secret(const Json& entry) {
  // Maps the entry's label, placeholder, autocomplete, type and title onto a textbox record. The
  // id and name are joined by a space and used as the identifier only when they are not blank.
  if (!entry.is_object()) {
    return false;
  }
  ElementRecord record;
  record.role = "textbox";
  record.name = given(entry, "label");
  record.label = record.name;
  record.placeholder = given(entry, "placeholder");
  record.autocomplete = given(entry, "autocomplete");
  record.kind = given(entry, "type");
  record.description = given(entry, "title");
  const std::string identifier =
      fmt::format("{} {}", given(entry, "id").value_or(""), given(entry, "name").value_or(""));
  if (!is_blank(identifier)) {
    record.identifier = identifier;
  }
  return is_secret_field(record);
}

}  // namespace

// A field with empty group data, or none, is secret only by its own entry.
bool secret_entry(const Json& entry) {
  if (own_entry_secret(entry)) {
    return true;
  }
  // One box of a code or number split into boxes is as secret as the whole: when any box is, or
  // when what names the boxes together names a secret.
  const Json* group = entry.is_object() ? json_map_get(entry, "group") : nullptr;
  if (group == nullptr || !group->is_array() || group->empty()) {
    return false;
  }
  // Every box of the group is tested on its own; the group includes the field itself.
  if (std::any_of(group->begin(), group->end(), own_entry_secret)) {
    return true;
  }
  ElementRecord together;
  together.role = "textbox";
  together.name = given(entry, "groupLabel");
  return together.name.has_value() && is_secret_field(together);
}

// For a split code, the field's own value comes first, then the boxes' values joined in order;
// boxes "12", "34" and "56" add "123456".
std::vector<std::string> secret_entry_values(const Json& entry) {
  std::vector<std::string> values;
  if (const std::optional<std::string> value = given(entry, "value")) {
    values.push_back(*value);
  }
  // The whole code too, which the page may show elsewhere.
  const Json* group = entry.is_object() ? json_map_get(entry, "group") : nullptr;
  if (group != nullptr && group->is_array()) {
    std::string code;
    for (const Json& box : *group) {
      code += given(box, "value").value_or("");
    }
    if (!code.empty()) {
      values.push_back(std::move(code));
    }
  }
  return values;
}

// Anything that is not an array gives no values; entries that are not objects are skipped.
std::vector<std::string> secret_field_values(const Json& fields) {
  std::vector<std::string> values;
  if (!fields.is_array()) {
    return values;
  }
  for (const Json& entry : fields) {
    if (entry.is_object() && secret_entry(entry)) {
      for (std::string& value : secret_entry_values(entry)) {
        values.push_back(std::move(value));
      }
    }
  }
  return values;
}

// Each secret value is split into lines, and each non-empty trimmed line is matched whole against
// the snapshot. A line whose value matches, is a bullet mask, or belongs to a field the secret
// test classes as secret keeps its prefix but has its value replaced. The lines under it are
// dropped until an item at the same or a shallower indent.
std::string hide_secret_values(std::string_view snapshot,
                               const std::vector<std::string>& secret_values) {
  std::vector<std::string> secret_lines;
  for (const std::string& value : secret_values) {
    // Each line of it: an editable region shows its lines one by one.
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t end = value.find('\n', at);
      if (end == std::string::npos) {
        end = value.size();
      }
      if (std::string line = first_line(std::string_view(value).substr(at, end - at));
          !line.empty()) {
        secret_lines.push_back(std::move(line));
      }
      at = end + 1;
    }
  }
  std::string out;
  out.reserve(snapshot.size());
  // Set to the indent of the hidden field; lines that are not items, or items nested deeper, are
  // skipped while it is set.
  std::optional<std::size_t> hiding_below;  // the indent of the secret field being left out
  std::size_t start = 0;
  bool first = true;
  while (start <= snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) {
      end = snapshot.size();
    }
    const std::string_view line = snapshot.substr(start, end - start);
    start = end + 1;
    if (hiding_below) {
      // The value's further lines and the field's own items go with it.
      const std::optional<std::size_t> indent = item_indent(line);
      if (!indent || *indent > *hiding_below) {
        continue;
      }
      hiding_below.reset();
    }
    if (!first) {
      out.push_back('\n');
    }
    first = false;
    const auto field = field_line(line);
    if (field && field->value_at == std::string_view::npos &&
        field->name_end != std::string_view::npos &&
        std::find(secret_lines.begin(), secret_lines.end(),
                  first_line(line.substr(field->name_at, field->name_end - field->name_at))) !=
            secret_lines.end()) {
      // A text whose name is a secret's own text (the text of an editable region).
      out += line.substr(0, field->name_at);
      out += kSecretValueHidden;
      out += line.substr(field->name_end);
      continue;
    }
    if (!field || field->value_at == std::string_view::npos) {
      out += line;
      continue;
    }
    ElementRecord record;
    record.role = field->editable ? std::string("textbox") : field->role;
    if (!field->name.empty()) {
      record.name = field->name;
    }
    // A secret's text shows wherever it stands: in its field's line, or in the text lines under
    // an editable region, whatever their role.
    const std::string held = first_line(line.substr(field->value_at));
    const bool holds_secret = !held.empty() && std::find(secret_lines.begin(), secret_lines.end(),
                                                         held) != secret_lines.end();
    // The record holds only the line's role and name, so the test here rests on how the snapshot
    // names the field.
    if (holds_secret || masked(held) || is_secret_field(record)) {
      out += line.substr(0, field->value_at);
      out += kSecretValueHidden;
      hiding_below = field->indent;
    } else {
      out += line;
    }
  }
  return out;
}

// Counts characters, not bytes, and keeps the text whole when it fits within `limit`. Otherwise it
// ends at the last full line that fits, followed by the note.
std::string cut_page_text(std::string_view text, std::size_t limit) {
  const std::size_t total = count_chars(text);
  if (total <= limit) {
    return std::string(text);
  }
  auto note = [&](std::size_t kept) {
    return fmt::format(
        "\n[The page's text was cut at {} of {} characters. Controls past the cut can still be "
        "acted on by name, or seen in a screenshot after scrolling down.]",
        kept, total);
  };
  // The note's size is measured with `total`, and the kept count has no more digits than that, so
  // text and note stay within `limit`. For example, with limit 1000 and a 150-character note, at
  // most 850 characters are taken before the cut at the last newline. When `limit` is not larger
  // than the note, nothing of the text is kept.
  const std::size_t room = count_chars(note(total));
  std::string kept = take_chars(text, limit > room ? limit - room : 0);
  if (const std::size_t line_end = kept.rfind('\n'); line_end != std::string::npos) {
    kept.resize(line_end);
  }
  const std::size_t kept_chars = count_chars(kept);
  return kept + note(kept_chars);
}

// Lists canvases and image-mapped images or objects that are at least kDrawnRegionArea in area,
// visible, not fully transparent and not under aria-hidden="true". Their positions are in page
// coordinates, with the scroll added, and all four numbers are rounded.
std::string drawn_regions_script() {
  return fmt::format(R"JS((() => {{
  const regions = [];
  for (const el of document.querySelectorAll('canvas, img[usemap], object[usemap]')) {{
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (r.width * r.height < {} || style.visibility !== 'visible' ||
        Number(style.opacity) === 0 || el.closest('[aria-hidden=true]')) continue;
    const name = (el.getAttribute('aria-label') || el.getAttribute('title') ||
                  el.getAttribute('alt') || '').replace(/\s+/g, ' ').trim();
    regions.push({{kind: el.localName === 'canvas' ? 'canvas' : 'image map', name,
                  x: Math.round(r.left + scrollX), y: Math.round(r.top + scrollY),
                  width: Math.round(r.width), height: Math.round(r.height)}});
  }}
  return {{regions}};
}})())JS",
                     kDrawnRegionArea);
}

// A snapshot of only whitespace, or of the words "(empty page)", counts as empty.
bool snapshot_empty(std::string_view snapshot) {
  const std::string_view text = trim_unicode(snapshot);
  return text.empty() || text == "(empty page)";
}

// Regions missing a kind or any of the four numbers are skipped and not counted. The first five
// valid ones are described, and the rest are only counted; seven regions give five descriptions
// and " and 2 more". Nothing at all gives an empty note.
std::string drawn_note(const Json& found, bool page_empty) {
  const Json* regions = found.is_object() ? json_map_get(found, "regions") : nullptr;
  if (regions == nullptr || !regions->is_array()) {
    return {};
  }
  constexpr std::size_t kNamed = 5;
  std::string listed;
  std::size_t count = 0;
  for (const Json& region : *regions) {
    const std::optional<std::string> kind = json_map_get_str(region, "kind");
    const Json* width = json_map_get(region, "width");
    const Json* height = json_map_get(region, "height");
    const Json* x = json_map_get(region, "x");
    const Json* y = json_map_get(region, "y");
    if (!kind || width == nullptr || !width->is_number() || height == nullptr ||
        !height->is_number() || x == nullptr || !x->is_number() || y == nullptr ||
        !y->is_number()) {
      continue;
    }
    if (++count > kNamed) {
      continue;
    }
    const std::string name = json_map_get_str(region, "name").value_or("");
    // "an" goes before a kind starting with "i" ("an image map"), and "a" before the rest ("a
    // canvas").
    listed += fmt::format("{}{} {}{} of {}×{} at {},{}", listed.empty() ? "" : "; ",
                          kind->starts_with('i') ? "an" : "a", *kind,
                          name.empty() ? std::string() : fmt::format(" \"{}\"", name),
                          width->get<long long>(), height->get<long long>(), x->get<long long>(),
                          y->get<long long>());
  }
  if (count == 0) {
    return {};
  }
  if (count > kNamed) {
    listed += fmt::format(" and {} more", count - kNamed);
  }
  return fmt::format("({}; look at a screenshot to see it: {}.)",
                     page_empty ? "the page draws its content, which a read cannot give"
                                : "part of the page is drawn, which a read cannot give",
                     listed);
}

}  // namespace nrv
