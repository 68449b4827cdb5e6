/*
 * Builds the JavaScript given to pages, in three layers that each build on the one before. The
 * bridge script wraps the backend's `window.__NRV_IPC__` into `window.__NRV_INTERNALS__`. The core
 * object builds `window.__NRV__` on top of that, with `invoke`, `listen` and one frozen object of
 * command functions per core module. Each plugin module then adds its own object to `__NRV__`.
 * Every layer returns early when the layer below it is absent or its own object already exists, so
 * they must run in that order.
 */
#include <string>

#include "core/modules.hpp"
#include "core/runtime.hpp"
#include "nrv/framework/context.hpp"

namespace nrv::framework {
namespace detail {

// The page side of the bridge, run first in every document of a window's main frame. The
// backend gives the page one function, window.__NRV_IPC__, that posts a message text to the
// application and reports who posted it; answers come back as runCallback calls. It also makes
// elements marked as drag regions move their window.
const std::string& bridge_script() {
  // `invoke` registers two one-shot callbacks that each delete the other when they fire, so a
  // settled promise leaves neither in the map. `defineProperty` with only a value makes
  // `__NRV_INTERNALS__` non-writable, and the guard above makes a second run do nothing. Dragging
  // starts only on a primary-button single press (`detail > 1` skips double clicks) inside a
  // marked region, and its failures are swallowed.
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__NRV_INTERNALS__) { return; }
  var post = window.__NRV_IPC__;
  if (typeof post !== 'function') { return; }
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (data) {
      if (once) { callbacks.delete(id); }
      if (typeof fn === 'function') { fn(data); }
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var callback = callbacks.get(id);
    if (callback) { callback(data); }
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var failed = 0;
      var ok = transformCallback(function (value) { callbacks.delete(failed); resolve(value); }, true);
      failed = transformCallback(function (error) { callbacks.delete(ok); reject(error); }, true);
      post(JSON.stringify({ cmd: String(cmd), callback: ok, error: failed,
                            payload: args === undefined ? {} : args }));
    });
  }
  Object.defineProperty(window, '__NRV_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           unregisterCallback: unregisterCallback, runCallback: runCallback })
  });
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.detail > 1 || !(event.target instanceof Element)) { return; }
    if (!event.target.closest('[data-nrv-drag-region]')) { return; }
    event.preventDefault();
    invoke('plugin:window|start_dragging').catch(function () {});
  });
})();
)JS";
  return script;
}

}  // namespace detail

namespace {

// Turns snake case into camel case by dropping each underscore and uppercasing a following ASCII
// lowercase letter. For example, "start_dragging" becomes "startDragging", and "set__title"
// becomes "setTitle", since the flag stays set across repeated underscores. A trailing underscore
// is simply dropped.
std::string camel(std::string_view command) {
  std::string out;
  bool upper = false;
  for (char c : command) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

// "name: function (args) { return invoke('plugin:…|command', args); }" for each command.
std::string command_functions(const detail::FrameworkModule& module, std::string_view invoke) {
  // Joins the entries with a comma and indentation, so a module with no commands yields an empty
  // string and an empty frozen object. The invoke key comes from `command_key`.
  std::string out;
  for (auto command : module.commands) {
    if (!out.empty()) {
      out += ",\n    ";
    }
    out += camel(command);
    out += ": function (args) { return ";
    out += invoke;
    out += "('";
    out += command_key(module.key, command);
    out += "', args); }";
  }
  return out;
}

// Searches the framework modules by key. An unknown key gets a shared default-constructed module
// rather than a failure.
const detail::FrameworkModule& module_named(std::string_view key) {
  for (const auto& module : detail::framework_modules()) {
    if (module.key == key) {
      return module;
    }
  }
  static const detail::FrameworkModule none{};
  return none;
}

// `listen` registers a persistent callback (no `once` flag), then asks the application to listen.
// On success it resolves to an unlisten function that drops the callback and sends unlisten; on
// failure it drops the callback and rethrows. A string `target` option becomes a window target,
// and anything else means any target.
std::string core_object() {
  std::string script = R"JS((function () {
  'use strict';
  var internals = window.__NRV_INTERNALS__;
  if (!internals || window.__NRV__) { return; }
  function invoke(cmd, args) { return internals.invoke(cmd, args); }
  function listen(event, handler, options) {
    var target = options && typeof options.target === 'string'
        ? { kind: 'WebviewWindow', label: options.target } : { kind: 'Any' };
    var handlerId = internals.transformCallback(handler);
    return invoke('plugin:event|listen', { event: event, target: target, handler: handlerId })
        .then(function (eventId) {
          return function () {
            internals.unregisterCallback(handlerId);
            return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
          };
        }, function (error) {
          internals.unregisterCallback(handlerId);
          throw error;
        });
  }
  var nrv = {};
  nrv.core = Object.freeze({ invoke: invoke, transformCallback: internals.transformCallback });
  nrv.event = Object.freeze({ listen: listen });
)JS";
  for (const auto key : {"core:app", "core:image", "core:menu", "core:path", "core:tray",
                         "core:webview", "core:window"}) {
    const auto& module = module_named(key);
    script += "  nrv.";
    script += module.script_name;
    script += " = Object.freeze({\n    ";
    script += command_functions(module, "invoke");
    script += "\n  });\n";
  }
  // The property is enumerable but not writable, so plugin scripts add to this object instead of
  // replacing it.
  script +=
      "  Object.defineProperty(window, '__NRV__', { value: nrv, enumerable: true });\n})();\n";
  return script;
}

// Skips when `__NRV__` is missing or already carries this module's property, and routes every
// command through `nrv.core.invoke`.
std::string plugin_module(std::string_view key) {
  const auto& module = module_named(key);
  std::string script =
      "(function () {\n  'use strict';\n  var nrv = window.__NRV__;\n  if (!nrv || nrv.";
  script += module.script_name;
  script += ") { return; }\n  var invoke = nrv.core.invoke;\n  nrv.";
  script += module.script_name;
  script += " = Object.freeze({\n    ";
  script += command_functions(module, "invoke");
  script += "\n  });\n})();\n";
  return script;
}

}  // namespace

// The core object comes first, because each plugin script does nothing unless `__NRV__` already
// exists when it runs.
std::vector<std::string> global_script_modules() {
  std::vector<std::string> modules{core_object()};
  for (const auto key : {"autostart", "deep-link", "dialog", "global-shortcut", "log",
                         "notification", "opener", "updater", "window-state"}) {
    modules.push_back(plugin_module(key));
  }
  return modules;
}

}  // namespace nrv::framework
