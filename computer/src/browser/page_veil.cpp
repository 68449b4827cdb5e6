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

// veil(el, time): makes el transparent for `time` milliseconds unless it is already.
constexpr std::string_view kVeilScript = R"JS(
  const veiled = globalThis.nrvVeiled || (globalThis.nrvVeiled = new Map());
  const veil = (el, time) => {
    if (veiled.has(el)) return;
    // A transition of the page's would fade the field out only slowly: none while it is veiled.
    const style = {transition: 'none', opacity: '0'};
    const was = Object.keys(style).map((name) => [name, el.style.getPropertyValue(name),
                                                  el.style.getPropertyPriority(name)]);
    veiled.set(el, was);
    for (const name of Object.keys(style)) el.style.setProperty(name, style[name], 'important');
    setTimeout(() => {
      veiled.delete(el);
      for (const [name, value, priority] of was) {
        if (value) el.style.setProperty(name, value, priority);
        else el.style.removeProperty(name);
      }
    }, time);
  };
)JS";

}  // namespace

std::string veil_script() { return std::string(kReflectsScript) + std::string(kVeilScript); }

std::string veil_function() {
  return "function (time) {" + veil_script() + R"JS(
  veil(this, time);
  return {reflected: reflects(this)};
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
