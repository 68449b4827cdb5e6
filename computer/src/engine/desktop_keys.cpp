/*
 * Turns the agent's key names into one "+"-joined combination in the helper's naming, then picks a
 * target and runs one "press" command. Off linux it refuses keys the helper lacks, and it refuses
 * a combination that leading_dash_refusal rejects. The target is tried in order: the listed app of
 * the given pid, then the focused window, then the front of the screen. press_key and hotkey only
 * gather the keys, one or many, and press_keys does the rest for both.
 */
#include "engine/desktop_keys.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/desktop_apps.hpp"
#include "engine/leading_dash.hpp"
#include "engine/window_list.hpp"
#include "nrv/base/js.hpp"
#include "nrv/base/key_names.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// A key the helper cannot press, with the hint shown elsewhere (ctrl) and the hint shown on darwin
// (cmd).
struct MissingKey {
  std::string_view key;
  std::string_view ctrl_hint;
  std::string_view cmd_hint;
};

// The helpers of other desktops have none of these keys. Ours presses them through XTest, so on
// linux they pass on like every other key.
constexpr MissingKey kMissingKeys[] = {
    {"end", "Press ctrl+down to jump to the end, or scroll down.",
     "Press cmd+down to jump to the end, or scroll down."},
    {"home", "Press ctrl+up to jump to the top, or scroll up.",
     "Press cmd+up to jump to the top, or scroll up."},
    {"pageup", "Scroll up instead.", "Scroll up instead."},
    {"pagedown", "Scroll down instead.", "Scroll down instead."},
};

// The helper's name for one of the agent's (lower-cased) key names, where the shared table renames
// it on this platform.
std::optional<std::string_view> table_name(std::string_view lower, Platform platform) {
  const KeyName* entry = find_key_name(lower);
  // A key with no table entry, an entry with no engine name, or a rename meant only off darwin
  // while on darwin gives nothing, and the caller keeps the agent's text as written.
  if (entry == nullptr || entry->engine_name.empty() ||
      (entry->renamed_off_mac_only && platform == Platform::Darwin)) {
    return std::nullopt;
  }
  return entry->engine_name;
}

EngineOutcome missing_key_outcome(const MissingKey& missing, Platform platform) {
  const bool darwin = platform == Platform::Darwin;
  EngineOutcome outcome;
  outcome.text = fmt::format("{} computer control has no {} key to press. {}",
                             darwin ? "This Mac's" : "This computer's", missing.key,
                             darwin ? missing.cmd_hint : missing.ctrl_hint);
  outcome.is_error = true;
  return outcome;
}

asio::awaitable<EngineResult> press_keys(SharedDesktopHelper helper, std::vector<Json> keys,
                                         Json arguments, CancellationToken cancel) {
  // The combination is checked first, so a refused key runs no helper command at all, not even the
  // lookup of the target.
  std::expected<std::string, EngineOutcome> combination = key_combination(keys, helper->platform);
  if (!combination) {
    co_return std::move(combination.error());
  }
  const Json* pid_value = json_map_get(arguments, "pid");
  std::optional<Json> pid;
  if (pid_value != nullptr) {
    // Any value is copied here; list_running_apps gives nothing for one that is not a number.
    pid = *pid_value;
  }
  const PressTarget target = co_await resolve_press_target(std::move(pid), helper->runner, cancel);
  std::vector<std::string> command = press_args(*combination, target);
  co_return co_await run_helper_step(helper->runner, std::move(command), "Pressed.",
                                     std::move(cancel));
}

}  // namespace

std::expected<std::string, EngineOutcome> key_combination(const std::vector<Json>& keys,
                                                          Platform platform) {
  std::vector<std::string> names;
  for (const Json& key : keys) {
    std::string text = js_text(key);
    // Keys are matched in lower case, but a key that no rule renames is passed on with its case as
    // written.
    const std::string lower = unicode_lower(text);
    for (const MissingKey& missing : kMissingKeys) {
      // The first missing key found refuses the whole combination, before later keys are looked
      // at.
      if (platform != Platform::Linux && missing.key == lower) {
        return std::unexpected(missing_key_outcome(missing, platform));
      }
    }
    // "plus" becomes shift and equal, and shift is added only when it is not already in the list:
    // ["plus"] gives "shift+equal", and ["plus", "plus"] gives "shift+equal+equal".
    if (lower == "plus") {
      if (std::find(names.begin(), names.end(), "shift") == names.end()) {
        names.emplace_back("shift");
      }
      names.emplace_back("equal");
    } else if (std::optional<std::string_view> name = table_name(lower, platform)) {
      names.emplace_back(*name);
    } else {
      names.push_back(std::move(text));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      joined += '+';
    }
    joined += names[i];
  }
  // The check runs on the joined text, which is the value that becomes a helper argument; an empty
  // key list joins to "".
  if (std::optional<EngineOutcome> refusal = leading_dash_refusal("a key", joined)) {
    return std::unexpected(std::move(*refusal));
  }
  return joined;
}

std::vector<std::string> press_args(const std::string& keys, const PressTarget& target) {
  // The app and window forms name their target; the front form puts --headed before the verb.
  if (const auto* app = std::get_if<PressToApp>(&target)) {
    return {"press", keys, "--force", "--app", app->name};
  }
  if (const auto* window = std::get_if<PressToWindow>(&target)) {
    return {"press", keys, "--force", "--window-id", window->id};
  }
  return {"--headed", "press", keys, "--force"};
}

asio::awaitable<PressTarget> resolve_press_target(std::optional<Json> pid,
                                                  SharedHelperRunner runner,
                                                  CancellationToken cancel) {
  // A pid that is absent, not a number or not listed leads on to the window list.
  std::optional<std::string> app = co_await list_running_apps(std::move(pid), runner, cancel);
  if (app) {
    co_return PressToApp{std::move(*app)};
  }
  const WindowListHint no_hint = NoHint{};
  auto windows = co_await list_app_windows(no_hint, std::move(runner), std::move(cancel));
  // If the window list fails, or no focused window has a non-empty id, the keys go to the front.
  if (windows) {
    for (const WindowRecord& window : *windows) {
      if (window.is_focused && !window.id.empty()) {
        co_return PressToWindow{window.id};
      }
    }
  }
  co_return PressToFront{};
}

asio::awaitable<EngineResult> press_key(SharedDesktopHelper helper, std::string, Json arguments,
                                        CancellationToken cancel) {
  const Json* key = json_map_get(arguments, "key");
  // An absent key is pressed as a script writes it, "undefined".
  std::vector<Json> keys{key != nullptr ? *key : Json("undefined")};
  co_return co_await press_keys(std::move(helper), std::move(keys), std::move(arguments),
                                std::move(cancel));
}

asio::awaitable<EngineResult> hotkey(SharedDesktopHelper helper, std::string, Json arguments,
                                     CancellationToken cancel) {
  const Json* keys = json_map_get(arguments, "keys");
  // Anything but an array, including a text, gives an error string rather than an outcome; an
  // empty array goes on and joins to "".
  if (keys == nullptr || !keys->is_array()) {
    co_return std::unexpected(std::string("args.keys is not iterable"));
  }
  std::vector<Json> items(keys->begin(), keys->end());
  co_return co_await press_keys(std::move(helper), std::move(items), std::move(arguments),
                                std::move(cancel));
}

}  // namespace nrv::desktop_detail
