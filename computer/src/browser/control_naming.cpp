// How a control that does not tell what it does in its name is judged: by the accessibility
// tree's role and name, as a click's target is named; by its visible text when it has no role;
// by what describes it when its name is a sign ("🗑"); and a label by the control it labels.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_worlds.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/target_fingerprint.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// Called with the helper's box of the clicked element, in the program's own world of the page's
// frame: the element of the page (its open shadow roots too) whose box that is, the outermost one
// where several share it; its visible text, title and the text of what describes it, and for a
// label (or an element inside one) the control it labels, named as its label and value name it,
// with the form a submit button sends.
constexpr std::string_view kClickedFactsFunction = R"JS((box) => {
  const same = (e) => {
    const r = e.getBoundingClientRect();
    return r.x === box.x && r.y === box.y && r.width === box.width && r.height === box.height;
  };
  const find = (root) => {
    for (const e of root.querySelectorAll('*')) {
      if (same(e)) return e;
      if (e.shadowRoot) {
        const inner = find(e.shadowRoot);
        if (inner) return inner;
      }
    }
    return null;
  };
  const el = find(document);
  if (!el) return null;
  const cut = (v) => (v || '').replace(/\s+/g, ' ').trim().slice(0, 200);
  const byIds = (ids) => (ids || '').split(/\s+/).filter((id) => id).slice(0, 4)
    .map((id) => { const d = document.getElementById(id); return d ? d.innerText : ''; }).join(' ');
  const out = {text: cut(el.innerText), title: cut(el.getAttribute('title')),
    describedBy: cut(byIds(el.getAttribute('aria-describedby')))};
  const label = el.closest('label');
  const control = label ? label.control : null;
  if (control && control !== el && !control.contains(el)) {
    const labels = control.labels ? [...control.labels].map((l) => l.innerText).join(' ') : '';
    const named = [control.getAttribute('aria-label'), byIds(control.getAttribute('aria-labelledby')),
      labels, control.value, control.innerText, control.getAttribute('title')].find((v) => cut(v));
    out.labels = cut(named);
    const type = (control.getAttribute('type') || '').toLowerCase();
    const submit = control.form && ((control.localName === 'button' && (!type || type === 'submit'))
      || (control.localName === 'input' && (type === 'submit' || type === 'image')));
    if (submit) {
      out.submits = out.labels;
      out.submitsTo = control.formAction || control.form.action || location.href;
    }
  }
  return out;
})JS";

std::string joined_once(std::string_view first, std::string_view second) {
  std::string out(first);
  if (!second.empty() && second != first) {
    out += out.empty() ? "" : " ";
    out += second;
  }
  return out;
}

}  // namespace

bool says_in_words(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    const Utf8Char ch = decode_utf8(name, at);
    if (is_unicode_alphanumeric(ch.code)) {
      return true;
    }
    at += ch.length;
  }
  return false;
}

bool is_roleless(std::string_view role) {
  return role.empty() || role == "generic" || role == "none" || role == "presentation" ||
         role == "GenericContainer";
}

bool may_not_tell(std::string_view role, std::string_view name) {
  return is_roleless(role) || role == "LabelText" || role == "label" || !says_in_words(name);
}

std::optional<AxNaming> ax_naming_of(const Json& node) {
  const auto computed = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = json_map_get(node, key);
    const Json* text = value != nullptr ? json_map_get(*value, "value") : nullptr;
    return text != nullptr && text->is_string() ? std::optional(text->get<std::string>())
                                                : std::nullopt;
  };
  AxNaming naming;
  std::optional<std::string> role = computed("role");
  if (!role || role->empty()) {
    return std::nullopt;
  }
  naming.role = std::move(*role);
  // A node the tree gives no name has the empty one: that is what a click on it would name.
  naming.name = computed("name").value_or(std::string());
  naming.description = computed("description").value_or(std::string());
  return naming;
}

Json focus_named(const Json& facts, const AxNaming& naming) {
  Json named = facts;
  const std::string probe_role = json_map_get_str(facts, "role").value_or("");
  // A field the page types into stays one, whatever the tree calls its editable region.
  const bool keeps_field = is_text_entry_role(probe_role) && !is_text_entry_role(naming.role);
  if (!keeps_field) {
    named["role"] = naming.role;
  }
  named["name"] = naming.name;
  if (!says_in_words(naming.name)) {
    const std::string described =
        joined_once(naming.description, json_map_get_str(facts, "title").value_or(""));
    if (!described.empty()) {
      named["described"] = described;
    }
  }
  const std::string text = json_map_get_str(facts, "text").value_or("");
  named.erase("text");
  if (!keeps_field && is_roleless(naming.role) && !text.empty()) {
    named["text"] = text;
  }
  return named;
}

void apply_control_facts(const Json& facts, StepDescription& description) {
  if (!facts.is_object()) {
    return;
  }
  const auto text_of = [&](std::string_view key) {
    return json_map_get_str(facts, key).value_or(std::string());
  };
  const std::string role = description.role.value_or("");
  const std::string name = description.name.value_or("");
  if (is_roleless(role) && !text_of("text").empty()) {
    description.text = text_of("text");
  }
  if (!says_in_words(name)) {
    const std::string described = joined_once(text_of("describedBy"), text_of("title"));
    if (!described.empty()) {
      description.described = described;
    }
  }
  if (!text_of("labels").empty()) {
    description.labels = text_of("labels");
    if (facts.contains("submits")) {
      description.submits = text_of("submits");
      const std::string to = text_of("submitsTo");
      description.submits_to = document_key(to).value_or(to);
    }
  }
}

asio::awaitable<std::optional<Json>> clicked_control_facts(BrowserSystem& system,
                                                           std::uint16_t port, std::string target,
                                                           Json box) {
  if (target.empty() || !box.is_object()) {
    co_return std::nullopt;
  }
  std::optional<std::vector<FrameWorld>> worlds = co_await own_worlds(system, port, target);
  if (!worlds || worlds->empty()) {
    co_return std::nullopt;
  }
  // The clicked element lies in the tab's own document: its own frame's world holds it.
  std::vector<FrameWorld> own_frame;
  own_frame.push_back(worlds->front());
  const std::string expression = fmt::format("({})({})", kClickedFactsFunction, write_json(box));
  std::vector<std::optional<Json>> values =
      co_await evaluate_in_worlds(system, port, target, own_frame, expression);
  if (values.size() != 1 || !values[0] || !values[0]->is_object()) {
    co_return std::nullopt;
  }
  co_return std::move(*values[0]);
}

}  // namespace nrv
