// The page's dialogs: what is open, how the assistant answers one, and what a step that left one
// open says of it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

// Reports whether helper output carries the phrase the helper prints when a dialog blocks the
// page; act_as_described checks both its stdout and its stderr with it.
bool mentions_page_dialog(std::string_view output) {
  return output.find(" dialog is blocking the page") != std::string_view::npos;
}

// Asks the helper for "dialog status". It gives no dialog when the call fails, when the answer is
// not an object, or when "hasDialog" is absent, not a boolean or false.
asio::awaitable<std::optional<PageDialog>> open_page_dialog(const BrowserConfig& config,
                                                            const BrowserSession& session,
                                                            CancellationToken cancel) {
  std::vector<std::string> words{"dialog", "status"};
  auto status = co_await call_browser_helper(config, session, std::move(words), std::move(cancel));
  if (!status || !status->is_object()) {
    co_return std::nullopt;
  }
  const Json* open = json_map_get(*status, "hasDialog");
  if (open == nullptr || !open->is_boolean() || !open->get<bool>()) {
    co_return std::nullopt;
  }
  // A field that is missing or not a string reads as the empty text, so a dialog is still returned
  // with empty parts.
  auto text = [&](std::string_view key) {
    const Json* value = json_map_get(*status, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  // The kind is lowercased so the comparisons below see "alert" and "prompt" whatever case the
  // helper used.
  co_return PageDialog{
      .kind = ascii_lower(text("type")),
      .message = truncate_chars(text("message"), kDialogMessageChars),
      .default_answer = truncate_chars(text("defaultPrompt"), kDialogMessageChars)};
}

std::string dialog_answer_hint(const PageDialog& dialog) {
  if (dialog.kind == "beforeunload") {
    return "The page warns that leaving it may lose changes made on it (text typed into it, say), "
           "so it stayed where it is. To leave anyway, press Enter; to stay, press Escape.";
  }
  if (dialog.kind == "alert") {
    return fmt::format("The page shows an alert: \"{}\". Press Enter to close it.", dialog.message);
  }
  if (dialog.kind == "prompt") {
    return fmt::format(
        "The page asks in a prompt dialog: \"{}\" (its answer box holds \"{}\"), and can't be "
        "read or used until it is answered. Press Enter to accept what its box holds, or Escape "
        "to cancel; to answer with a text of your own, fill with target \"prompt\" and the answer "
        "as text.",
        dialog.message, dialog.default_answer);
  }
  // Any kind not handled above falls here, and an empty kind is named "confirm" in the text.
  return fmt::format(
      "The page asks in a {} dialog: \"{}\", and can't be read or used until it is answered. "
      "Press Enter to accept (OK) or Escape to dismiss (Cancel).",
      dialog.kind.empty() ? std::string("confirm") : dialog.kind, dialog.message);
}

// The four-part array stands for the page's identity while a dialog is open; still_as_described
// compares it whole through same_page, so a change in kind, message or default answer counts as
// another page.
Json dialog_identity(const PageDialog& dialog) {
  return Json::array({"dialog", dialog.kind, dialog.message, dialog.default_answer});
}

// An identity not of exactly this shape gives a dialog with every part empty, whose hint then
// speaks of a confirm dialog.
PageDialog dialog_of_identity(const Json& identity) {
  PageDialog dialog;
  if (is_dialog_identity(identity) && identity.size() == 4 && identity[1].is_string() &&
      identity[2].is_string() && identity[3].is_string()) {
    dialog.kind = identity[1].get<std::string>();
    dialog.message = identity[2].get<std::string>();
    dialog.default_answer = identity[3].get<std::string>();
  }
  return dialog;
}

// Only the first element is checked here; dialog_of_identity checks the size and the types of the
// parts.
bool is_dialog_identity(const Json& identity) {
  return identity.is_array() && !identity.empty() && identity[0] == "dialog";
}

std::string dialog_blocks_step(const PageDialog& dialog) {
  return fmt::format("Nothing was done: a dialog of the page waits for its answer first. {}",
                     dialog_answer_hint(dialog));
}

asio::awaitable<EngineOutcome> dialogs_after_step(const BrowserConfig& config,
                                                  const BrowserSession& session,
                                                  EngineOutcome outcome,
                                                  const CancellationToken& cancel) {
  // Up to five alerts are accepted one by one and recorded. The first dialog that is not an alert
  // ends the loop at once, and its hint is appended.
  std::string alerts;
  // A page may show alerts one after another; a few are told, then the rest waits.
  for (int shown = 0; shown < 5; ++shown) {
    std::optional<PageDialog> dialog = co_await open_page_dialog(config, session, cancel);
    if (!dialog) {
      break;
    }
    if (dialog->kind != "alert") {
      // An error outcome's own text is dropped here, and the result becomes a plain text outcome
      // that no longer reports an error.
      std::string text = outcome.is_error ? std::string() : outcome.text + " ";
      text += alerts + dialog_answer_hint(*dialog);
      co_return text_outcome(std::move(text));
    }
    const Json accept = Json::array({Json::array({"dialog", "accept"})});
    auto closed = co_await run_batch(config, session, accept, cancel);
    if (!closed) {
      // If an alert can't be accepted, the loop stops, and the alerts closed so far are still
      // told.
      break;
    }
    alerts += fmt::format("The page showed an alert, now closed: \"{}\". ", dialog->message);
  }
  if (!alerts.empty()) {
    // The trim removes the trailing space left after the last alert sentence. The outcome keeps
    // its is_error flag.
    outcome.text = fmt::format("{} {}", outcome.text, trim_unicode(alerts));
  }
  co_return outcome;
}

asio::awaitable<EngineOutcome> answer_dialog(const BrowserConfig& config,
                                             const BrowserSession& session,
                                             const PageDialog& dialog, const DialogAnswer& answer,
                                             const CancellationToken& cancel) {
  // A text is refused before anything is sent, so a dialog of another kind stays open.
  if (answer.text && dialog.kind != "prompt") {
    co_return engine_error(fmt::format("Only a prompt dialog takes a text, so nothing was done. {}",
                                       dialog_answer_hint(dialog)));
  }
  Json command = Json::array({"dialog", answer.accept ? "accept" : "dismiss"});
  if (answer.text) {
    command.push_back(*answer.text);
  } else if (answer.accept && dialog.kind == "prompt") {
    // An accept with no text passes the prompt's default answer along explicitly.
    command.push_back(dialog.default_answer);  // as OK in the browser's own dialog would
  }
  const Json commands = Json::array({command});
  auto answered = co_await run_batch(config, session, commands, cancel);
  if (!answered) {
    co_return engine_error(
        fmt::format("The dialog couldn't be answered: {}", plain_helper_error(answered.error())));
  }
  std::string text;
  // The kind is checked before accept, so dismissing an alert still reads "Closed the alert.", and
  // a beforeunload answer never gives the Cancel or OK wording.
  if (dialog.kind == "beforeunload") {
    text = answer.accept ? "Left the page despite its warning." : "Stayed on the page.";
  } else if (dialog.kind == "alert") {
    text = "Closed the alert.";
  } else if (!answer.accept) {
    text = fmt::format("Dismissed the {} dialog (Cancel).", dialog.kind);
  } else if (answer.text) {
    text = fmt::format("Answered the prompt with \"{}\".", *answer.text);
  } else {
    text = fmt::format("Accepted the {} dialog (OK).", dialog.kind);
  }
  EngineOutcome outcome = text_outcome(std::move(text));
  // The answer may open the next one.
  outcome = co_await dialogs_after_step(config, session, std::move(outcome), cancel);
  co_return outcome;
}

}  // namespace nrv
