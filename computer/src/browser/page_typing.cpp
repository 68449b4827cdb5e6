// Typing a text into one field of one document: a character at a time on this process's own
// connection, each one after a look that the field still has the focus in the document the
// typing began in. The helper types a whole text in one command, so a page that moves on midway
// would get the rest in its next document.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// The world the looks run in is the program's own: the page's scripts neither see nor change
// what they read. The element with the focus, into shadow roots and same-site frames; a frame of
// another site cannot be looked into.
constexpr std::string_view kDeepFocus = R"((() => {
  let el = document.activeElement;
  for (let depth = 0; el && depth < 32; depth++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) { el = el.shadowRoot.activeElement; continue; }
    if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
      let inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (!inner) return 'elsewhere';
      el = inner.activeElement;
      continue;
    }
    break;
  }
  return el && el !== el.ownerDocument.body && el !== el.ownerDocument.documentElement ? el : null;
}))";

// Takes the focused field as the one typed into, and marks when its document starts to leave
// (a form sent, a link followed: the document is still there until the next one comes).
std::string begin_script() {
  return fmt::format(R"((() => {{
  const focused = {}();
  if (focused === 'elsewhere') return 'elsewhere';
  if (!focused) return 'none';
  const typing = {{field: focused, leaving: false}};
  globalThis.__nrvTyping = typing;
  const leave = () => {{ typing.leaving = true; }};
  for (const view of new Set([window, focused.ownerDocument.defaultView])) {{
    if (view) {{ view.addEventListener('beforeunload', leave, true); view.addEventListener('pagehide', leave, true); }}
  }}
  return 'ok';
}})())",
                     kDeepFocus);
}

std::string look_script() {
  return fmt::format(R"((() => {{
  const typing = globalThis.__nrvTyping;
  if (!typing) return 'moved';
  if (typing.leaving) return 'moved';
  if (!typing.field.isConnected) return 'gone';
  return {}() === typing.field ? 'ok' : 'blurred';
}})())",
                     kDeepFocus);
}

// The text a look answered; "moved" when its world went with its document, "silent" when the
// page did not answer.
std::string evaluated_text(const std::expected<Json, std::string>& answer) {
  if (!answer) {
    return answer.error().find("context") != std::string::npos ? "moved" : "silent";
  }
  const Json* result = json_map_get(*answer, "result");
  const Json* value =
      result != nullptr && result->is_object() ? json_map_get(*result, "value") : nullptr;
  if (json_map_get(*answer, "exceptionDetails") != nullptr || value == nullptr ||
      !value->is_string()) {
    return "moved";
  }
  return value->get<std::string>();
}

// The text's characters, each as its UTF-8 bytes (a character outside the Basic Multilingual
// Plane stays whole).
std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> characters;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::max<std::size_t>(decode_utf8(text, at).length, 1);
    characters.emplace_back(text.substr(at, length));
    at += length;
  }
  return characters;
}

std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to && i < characters.size(); ++i) {
    text += characters[i];
  }
  return text;
}

// One look in the world `context` of the page `target`.
asio::awaitable<std::string> evaluate_in(BrowserSystem& system, std::uint16_t port,
                                         std::string target, std::int64_t context,
                                         std::string expression) {
  Json params{
      {"expression", std::move(expression)}, {"contextId", context}, {"returnByValue", true}};
  std::string method = "Runtime.evaluate";
  auto answer =
      co_await system.page_command(port, std::move(target), std::move(method), std::move(params));
  co_return evaluated_text(answer);
}

}  // namespace

asio::awaitable<std::expected<bool, EngineOutcome>> type_in_one_document(
    const BrowserConfig& config, const BrowserSession& session, const std::string& ref,
    const std::string& text, bool show_value, const CancellationToken& cancel) {
  if (!config.system) {
    co_return false;
  }
  // The answer needs a moment of the step's time after the last key.
  const auto deadline =
      config.step_deadline.value_or(std::chrono::steady_clock::now() + config.page_step_limit) -
      config.page_step_limit / 20;
  BrowserSystem& system = *config.system;
  // The helper knows the field by its ref: it gives it the focus, and the looks take the field
  // that has it from then on.
  const Json focus = Json::array({Json::array({"tab", "list"}), Json::array({"focus", ref})});
  auto focused = co_await run_batch(config, session, focus, cancel);
  if (!focused) {
    co_return std::unexpected(failure("The browser input step failed", focused.error(), true));
  }
  const Json* tabs = batch_result(focused->front());
  const std::optional<std::string> target =
      tabs != nullptr ? active_tab_target(*tabs) : std::nullopt;
  if (!target) {
    co_return false;
  }
  Json world{{"frameId", *target}, {"worldName", "nrv-typing"}};
  std::string make_world = "Page.createIsolatedWorld";
  auto made =
      co_await system.page_command(session.port, *target, std::move(make_world), std::move(world));
  const Json* context = made ? json_map_get(*made, "executionContextId") : nullptr;
  if (context == nullptr || !context->is_number_integer()) {
    co_return false;
  }
  const std::int64_t context_id = context->get<std::int64_t>();
  const std::string no_url;
  const TabNow start_info =
      co_await tab_now(config, session, *target, no_url, std::chrono::milliseconds::zero());
  const std::string began =
      co_await evaluate_in(system, session.port, *target, context_id, begin_script());
  if (began != "ok") {
    // A field in another site's frame, or a page that does not answer: the helper types it.
    co_return false;
  }

  const std::vector<std::string> characters = characters_of(text);
  const std::string look = look_script();
  std::size_t typed = 0;
  std::string stopped;  // why the rest was not typed
  bool moved = false;
  bool unsure = false;  // the last key's fate is not known
  for (; typed < characters.size(); ++typed) {
    if (cancel.is_cancelled()) {
      stopped = "the step was stopped";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stopped = "the step's time ran out";
      break;
    }
    const std::string state = co_await evaluate_in(system, session.port, *target, context_id, look);
    if (state != "ok") {
      if (state == "moved") {
        // The look's world goes with its document.
        moved = true;
        stopped = "the page moved on";
      } else if (state == "silent") {
        stopped = "the page stopped answering";
      } else if (state == "gone") {
        stopped = "the field went away";
      } else {
        stopped = "the field lost the focus";
      }
      break;
    }
    Json key{{"text", characters[typed]}};
    std::string insert = "Input.insertText";
    auto sent =
        co_await system.page_command(session.port, *target, std::move(insert), std::move(key));
    if (!sent) {
      stopped = "the page stopped answering";
      unsure = true;
      break;
    }
  }
  if (stopped.empty()) {
    co_return true;  // all typed: the caller reads the field back
  }
  const std::string left_url = moved ? start_info.url : std::string();
  const TabNow now = co_await tab_now(config, session, *target, left_url, config.moved_on_glance);
  std::string text_out;
  const std::size_t total = characters.size();
  if (typed == 0) {
    text_out = fmt::format("Nothing was typed: {} before the first character", stopped);
  } else if (show_value) {
    text_out =
        fmt::format("Typed {} of {} characters (\"{}\"), then {}", typed, total,
                    truncate_chars(joined(characters, 0, typed), kDialogMessageChars), stopped);
  } else {
    text_out = fmt::format("Typed {} of {} characters, then {}", typed, total, stopped);
  }
  if (show_value && typed < total) {
    text_out += fmt::format(", so the rest (\"{}\") was not typed",
                            truncate_chars(joined(characters, typed, total), kDialogMessageChars));
  } else if (typed < total) {
    text_out += ", so the rest was not typed";
  }
  text_out += fmt::format("; {}.", tab_now_words(now));
  if (unsure) {
    text_out += kMayHaveHappened;
  }
  co_return std::unexpected(engine_error(text_out));
}

}  // namespace nrv
