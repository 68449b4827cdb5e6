// The focus probe's scripts: how the page's element with the focus is found and named, for the
// description of a key step and the look right before it.

#include <string>
#include <string_view>

#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace {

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
    // What else may call a field what it is, for the secret-field test; and the visible text of
    // an element of no role of its own, by which its click is judged.
    const cut = (v) => (v || '').slice(0, 200);
    return {role, name: name.slice(0, 200), type, autocomplete: el.getAttribute('autocomplete') || '',
      label: cut(label), placeholder: cut(el.getAttribute('placeholder')),
      nameAttribute: cut(el.getAttribute('name')), title: cut(el.getAttribute('title')),
      text: cut(el.innerText)};
  };
)JS";

// Starting from the page's focused element, the script follows an open shadow root's focused
// element or a frame's own document, at most 32 steps. A frame whose content document is null or
// cannot be read gives {unknown: true}, and a frame whose focus sits on its body or root element
// gives null. The focus ending on an element that takes no focus of its own gives {unknown: true,
// host: true}. For example, a focused custom element with tabIndex -1, no tabindex attribute and
// no editable content gives that answer.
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

// The two script pieces are wrapped in an arrow function that runs at once, so the find step's
// return statements are legal and its answer is the value of the whole expression.
std::string focused_field_script() {
  // The describe piece comes first because it declares the describe constant, which the find piece
  // then calls.
  return std::string("(() => {") + std::string(kDescribeFocused) + std::string(kFindFocused) +
         "})()";
}

// This gives a function declaration to be called with an element as its this, as the focus code
// does through Runtime.callFunctionOn with an object id. It answers with the same object the
// probe's describe builds, or null for a body or root element.
std::string describe_element_function() {
  // ownerDocument is the element's own document, so an element inside a frame is checked against
  // that frame's body and root element and not the page's.
  return std::string("function () {") + std::string(kDescribeFocused) +
         "  const doc = this.ownerDocument;\n"
         "  if (this === doc.body || this === doc.documentElement) return null;\n"
         "  return describe(this);\n}";
}

}  // namespace nrv
