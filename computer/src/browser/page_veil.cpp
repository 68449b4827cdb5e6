#include "browser/page_veil.hpp"

#include <fmt/format.h>

namespace nrv {

namespace {

// reflects(el): whether el or a box around it (across shadow roots and the frames the world can
// reach) draws a reflection of what it holds.
constexpr std::string_view kReflectsScript = R"JS(
  const around = (el) => {
    if (el.parentElement) return el.parentElement;
    if (el.parentNode && el.parentNode.host) return el.parentNode.host;
    try { return el.ownerDocument.defaultView.frameElement; } catch (e) { return null; }
  };
  const reflects = (el) => {
    for (let a = el; a; a = around(a)) {
      const view = a.ownerDocument && a.ownerDocument.defaultView;
      if (!view) break;
      const reflection = view.getComputedStyle(a).getPropertyValue('-webkit-box-reflect');
      if (reflection && reflection !== 'none') return true;
    }
    return false;
  };
)JS";

// veil(el, time): makes el transparent for `time` milliseconds from now, and tells whether it
// still was from an earlier veil. A veil asked again starts its time afresh: one that ran out
// from an earlier picture's look while the next picture was taken would show the field there.
constexpr std::string_view kVeilScript = R"JS(
  const veiled = globalThis.nrvVeiled || (globalThis.nrvVeiled = new Map());
  // A transition of the page's would fade the field out only slowly: none while it is veiled.
  const veilStyle = {transition: 'none', opacity: '0'};
  const veil = (el, time) => {
    let held = veiled.get(el);
    // The page may have taken the veil off meanwhile: then it is put back, and not counted as kept.
    const kept = !!held && el.style.getPropertyValue('opacity') === '0' &&
      el.style.getPropertyPriority('opacity') === 'important';
    if (held) {
      clearTimeout(held.timer);
    } else {
      held = {was: Object.keys(veilStyle).map((name) => [name, el.style.getPropertyValue(name),
                                                        el.style.getPropertyPriority(name)])};
      veiled.set(el, held);
    }
    if (!kept) {
      for (const name of Object.keys(veilStyle)) {
        el.style.setProperty(name, veilStyle[name], 'important');
      }
    }
    held.timer = setTimeout(() => {
      veiled.delete(el);
      for (const [name, value, priority] of held.was) {
        if (value) el.style.setProperty(name, value, priority);
        else el.style.removeProperty(name);
      }
    }, time);
    return kept;
  };
)JS";

}  // namespace

std::string veil_script() { return std::string(kReflectsScript) + std::string(kVeilScript); }

std::string veil_function() {
  return "function (time) {" + veil_script() + R"JS(
  const kept = veil(this, time);
  return {reflected: reflects(this), kept};
})JS";
}

std::string copy_veil_function() {
  return "function (time) {" + std::string(kVeilScript) + R"JS(
  // A text is drawn by the element that holds it (a shadow root's own text, by its host).
  const el = this instanceof Element ? this
    : this.parentElement || (this.parentNode && this.parentNode.host) || null;
  // A text that no element holds is not drawn.
  return {kept: el ? veil(el, time) : true};
})JS";
}

std::string drawn_attributes_function() {
  return R"JS(function () {
  const attributes = [];
  const texts = [];
  const view = this.ownerDocument.defaultView;
  for (const pseudo of ['::before', '::after', '::marker']) {
    const content = view.getComputedStyle(this, pseudo).getPropertyValue('content');
    if (!content || content === 'none' || content === 'normal') continue;
    texts.push(content);
    for (const drawn of content.matchAll(/attr\(\s*([^\s,)]+)/g)) attributes.push(drawn[1]);
  }
  return {attributes, texts};
})JS";
}

std::string reflection_function() {
  return "function () {" + std::string(kReflectsScript) + R"JS(
  return {reflected: reflects(this)};
})JS";
}

std::string painted_frame_expression() {
  return fmt::format(
      "new Promise((done) => {{ const late = setTimeout(() => done(false), {}); "
      "requestAnimationFrame(() => requestAnimationFrame(() => {{ clearTimeout(late); "
      "done(true); }})); }})",
      kPaintWait.count());
}

}  // namespace nrv
