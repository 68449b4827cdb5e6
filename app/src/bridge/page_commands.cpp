/*
 * Routes the web app's named page commands to handlers through a fixed name table. Each handler
 * reads its arguments with the typed readers below, which turn a missing, null or mistyped value
 * into an argument-error text. It then checks the caller against the Shell's app URL with
 * check_app_origin or check_overlay_caller, and only then acts. Handlers that wait on consent, the
 * relay or attestation move into a coroutine on the task executor and reply when it ends; most
 * others reply before returning. All of them share the Shell from the managed state, and without
 * it a command is rejected as unmanaged.
 */
#include "bridge/page_commands.hpp"

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/app_host.hpp"
#include "bridge/consent.hpp"
#include "bridge/shell_services.hpp"
#include "bridge/status_json.hpp"
#include "bridge/task_runtime.hpp"
#include "links/in_app_path.hpp"
#include "links/link_routing.hpp"
#include "navigation/origin.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/framework/builtin_files.hpp"
#include "shell/shell.hpp"
#include "voice/overlay_rules.hpp"
#include "voice/overlay_window.hpp"
#include "voice/voice_attestation.hpp"
#include "voice/voice_call_service.hpp"
#include "voice/wake_word.hpp"

namespace nrv::app {

namespace asio = boost::asio;
using framework::PageCommand;

namespace {

// ---- arguments ----

using ArgResult = std::expected<nrv::Json, std::string>;

// The argument under its exact key; missing or null is an argument error.
ArgResult argument(const PageCommand& command, std::string_view key) {
  // A key present with JSON null counts as missing, so a page that sends null for a required value
  // gets the same "missing required key" error as one that leaves it out.
  const nrv::Json* value = nrv::json_map_get(command.arguments(), key);
  if (value == nullptr || value->is_null()) {
    return std::unexpected(command.invalid_argument(key, "missing required key"));
  }
  return *value;
}

std::expected<bool, std::string> bool_argument(const PageCommand& command, std::string_view key) {
  auto value = argument(command, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Only a JSON boolean passes: 1, 0 or the string "true" are all rejected as "expected a
  // boolean".
  if (!value->is_boolean()) {
    return std::unexpected(command.invalid_argument(key, "expected a boolean"));
  }
  return value->get<bool>();
}

std::expected<std::string, std::string> string_argument(const PageCommand& command,
                                                        std::string_view key) {
  auto value = argument(command, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (!value->is_string()) {
    return std::unexpected(command.invalid_argument(key, "expected a string"));
  }
  return value->get<std::string>();
}

// One of a fixed set of words: the word itself, or an object whose one key is the word and whose
// value is null.
std::expected<std::string, std::string> word_argument(
    const PageCommand& command, std::string_view key,
    std::initializer_list<std::string_view> words) {
  auto value = argument(command, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  std::optional<std::string> word;
  if (value->is_string()) {
    word = value->get<std::string>();
  } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
    word = value->begin().key();
  }
  if (word) {
    // The match is exact, so a string outside the list, such as "camera" or "Accessibility", is
    // rejected just like a wrong type.
    for (auto allowed : words) {
      if (*word == allowed) {
        return *word;
      }
    }
  }
  return std::unexpected(command.invalid_argument(key, "unknown variant"));
}

// A JSON integer from 0 to 2^64 - 1: no sign, no fraction, no exponent.
std::expected<std::uint64_t, std::string> u64_argument(const PageCommand& command,
                                                       std::string_view key) {
  auto value = argument(command, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  // A non-negative integer may be held either as unsigned or as signed, so both are accepted. -1
  // fails the sign test, and 3.0 is neither kind and fails too.
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::unexpected(command.invalid_argument(key, "expected an unsigned 64-bit integer"));
}

// A JSON number, as a 64-bit float.
std::expected<double, std::string> number_argument(const PageCommand& command,
                                                   std::string_view key) {
  auto value = argument(command, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Integers pass as well as fractions, since both are numbers. Converting to double means
  // integers above 2^53 lose precision.
  if (!value->is_number()) {
    return std::unexpected(command.invalid_argument(key, "expected a number"));
  }
  return value->get<double>();
}

// ---- replies ----

// A reply written as JSON text, so the page gets its keys in their declared order.
void json_text_reply(const PageCommand& command, const std::string& text) {
  // When the text cannot be sent as the reply, its failure text becomes the rejection, so the page
  // still gets an answer.
  if (auto sent = command.resolve_json_text(text); !sent) {
    command.reject(sent.error());
  }
}

void json_reply(const PageCommand& command, const nrv::Json& value) { command.resolve(value); }

// With no relay the page receives JSON null rather than a status object.
nrv::Json status_reply(const std::optional<ComputerStatus>& status) {
  return status ? computer_status_value(*status) : nrv::Json(nullptr);
}

std::shared_ptr<ControlState> control_state(const Shell& shell) {
  const ControlHandle* handle = shell.control.get();
  // The control handle is absent until the relay is started, and then there is no state to read.
  return handle != nullptr ? handle->state : nullptr;
}

std::optional<ComputerStatus> current_status(const Shell& shell) {
  if (auto state = control_state(shell)) {
    return status_snapshot(*state);
  }
  return std::nullopt;
}

// The Shell; its absence (a command before the set-up) is answered as unmanaged state.
std::shared_ptr<Shell> find_shell(const PageCommand& command) {
  auto shell = command.app().try_state<Shell>();
  if (!shell) {
    // The rejection is already sent here, so callers only need to return on null.
    command.reject("state not managed for the application shell");
  }
  return shell;
}

// Moves the command into a task on the application's runtime; its reply comes when it ends.
void spawn_task(const PageCommand& command,
                std::function<asio::awaitable<nrv::Json>(framework::App)> body) {
  // The command is copied into the coroutine so it outlives the handler that spawned it, and the
  // reply is resolved only after the body has finished.
  asio::co_spawn(
      task_executor(command.app()),
      [command, body = std::move(body)]() -> asio::awaitable<void> {
        json_reply(command, co_await body(command.app()));
      },
      [](const std::exception_ptr& failure) {
        // A failure escaping the body reaches this handler, which logs the message of a
        // std::exception and a generic line for anything else.
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& error) {
            nrv::log_error(kAppLogTarget, "page command task: {}", error.what());
          } catch (...) {
            nrv::log_error(kAppLogTarget, "page command task failed");
          }
        }
      });
}

// The same for a body that answers JSON text or fails with a text.
void spawn_text_task(
    const PageCommand& command,
    std::function<asio::awaitable<std::expected<std::string, std::string>>(framework::App)> body) {
  asio::co_spawn(
      task_executor(command.app()),
      [command, body = std::move(body)]() -> asio::awaitable<void> {
        std::expected<std::string, std::string> answer = co_await body(command.app());
        // A success goes out as JSON text to keep the key order; an error text becomes the
        // rejection.
        if (answer) {
          json_text_reply(command, *answer);
        } else {
          command.reject(answer.error());
        }
      },
      [](const std::exception_ptr& failure) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& error) {
            nrv::log_error(kAppLogTarget, "page command task: {}", error.what());
          } catch (...) {
            nrv::log_error(kAppLogTarget, "page command task failed");
          }
        }
      });
}

// The Shell, once the calling page has passed the app-origin check; otherwise the command has
// been answered.
std::shared_ptr<Shell> app_origin_shell(const PageCommand& command,
                                        const std::shared_ptr<Shell>& shell) {
  // Returns null after rejecting, so callers can just return.
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return nullptr;
  }
  return shell;
}

// The same for the overlay's commands.
bool overlay_caller_passes(const PageCommand& command, const Shell& shell) {
  if (auto checked = check_overlay_caller(command, shell.app_url); !checked) {
    command.reject(checked.error());
    return false;
  }
  return true;
}

// ---- commands ----

void computer_status(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // Takes no arguments and answers at once with the status snapshot, or null when the relay was
  // never started.
  json_reply(command, status_reply(current_status(*shell)));
}

// The flag argument `key` of a command that only the app's origin may send: read before the
// caller is checked; the command is rejected (and nothing answered) when either fails.
std::optional<bool> app_flag_argument(const PageCommand& command, std::string_view key) {
  // The order is fixed: Shell, then argument, then origin. A malformed flag from a foreign page
  // therefore gets the argument error rather than "Not allowed.".
  auto shell = find_shell(command);
  if (!shell) {
    return std::nullopt;
  }
  auto value = bool_argument(command, key);
  if (!value) {
    command.reject(value.error());
    return std::nullopt;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return std::nullopt;
  }
  return *value;
}

void computer_set_enabled(const PageCommand& command) {
  auto enabled = app_flag_argument(command, "enabled");
  if (!enabled) {
    return;
  }
  spawn_task(command, [on = *enabled](framework::App app) -> asio::awaitable<nrv::Json> {
    // Passing true for ask means turning control on from a page always goes through the consent
    // dialog. A refusal still replies with the status as it stands.
    co_return status_reply(co_await set_control_enabled(std::move(app), on, true));
  });
}

void computer_set_allow_phone_calls(const PageCommand& command) {
  auto allow = app_flag_argument(command, "allow");
  if (!allow) {
    return;
  }
  spawn_task(command, [on = *allow](framework::App app) -> asio::awaitable<nrv::Json> {
    co_return status_reply(co_await set_phone_calls_allowed(std::move(app), on));
  });
}

void computer_request_permission(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  // Only these two words, or their one-key object form, pass; the check runs before the origin
  // check, like the other arguments.
  auto kind = word_argument(command, "kind", {"accessibility", "screenRecording"});
  if (!kind) {
    command.reject(kind.error());
    return;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // Nothing is asked of the system here: its permissions are always granted. Waking the relay
  // makes its next cycle read them again at once.
  spawn_task(command, [](framework::App app) -> asio::awaitable<nrv::Json> {
    // The Shell is read again inside the task. Without a relay nothing is woken and the reply is
    // null.
    auto held = app.state<Shell>();
    if (auto state = control_state(*held)) {
      wake_relay(*state);
    }
    co_return status_reply(current_status(*held));
  });
}

void computer_relaunch(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // The restart is requested only after the origin check; this handler resolves no reply of its
  // own.
  command.app().restart();
}

void computer_session(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  auto request_id = u64_argument(command, "requestId");
  if (!request_id) {
    command.reject(request_id.error());
    return;
  }
  auto token = string_argument(command, "token");
  if (!token) {
    command.reject(token.error());
    return;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // Among app-origin windows, only the main window's page may hand over a session token.
  if (command.window_label() != "main") {
    command.reject(kNotAllowed);
    return;
  }
  // A token that fails this check leaves the pending request waiting, yet the page still gets
  // null, so it cannot tell an accepted token from a rejected one.
  if (is_session_token(*token)) {
    SessionReply reply;
    {
      auto pending = shell->session_requests.lock();
      if (auto found = pending->find(*request_id); found != pending->end()) {
        // Taking the entry out under the lock means a second token for the same id finds nothing.
        // An unknown id leaves reply empty, and nothing is called.
        reply = std::move(found->second);
        pending->erase(found);
      }
    }
    // The callback runs after the lock is released, so it does not hold up other code waiting for
    // session_requests.
    if (reply) {
      reply(std::move(*token));
    }
  }
  json_reply(command, nullptr);
}

void quick_ask_hide(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  if (auto checked = check_app_origin(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // Only the quick-ask window may hide itself; the window hidden is the calling webview.
  if (command.window_label() != "quick-ask") {
    command.reject(kNotAllowed);
    return;
  }
  auto window = command.webview();
  if (!window) {
    command.reject("window not found");
    return;
  }
  if (auto hidden = window->hide(); !hidden) {
    command.reject(hidden.error());
    return;
  }
  json_reply(command, nullptr);
}

void voice_overlay_navigate(const PageCommand& command) {
  // Unlike the other handlers, the path is read before the Shell is looked up; a missing Shell is
  // rejected with the same text find_shell uses.
  auto path = string_argument(command, "path");
  if (!path) {
    command.reject(path.error());
    return;
  }
  const framework::App& app = command.app();
  auto shell = app.try_state<Shell>();
  if (!shell) {
    command.reject("state not managed for the application shell");
    return;
  }
  if (auto checked = check_overlay_caller(command, shell->app_url); !checked) {
    command.reject(checked.error());
    return;
  }
  // Only a path that check_in_app_path accepts goes on, and its result, not the raw argument, is
  // what gets shown or sent.
  auto in_app = check_in_app_path(*path);
  if (!in_app) {
    command.reject(kNotInAppPath);
    return;
  }
  // A window whose address cannot be read or parsed counts as being off the app's origin.
  auto on_app_origin = [&](const framework::WebviewWindow& window) {
    auto address = window.url();
    if (!address) {
      return false;
    }
    auto parsed = Url::parse(*address);
    return parsed && same_origin(*parsed, shell->app_url);
  };
  auto main = app.webview_window("main");
  // When the main window is missing or shows another origin, it is loaded at the path directly.
  // The loader goes through show_main_at_service so a ShellServices can stand in for it.
  if (!main || !on_app_origin(*main)) {
    show_main_at_path(shell->app_url, *in_app,
                      [&app](const Url& url) { show_main_at_service(app, url); });
    json_reply(command, nullptr);
    return;
  }
  // The main window's page navigates itself, so its history and state stay the page's own.
  for (const auto& [label, window] : app.webview_windows()) {
    // Every app-origin window except the overlay gets the navigate event, and a failed emit is
    // ignored. The main window is then shown and focused.
    if (label == "voice" || !on_app_origin(window)) {
      continue;
    }
    (void)window.emit(kNavigateEvent, nrv::Json(*in_app));
  }
  show_main_window_service(app);
  json_reply(command, nullptr);
}

void voice_request(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  auto value = argument(command, "request");
  if (!value) {
    command.reject(value.error());
    return;
  }
  auto request = parse_voice_request(*value);
  if (!request) {
    // The parser's own error text is wrapped as an invalid-argument error on "request".
    command.reject(command.invalid_argument("request", request.error()));
    return;
  }
  if (!app_origin_shell(command, shell)) {
    return;
  }
  switch (*request) {
    case VoiceRequest::Start:
      dispatch_voice_action(command.app(), voice_action::Start{VoiceSource::App});
      break;
    case VoiceRequest::End:
      dispatch_voice_action(command.app(), voice_action::End{});
      break;
    case VoiceRequest::ToggleMute:
      dispatch_voice_action(command.app(), voice_action::ToggleMute{});
      break;
  }
  // The reply is the voice snapshot read after dispatching the action.
  json_text_reply(command, voice_state_json(voice_snapshot(*shell)));
}

void voice_state(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell || !app_origin_shell(command, shell)) {
    return;
  }
  json_text_reply(command, voice_state_json(voice_snapshot(*shell)));
}

void wake_word_status(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell || !app_origin_shell(command, shell)) {
    return;
  }
  json_text_reply(command, wake_status_json(current_wake_status(*shell)));
}

void wake_word_set_enabled(const PageCommand& command) {
  auto enabled = app_flag_argument(command, "enabled");
  if (!enabled) {
    return;
  }
  set_wake_word_enabled(command.app(), *enabled);
  // The Shell is fetched with state rather than try_state because app_flag_argument has already
  // found it.
  json_text_reply(command, wake_status_json(current_wake_status(*command.app().state<Shell>())));
}

void voice_overlay_ready(const PageCommand& command) {
  auto shell = find_shell(command);
  // Passes only for the "voice" window showing either the built-in local page or an app-origin
  // page.
  if (!shell || !overlay_caller_passes(command, *shell)) {
    return;
  }
  dispatch_voice_action(command.app(), voice_action::OverlayReady{});
  json_reply(command, nullptr);
}

void voice_overlay_publish(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  // Any JSON value is taken here; only a missing key is an argument error.
  const nrv::Json* snapshot_value = nrv::json_map_get(command.arguments(), "snapshot");
  if (snapshot_value == nullptr) {
    command.reject(command.invalid_argument("snapshot", "missing required key"));
    return;
  }
  if (!overlay_caller_passes(command, *shell)) {
    return;
  }
  // A report without a phase the overlay can be in is dropped, and the page is not told.
  if (auto snapshot = read_overlay_snapshot(*snapshot_value)) {
    dispatch_voice_action(command.app(), voice_action::Publish{std::move(*snapshot)});
  }
  json_reply(command, nullptr);
}

void voice_overlay_attest(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell || !overlay_caller_passes(command, *shell)) {
    return;
  }
  // Of the overlay's two pages only the web app's own is vouched for, not the built-in one.
  if (!app_origin_shell(command, shell)) {
    return;
  }
  spawn_text_task(
      command, [](framework::App app) -> asio::awaitable<std::expected<std::string, std::string>> {
        std::expected<VoiceAttestation, std::string> attestation =
            co_await request_voice_attestation(std::move(app));
        // The attestation's error text becomes the rejection; on success the JSON text is sent in
        // its declared key order.
        if (!attestation) {
          co_return std::unexpected(std::move(attestation.error()));
        }
        co_return voice_attestation_json(*attestation);
      });
}

void voice_overlay_layout(const PageCommand& command) {
  auto shell = find_shell(command);
  if (!shell) {
    return;
  }
  auto width = number_argument(command, "width");
  if (!width) {
    command.reject(width.error());
    return;
  }
  auto height = number_argument(command, "height");
  if (!height) {
    command.reject(height.error());
    return;
  }
  if (!overlay_caller_passes(command, *shell)) {
    return;
  }
  // Both numbers are checked as arguments before the caller; their range is checked only
  // afterwards, by overlay_layout_for, whose error text is sent back.
  auto layout = overlay_layout_for(*width, *height);
  if (!layout) {
    command.reject(layout.error());
    return;
  }
  // The layout is stored before the post, so both the main-thread job and any window built later
  // read the new size.
  shell->overlay_layout.exchange(*layout);
  // The window is clipped on the main thread; a window built later is clipped to this size.
  (void)command.app().post([weak = command.app().downgrade()] {
    if (auto live = weak.lock()) {
      reapply_overlay_layout(*live);
    }
  });
  json_reply(command, nullptr);
}

using Body = void (*)(const PageCommand&);

// One row of the dispatch table: a command name and the handler that answers it.
struct Entry {
  std::string_view name;
  Body body;
};

// Compared whole and byte for byte: no prefixes, no case folding, no aliases.
constexpr Entry kCommands[] = {
    {"computer_status", computer_status},
    {"computer_set_enabled", computer_set_enabled},
    {"computer_set_allow_phone_calls", computer_set_allow_phone_calls},
    {"computer_request_permission", computer_request_permission},
    {"computer_relaunch", computer_relaunch},
    {"computer_session", computer_session},
    {"quick_ask_hide", quick_ask_hide},
    {"voice_request", voice_request},
    {"voice_state", voice_state},
    {"wake_word_status", wake_word_status},
    {"wake_word_set_enabled", wake_word_set_enabled},
    {"voice_overlay_ready", voice_overlay_ready},
    {"voice_overlay_publish", voice_overlay_publish},
    {"voice_overlay_navigate", voice_overlay_navigate},
    {"voice_overlay_attest", voice_overlay_attest},
    {"voice_overlay_layout", voice_overlay_layout},
};

}  // namespace

std::expected<void, std::string> check_app_origin(const PageCommand& command, const Url& app_url) {
  // The page's address when it called, as the bridge reported it: a later navigation cannot
  // lend its origin to an earlier call.
  auto page = Url::parse(command.page_url());
  // A page address that does not parse fails just like a foreign origin.
  if (!page || !same_origin(*page, app_url)) {
    return std::unexpected(std::string(kNotAllowed));
  }
  return {};
}

std::expected<void, std::string> check_overlay_caller(const PageCommand& command,
                                                      const Url& app_url) {
  // The built-in local page passes without an origin comparison; any other page must share the app
  // URL's origin.
  bool page_ok = framework::is_local_url(command.page_url());
  if (!page_ok) {
    auto page = Url::parse(command.page_url());
    page_ok = page && same_origin(*page, app_url);
  }
  // The window label must be "voice" whatever the page is.
  if (command.window_label() != "voice" || !page_ok) {
    return std::unexpected(std::string(kNotAllowed));
  }
  return {};
}

bool dispatch_page_command(const PageCommand& command) {
  // The first entry whose name matches runs. An unknown name returns false with nothing sent,
  // leaving the answer to the caller.
  for (const auto& entry : kCommands) {
    if (entry.name == command.name()) {
      entry.body(command);
      return true;
    }
  }
  return false;
}

}  // namespace nrv::app
