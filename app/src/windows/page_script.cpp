/*
 * Produces the script injected into the web app's windows. It is a template with three
 * placeholders, which page_script fills with the app origin, the platform word and the window
 * name. In the page, the script stops on a foreign origin or when window.norvessaDesktop already
 * exists. Otherwise it defines that handle as frozen and non-enumerable, with computer, voice and
 * wake-word groups that wrap bridge commands and event subscriptions. Each subscription returns a
 * function that waits for the listen call's id, then unregisters the callback and unlistens. In
 * the quick-ask window, Escape hides the window unless a dialog, menu or listbox is open, and the
 * root element is marked with the platform word.
 */
#include "windows/page_script.hpp"

namespace nrv::app {

namespace {

// Gives the web app's own pages their handle on the desktop shell. It runs before the page's
// scripts in every document of the window's main frame, and does nothing on any other origin.
// Commands and events go through the framework's bridge, which checks them again.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  var APP_ORIGIN = '__APP_ORIGIN__';
  var PLATFORM = '__PLATFORM__';
  var WINDOW_NAME = '__WINDOW__';
  if (window.location.origin !== APP_ORIGIN || 'norvessaDesktop' in window) { return; }
  var bridge = window.__NRV_INTERNALS__;

  function invoke(cmd, args) {
    if (!bridge) { return Promise.reject('The desktop bridge is not available.'); }
    return bridge.invoke(cmd, args === undefined ? {} : args);
  }

  function subscribe(event, listener) {
    if (!bridge) { return function () {}; }
    var handlerId = bridge.transformCallback(function (message) {
      if (typeof listener === 'function') { listener(message ? message.payload : undefined); }
    });
    var listening = invoke('plugin:event|listen',
                           { event: event, target: { kind: 'Any' }, handler: handlerId });
    listening.catch(function () { bridge.unregisterCallback(handlerId); });
    return function () {
      listening.then(function (eventId) {
        bridge.unregisterCallback(handlerId);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      }).catch(function () {});
    };
  }

  var computer = Object.freeze({
    status: function () { return invoke('computer_status'); },
    setEnabled: function (enabled) {
      return invoke('computer_set_enabled', { enabled: enabled === true });
    },
    setAllowPhoneCalls: function (allow) {
      return invoke('computer_set_allow_phone_calls', { allow: allow === true });
    },
    requestPermission: function (kind) {
      return invoke('computer_request_permission', { kind: kind });
    },
    relaunch: function () { return invoke('computer_relaunch'); },
    onStatus: function (listener) { return subscribe('computer://status', listener); },
    onSessionRequest: function (listener) {
      return subscribe('computer://session-request', listener);
    },
    provideSession: function (requestId, token) {
      return invoke('computer_session', { requestId: Number(requestId), token: String(token) });
    }
  });
  var voice = Object.freeze({
    request: function (request) { return invoke('voice_request', { request: request }); },
    state: function () { return invoke('voice_state'); },
    onState: function (listener) { return subscribe('voice://state', listener); },
    onNavigate: function (listener) { return subscribe('voice://navigate', listener); },
    attest: function () { return invoke('voice_overlay_attest'); }
  });
  var wakeWord = Object.freeze({
    status: function () { return invoke('wake_word_status'); },
    setEnabled: function (enabled) {
      return invoke('wake_word_set_enabled', { enabled: enabled === true });
    },
    onStatus: function (listener) { return subscribe('wakeword://status', listener); }
  });
  var desktop = Object.freeze({
    platform: PLATFORM, computer: computer, voice: voice, wakeWord: wakeWord
  });
  Object.defineProperty(window, 'norvessaDesktop', { value: desktop, enumerable: false });

  if (WINDOW_NAME === 'quick-ask') {
    window.addEventListener('keydown', function (event) {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) { return; }
      if (document.querySelector(
          '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]')) { return; }
      invoke('quick_ask_hide').catch(function () {});
    });
  }

  function mark() { document.documentElement.dataset.desktop = PLATFORM; }
  if (document.documentElement) {
    mark();
  } else {
    document.addEventListener('DOMContentLoaded', mark, { once: true });
  }
})();
)JS";

// Searching resumes just past the inserted text, so the inserted value is never searched again and
// the loop ends. Example: replacing __WINDOW__ with quick-ask resumes nine characters after the
// match.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// The raw template, with its placeholders still in place.
std::string_view page_script_template() { return kTemplate; }

// Each value goes verbatim into a single-quoted JavaScript string, so it must be free of quotes
// and backslashes.
std::string page_script(std::string_view app_origin, std::string_view label) {
  std::string script(kTemplate);
  replace_all(script, "__APP_ORIGIN__", app_origin);
  replace_all(script, "__PLATFORM__", kDesktopPlatform);
  // Only the quick-ask window gets its name; every other label becomes empty, so the Escape
  // handler exists in that window alone.
  replace_all(script, "__WINDOW__", label == "quick-ask" ? "quick-ask" : "");
  return script;
}

}  // namespace nrv::app
