#include "browser/page_read.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

const std::string_view kFilledFieldsScript = R"JS((() => {
  const out = [];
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
      const host = el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable);
      if (tag !== 'input' && tag !== 'textarea' && tag !== 'select' && !host) continue;
      const type = (el.getAttribute('type') || '').toLowerCase();
      if (type === 'password' || type === 'hidden') continue;
      let value = '';
      if (host) value = el.innerText;
      else if (tag === 'select') value = el.selectedOptions.length ? el.selectedOptions[0].text : '';
      else value = el.value;
      if (!value) continue;
      const label = el.labels && el.labels.length ? el.labels[0].innerText : '';
      const named = (attribute) => (el.getAttribute(attribute) || '').split(/\s+/)
        .map((id) => id && el.getRootNode().getElementById ? el.getRootNode().getElementById(id) : null)
        .filter((item) => item).map((item) => item.textContent).join(' ');
      out.push({value, type, autocomplete: el.getAttribute('autocomplete') || '',
        id: el.id || '', name: el.getAttribute('name') || '',
        placeholder: el.getAttribute('placeholder') || '',
        label: [el.getAttribute('aria-label') || label, named('aria-labelledby')].join(' ').trim(),
        title: [el.getAttribute('title') || '', named('aria-describedby')].join(' ').trim()});
    }
  };
  walk(document, 0);
  return out;
})())JS";

namespace {

std::optional<std::string> given(const Json& entry, std::string_view key) {
  const Json* value = json_map_get(entry, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::string first_line(std::string_view text) {
  return std::string(trim_unicode(text.substr(0, text.find('\n'))));
}

// A line of the snapshot that shows a field: "<indent>- <role> "<name>" [<attributes>]: <value>".
struct FieldLine {
  std::size_t indent = 0;
  std::string role;
  std::string name;
  std::size_t name_at = std::string_view::npos;   // where the quoted name starts, if it has one
  std::size_t name_end = std::string_view::npos;  // its closing quote
  bool editable = false;                          // an editable region, whatever its role
  std::size_t value_at = std::string_view::npos;  // where the value starts, if it has one
};

std::optional<std::size_t> item_indent(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || !line.substr(indent).starts_with("- ")) {
    return std::nullopt;
  }
  return indent;
}

std::optional<FieldLine> field_line(std::string_view line) {
  const std::optional<std::size_t> indent = item_indent(line);
  if (!indent) {
    return std::nullopt;
  }
  FieldLine field;
  field.indent = *indent;
  std::size_t at = *indent + 2;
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

}  // namespace

std::vector<std::string> secret_field_values(const Json& fields) {
  std::vector<std::string> values;
  if (!fields.is_array()) {
    return values;
  }
  for (const Json& entry : fields) {
    if (!entry.is_object()) {
      continue;
    }
    const std::optional<std::string> value = given(entry, "value");
    if (!value) {
      continue;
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
    if (is_secret_field(record)) {
      values.push_back(*value);
    }
  }
  return values;
}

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
    if (holds_secret || is_secret_field(record)) {
      out += line.substr(0, field->value_at);
      out += kSecretValueHidden;
      hiding_below = field->indent;
    } else {
      out += line;
    }
  }
  return out;
}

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
  const std::size_t room = count_chars(note(total));
  std::string kept = take_chars(text, limit > room ? limit - room : 0);
  if (const std::size_t line_end = kept.rfind('\n'); line_end != std::string::npos) {
    kept.resize(line_end);
  }
  const std::size_t kept_chars = count_chars(kept);
  return kept + note(kept_chars);
}

}  // namespace nrv
