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

}  // namespace

std::string veil_function() {
  return "function (time) {" + std::string(kReflectsScript) + R"JS(
  const el = this;
  const veiled = globalThis.nrvVeiled || (globalThis.nrvVeiled = new Map());
  if (!veiled.has(el)) {
    // A transition of the page's would fade the field out only slowly: none while it is veiled.
    const veil = {transition: 'none', opacity: '0'};
    const was = Object.keys(veil).map((name) => [name, el.style.getPropertyValue(name),
                                                 el.style.getPropertyPriority(name)]);
    veiled.set(el, was);
    for (const name of Object.keys(veil)) el.style.setProperty(name, veil[name], 'important');
    setTimeout(() => {
      veiled.delete(el);
      for (const [name, value, priority] of was) {
        if (value) el.style.setProperty(name, value, priority);
        else el.style.removeProperty(name);
      }
    }, time);
  }
  return {reflected: reflects(el)};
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
