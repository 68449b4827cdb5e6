// type_text: into a control named by its token, into the focused control, or, where the helper
// cannot write into the focus directly, as keys into the target window (linux) or by pasting
// through the clipboard, which is put back afterwards (darwin, win32). Linux has no paste key
// that every app takes (ctrl+v is quoted-insert in a terminal), and the helper types any text
// as keys, so no clipboard round trip is needed there.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/desktop_clipboard.hpp"
#include "engine/desktop_keys.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/element_tree.hpp"
#include "engine/focused_element.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/helper_calls.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

EngineOutcome error_outcome(std::string_view text) {
  EngineOutcome outcome;
  outcome.text = std::string(text);
  outcome.is_error = true;
  return outcome;
}

EngineOutcome typed() {
  EngineOutcome outcome;
  outcome.text = "Typed.";
  return outcome;
}

bool within_input_limit(const std::string& text) { return text.size() <= kPrivateInputLimit; }

// `name_field`: whether the answer may name what the field holds after typing.
EngineOutcome typing_answer(const Envelope& reply, bool name_field = false) {
  if (!is_truthy(reply.ok)) {
    return helper_error_outcome(reply.error);
  }
  EngineOutcome outcome = typed();
  // Characters that did not come through the keyboard and were put in another way are said.
  const Json* inserted =
      reply.data.is_object() ? json_map_get(reply.data, "inserted_as_text") : nullptr;
  if (inserted != nullptr && inserted->is_string() &&
      !inserted->get_ref<const std::string&>().empty()) {
    outcome.text = fmt::format(
        "Typed. The app took no key for {}, so these characters were inserted as text instead.",
        inserted->get_ref<const std::string&>());
  }
  // A one-line field that holds more than was typed (a name typed beside the extension a Save
  // dialog kept) is named whole, with what of it is selected.
  const auto text_of = [&](const char* key) -> const std::string* {
    const Json* value = reply.data.is_object() ? json_map_get(reply.data, key) : nullptr;
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  };
  if (const std::string* field = text_of("field_text"); field != nullptr && name_field) {
    const Json* cut = json_map_get(reply.data, "field_text_cut");
    outcome.text +=
        cut != nullptr && cut->is_boolean() && cut->get<bool>()
            ? fmt::format(" The field now holds more than was typed; it begins \"{}\".", *field)
            : fmt::format(" The field now holds \"{}\", not only the text typed.", *field);
    if (const std::string* selected = text_of("field_selected"); selected && !selected->empty()) {
      outcome.text += fmt::format(
          " Of it, \"{}\" is selected, which the next key typed there replaces.", *selected);
    }
    return outcome;
  }
  // Every character landed, and the app put in more of its own (an editor's indent).
  const Json* added = reply.data.is_object() ? json_map_get(reply.data, "app_added_text") : nullptr;
  if (added != nullptr && added->is_boolean() && added->get<bool>()) {
    outcome.text +=
        " The field now differs from the text sent: the app added text of its own "
        "(such as an indent). Read the field to see what it holds.";
  }
  return outcome;
}

// Whether the text typed is one of the person's saved secrets (the saved-secret fill's typing).
bool is_saved_secret(const Json& arguments) {
  const Json* saved = json_map_get(arguments, kSavedSecretArgument);
  return saved != nullptr && saved->is_boolean() && saved->get<bool>();
}

// The helper's type command for `reference`; a saved secret is said to our own helper (Linux's),
// so that it never puts it on the clipboard.
std::vector<std::string> type_command(const DesktopHelper& helper, std::vector<std::string> command,
                                      const std::string& reference, const Json& arguments) {
  command.push_back("type");
  if (helper.platform == Platform::Linux && is_saved_secret(arguments)) {
    command.emplace_back("--saved-secret");
  }
  command.insert(command.end(), {reference, "--stdin", "--session", "norvessa"});
  return command;
}

// A field whose value a read hides keeps it out of a typing answer too: one filled from the
// person's saved secrets (by this step or before it), or one that holds such a secret.
bool may_name_field(DesktopHelper& helper, const std::string& reference, const Json& arguments,
                    const Envelope& reply) {
  if (is_saved_secret(arguments)) {
    return false;
  }
  const Json* field = reply.data.is_object() ? json_map_get(reply.data, "field_text") : nullptr;
  if (field == nullptr || !field->is_string()) {
    return true;
  }
  std::lock_guard lock(helper.tables_mutex);
  return !helper.tables.filled.filled(reference) &&
         !helper.tables.filled.matches(field->get_ref<const std::string&>());
}

std::size_t characters_of(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// A helper command that types `text`: its limit grows with the text, as the helper's budget does.
asio::awaitable<Envelope> run_typing(const DesktopHelper& helper, std::vector<std::string> command,
                                     std::string text, CancellationToken cancel) {
  HelperRunOptions options;
  options.timeout = helper.timings.helper_limit + kTypingTimePerCharacter * characters_of(text);
  options.input = std::move(text);
  options.cancel = std::move(cancel);
  co_return co_await helper.runner->run_helper(std::move(command), std::move(options));
}

// Into the control of an element token.
asio::awaitable<EngineOutcome> type_into_control(SharedDesktopHelper helper, std::string reference,
                                                 std::string text, Json arguments,
                                                 CancellationToken cancel) {
  std::vector<std::string> command = delivery_args(arguments);
  const bool set_value = helper->platform == Platform::Win32 && command.empty();
  // Setting the value has no length limit; typing has the helper's private input limit.
  if (!set_value && !within_input_limit(text)) {
    co_return error_outcome(kInputLimitText);
  }
  if (set_value) {
    command.insert(command.end(), {"set-value", reference, "--stdin", "--session", "norvessa"});
  } else {
    command = type_command(*helper, std::move(command), reference, arguments);
  }
  const Envelope reply = co_await run_typing(*helper, std::move(command), std::move(text), cancel);
  co_return typing_answer(reply, may_name_field(*helper, reference, arguments, reply));
}

// The control with the focus when it is still the one the step was approved for; nothing when
// it is not, or when no fingerprint was given to compare with.
asio::awaitable<std::optional<FocusedElement>> focus_check(Json arguments,
                                                           std::optional<std::string> expected,
                                                           SharedDesktopHelper helper,
                                                           CancellationToken cancel) {
  if (!expected) {
    co_return std::nullopt;
  }
  auto focus = co_await find_focused_element(arguments, std::move(helper), std::move(cancel));
  if (!focus || focus_fingerprint(*focus) != *expected) {
    co_return std::nullopt;
  }
  co_return std::move(*focus);
}

// Waits for the target to take the pasted text; false when the call was cancelled first.
asio::awaitable<bool> settle(std::chrono::milliseconds duration, CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) {
    co_return false;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto first = co_await (timer.async_wait(asio::use_awaitable) || wait_cancelled(cancel));
  co_return first.index() == 0;
}

struct PastePlan {
  std::string text;
  std::optional<std::string> expected_focus;
  std::optional<FocusedElement> focus;  // present exactly when expected_focus is
};

// The focused window when the focus was checked, else where the call's pid says keys go.
asio::awaitable<PressTarget> paste_target(const PastePlan& plan, const Json& arguments,
                                          SharedHelperRunner runner, CancellationToken cancel) {
  if (plan.focus) {
    co_return PressToWindow{plan.focus->window_id};
  }
  std::optional<Json> pid;
  if (const Json* value = json_map_get(arguments, "pid"); value != nullptr) {
    pid = *value;
  }
  co_return co_await resolve_press_target(std::move(pid), std::move(runner), std::move(cancel));
}

// The steps from the first write to the clipboard on; the restore follows whatever they answer.
asio::awaitable<EngineOutcome> paste(SharedDesktopHelper helper, const PastePlan& plan,
                                     PressTarget target, const Json& arguments,
                                     CancellationToken cancel) {
  std::vector<std::string> set{"clipboard-set", "--stdin"};
  const Envelope written =
      co_await run_helper_stdin(helper->runner, std::move(set), plan.text, cancel);
  if (!is_truthy(written.ok)) {
    co_return helper_error_outcome(written.error);
  }
  const std::optional<FocusedElement> still =
      co_await focus_check(arguments, plan.expected_focus, helper, cancel);
  if (plan.expected_focus && !still) {
    co_return error_outcome(kFocusChangedText);
  }
  std::vector<std::string> press = press_args(std::string(paste_keys(helper->platform)), target);
  const Envelope pressed = co_await run_helper_plain(helper->runner, std::move(press), cancel);
  if (!is_truthy(pressed.ok)) {
    co_return helper_error_outcome(pressed.error);
  }
  const bool settled = co_await settle(helper->timings.paste_settle, cancel);
  if (!settled) {
    co_return error_outcome(kHelperAborted);
  }
  co_return typed();
}

asio::awaitable<EngineOutcome> paste_and_restore(SharedDesktopHelper helper, PastePlan plan,
                                                 Json arguments, CancellationToken cancel) {
  PressTarget target = co_await paste_target(plan, arguments, helper->runner, cancel);
  auto saved = co_await save_clipboard(helper, cancel);
  if (!saved) {
    co_return std::move(saved.error());
  }
  auto executor = co_await asio::this_coro::executor;
  PendingClipboardRestore restore(
      std::move(executor), ClipboardRestore{.typed_text = plan.text,
                                            .saved_text = std::move(*saved),
                                            .runner = helper->runner,
                                            .limit = helper->timings.clipboard_restore_limit});
  EngineOutcome answer = co_await paste(helper, plan, std::move(target), arguments, cancel);
  co_await restore.run();
  co_return answer;
}

asio::awaitable<EngineOutcome> type_into_focused(SharedDesktopHelper helper, std::string reference,
                                                 std::string text, Json arguments,
                                                 CancellationToken cancel) {
  std::vector<std::string> command = type_command(*helper, {}, reference, arguments);
  const Envelope reply = co_await run_typing(*helper, std::move(command), std::move(text), cancel);
  co_return typing_answer(reply, may_name_field(*helper, reference, arguments, reply));
}

// The helper's type-keys list for a target: the window the paste would have gone to.
std::vector<std::string> type_keys_args(const PressTarget& target) {
  if (const auto* app = std::get_if<PressToApp>(&target)) {
    return {"type-keys", "--stdin", "--app", app->name};
  }
  if (const auto* window = std::get_if<PressToWindow>(&target)) {
    return {"type-keys", "--stdin", "--window-id", window->id};
  }
  return {"type-keys", "--stdin"};
}

// Linux: the text as the helper's keys into the paste target; the clipboard is never touched.
asio::awaitable<EngineOutcome> type_as_keys(SharedDesktopHelper helper, PastePlan plan,
                                            Json arguments, CancellationToken cancel) {
  if (!within_input_limit(plan.text)) {
    co_return error_outcome(kInputLimitText);
  }
  PressTarget target = co_await paste_target(plan, arguments, helper->runner, cancel);
  std::vector<std::string> command = type_keys_args(target);
  const Envelope reply =
      co_await run_typing(*helper, std::move(command), std::move(plan.text), cancel);
  co_return typing_answer(reply);
}

// Not a coroutine: picks the step's awaitable, so that no co_await sits in a branch.
asio::awaitable<EngineOutcome> after_focus_check(SharedDesktopHelper helper, PastePlan plan,
                                                 Json arguments, CancellationToken cancel) {
  // Where the helper can write into the focused control itself, the clipboard stays untouched.
  const bool direct = plan.focus && helper->platform != Platform::Win32 &&
                      !plan.focus->ref_id.empty() && delivery_args(arguments).empty() &&
                      within_input_limit(plan.text);
  if (direct) {
    std::string reference = plan.focus->ref_id;
    return type_into_focused(std::move(helper), std::move(reference), std::move(plan.text),
                             std::move(arguments), std::move(cancel));
  }
  if (helper->platform == Platform::Linux) {
    return type_as_keys(std::move(helper), std::move(plan), std::move(arguments),
                        std::move(cancel));
  }
  return paste_and_restore(std::move(helper), std::move(plan), std::move(arguments),
                           std::move(cancel));
}

// Without a token: into the focus, directly when the helper can, else by pasting.
asio::awaitable<EngineOutcome> type_into_focus(SharedDesktopHelper helper, std::string text,
                                               Json arguments, CancellationToken cancel) {
  PastePlan plan{.text = std::move(text), .expected_focus = std::nullopt, .focus = std::nullopt};
  if (const Json* expected = json_map_get(arguments, "expected_focus");
      expected != nullptr && expected->is_string()) {
    plan.expected_focus = expected->get<std::string>();
  }
  plan.focus = co_await focus_check(arguments, plan.expected_focus, helper, cancel);
  if (plan.expected_focus && !plan.focus) {
    co_return error_outcome(kFocusChangedText);
  }
  co_return co_await after_focus_check(std::move(helper), std::move(plan), std::move(arguments),
                                       std::move(cancel));
}

// Not a coroutine, for the same reason as after_focus_check.
asio::awaitable<EngineOutcome> typing_step(SharedDesktopHelper helper,
                                           std::optional<std::string> reference, std::string text,
                                           Json arguments, CancellationToken cancel) {
  if (reference) {
    return type_into_control(std::move(helper), std::move(*reference), std::move(text),
                             std::move(arguments), std::move(cancel));
  }
  return type_into_focus(std::move(helper), std::move(text), std::move(arguments),
                         std::move(cancel));
}

}  // namespace

std::string_view paste_keys(Platform platform) {
  // Super+V pastes nothing on Linux desktops: ctrl is the paste modifier everywhere but darwin.
  return platform == Platform::Darwin ? "cmd+v" : "ctrl+v";
}

asio::awaitable<EngineResult> type_text(SharedDesktopHelper helper, std::string, Json arguments,
                                        CancellationToken cancel) {
  std::string text = text_or_default(json_map_get(arguments, "text"), "");
  std::optional<std::string> reference;
  if (const Json* token = json_map_get(arguments, "element_token"); token != nullptr) {
    reference = lookup_element_ref(*helper, *token);
    if (!reference) {
      co_return stale_token_outcome();
    }
  }
  if (text.empty()) {
    co_return error_outcome("There is no text to type, so nothing was typed.");
  }
  if (is_saved_secret(arguments)) {
    // Remembered before a key is sent: a field that took part of it holds a secret too.
    std::lock_guard lock(helper->tables_mutex);
    helper->tables.filled.remember(reference.value_or(""), text);
  }
  EngineOutcome outcome =
      co_await typing_step(std::move(helper), std::move(reference), std::move(text),
                           std::move(arguments), std::move(cancel));
  co_return outcome;
}

}  // namespace nrv::desktop_detail
