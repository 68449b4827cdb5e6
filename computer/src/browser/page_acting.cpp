// An acting step on the page: the step's own helper run and its answer, and the picture of a
// screenshot with the page's secret fields covered.

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_read.hpp"
#include "browser/page_secrets.hpp"
#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/temp_folder.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

std::string_view picture_refusal(SecretsUnknown why) {
  return why == SecretsUnknown::reflected ? kPagePictureSecretReflected
                                          : kPagePictureSecretsUnknown;
}

asio::awaitable<EngineOutcome> picture_outcome(const std::filesystem::path& file,
                                               PageSecrets secrets) {
  std::expected<EnginePicture, std::string> picture = std::unexpected(std::string());
  try {
    auto load = [file, secrets = std::move(secrets)] {
      return load_picture_cover_fit_png(file, secrets.boxes, secrets.view_width, kPagePictureSide);
    };
    picture = co_await run_blocking(std::move(load));
  } catch (const std::exception&) {
  }
  if (!picture) {
    co_return engine_error(kPagePictureUnreadable);
  }
  EngineOutcome outcome = text_outcome(std::string(kPageAsItLooks));
  outcome.image = std::move(*picture);
  co_return outcome;
}

}  // namespace

// After a click on a check box, radio button or switch, the state it is left in: "The check box
// is now checked."; nothing for any other control, or when the page cannot tell.
asio::awaitable<std::optional<std::string>> checked_state(const BrowserConfig& config,
                                                          const BrowserSession& session,
                                                          const std::string& ref,
                                                          const CancellationToken& cancel) {
  const Json commands =
      Json::array({Json::array({"is", "checked", ref}), Json::array({"get", "attr", ref, "type"}),
                   Json::array({"get", "attr", ref, "role"})});
  StepResult result = co_await run_helper_batch(config, session, commands, false, cancel);
  if (!result) {
    co_return std::nullopt;
  }
  const auto entries = batch_entries(result->stdout_text);
  if (!entries || entries->size() != commands.size() || !entry_succeeded((*entries)[0])) {
    co_return std::nullopt;
  }
  auto attribute = [&](std::size_t at) {
    const Json* value = entry_result((*entries)[at], "value");
    return value != nullptr && value->is_string()
               ? ascii_lower(trim_unicode(value->get_ref<const std::string&>()))
               : std::string();
  };
  const std::string type = attribute(1);
  const std::string role = attribute(2);
  std::string_view kind;
  if (role == "switch") {
    kind = "switch";
  } else if (role == "radio" || role == "menuitemradio" || (role.empty() && type == "radio")) {
    kind = "radio button";
  } else if (role == "checkbox" || role == "menuitemcheckbox" ||
             (role.empty() && type == "checkbox")) {
    kind = "check box";
  } else {
    co_return std::nullopt;
  }
  const Json* checked = entry_result((*entries)[0], "checked");
  if (checked == nullptr || !checked->is_boolean()) {
    co_return std::nullopt;
  }
  if (kind == "switch") {
    co_return fmt::format("The switch is now {}.", checked->get<bool>() ? "on" : "off");
  }
  co_return fmt::format("The {} is now {}.", kind,
                        checked->get<bool>() ? "checked" : "not checked");
}

// The "@eN" of a click, fill or type by ref, whose control must be one the person can see.
std::optional<std::string> hidden_check_target(const BrowserPageRequest& request) {
  const std::string act = trimmed_entry(request.action).value_or("");
  if (act != "click" && act != "fill" && act != "type") {
    return std::nullopt;
  }
  return as_element_ref(trimmed_entry(request.target).value_or(""));
}

asio::awaitable<EngineOutcome> act_on_page(
    std::shared_ptr<const BrowserConfig> config, std::optional<BrowserSession> session,
    BrowserPageRequest request, std::optional<BrowserPageStep> step, bool acting, bool show_value,
    CancellationToken cancel, std::optional<CheckedField> checked, bool& dialog_seen,
    std::vector<std::string> frame_refs, std::optional<std::vector<std::string>> hidden_known,
    bool checkable) {
  // A control the person cannot see, or one inside a frame they cannot see, is often a page's
  // trap for automated filling: acting on it does what no person would.
  if (const std::optional<std::string> ref =
          acting ? hidden_check_target(request) : std::optional<std::string>()) {
    std::vector<std::string> hidden;
    if (hidden_known) {
      hidden = std::move(*hidden_known);
    } else {
      std::vector<std::string> asked;
      asked.push_back(ref->substr(1));
      asked.insert(asked.end(), frame_refs.begin(), frame_refs.end());
      hidden = co_await hidden_refs(*config, *session, asked, cancel);
    }
    if (!hidden.empty()) {
      co_return engine_error(fmt::format(
          "{} is hidden from the person, so nothing was done: a page may keep such a control "
          "to catch automated input. Act on the control that shows (read the page for its "
          "@ref).",
          *ref));
    }
  }
  // A fill, type or select by ref is checked before and read back after, in the same run.
  std::optional<FieldFacts> field;
  std::string action;
  std::string text;
  if (step->batch_input && !step->words.empty()) {
    action = request.action.value_or("");
    text = request.text.value_or("");
    std::optional<std::string> ref;
    if (request.target) {
      ref = as_element_ref(*request.target);
    }
    if (action == "type" && text.find('\t') != std::string::npos) {
      co_return engine_error(kTabNotTyped);
    }
    if (ref) {
      // Made with the recheck of a described step, else in a run of their own.
      if (!checked) {
        checked = co_await check_field(*config, *session, action, *ref, text, cancel);
      }
      CheckedField facts = std::move(*checked);
      if (!facts) {
        co_return std::move(facts.error());
      }
      field = std::move(*facts);
      if (field->one_line && has_line_break(text)) {
        co_return engine_error(kLineBreakInOneLineField);
      }
      // Typed a character at a time into this field of this document only: a page that moves
      // on midway, or takes the focus elsewhere, gets none of the rest.
      bool typed_here = false;
      if (action == "type" && !has_line_break(text)) {
        const bool shown = show_value && field->type != "password";
        auto typed = co_await type_in_one_document(*config, *session, *ref, text, shown, cancel);
        if (!typed) {
          co_return std::move(typed.error());
        }
        typed_here = *typed;
      }
      Json commands = Json::array({Json::array(), Json::array({"get", "", *ref})});
      auto batch = read_json(*step->batch_input);
      if (typed_here) {
        // Read back only.
        commands[1][1] = field->editable_host ? "text" : "value";
        commands[0] = commands[1];
        step->batch_input = write_json(commands);
      } else if (action == "select" && field->multiple) {
        step->batch_input = write_json(
            Json::array({Json::array({"focus", *ref}),
                         Json::array({"eval", "-b", base64_encode(add_choice_script(text))})}));
      } else if (action == "fill" && (set_as_a_whole(field->type) || field->date_time_part)) {
        commands =
            Json::array({Json::array({"focus", *ref}),
                         Json::array({"eval", "-b", base64_encode(whole_value_script(text))})});
        step->batch_input = write_json(commands);
      } else if (action == "type" && has_line_break(text)) {
        // In a field of several lines a line break is text: typed as the Enter key, a chat's
        // page would send the message.
        commands = typed_lines(*ref, text);
        commands.push_back(Json::array({"get", field->editable_host ? "text" : "value", *ref}));
        step->batch_input = write_json(commands);
      } else if (batch && batch->is_array() && batch->size() == 1) {
        commands[0] = (*batch)[0];
        commands[1][1] = field->editable_host ? "text" : "value";
        step->batch_input = write_json(commands);
      } else {
        field.reset();
      }
    }
  }

  if (step->batch_input && !field) {
    // A search by label takes the first field it finds, which may be one the person cannot
    // see; when exactly one of the named fields shows, that one is filled.
    auto batch = read_json(*step->batch_input);
    if (batch && batch->is_array() && batch->size() == 1 && (*batch)[0].is_array() &&
        (*batch)[0].size() == 5 && (*batch)[0][0] == "find" && (*batch)[0][1] == "label" &&
        (*batch)[0][3] == "fill" && (*batch)[0][2].is_string()) {
      const Json look = Json::array({Json::array(
          {"eval", "-b", base64_encode(shown_field_script((*batch)[0][2].get<std::string>()))})});
      auto looked = co_await run_batch(*config, *session, look, cancel);
      const Json* result =
          looked && looked->size() == 1 ? entry_result((*looked)[0], "result") : nullptr;
      const Json* shown = result != nullptr ? json_map_get(*result, "shown") : nullptr;
      if (shown != nullptr && shown->is_string()) {
        step->batch_input =
            write_json(Json::array({Json::array({"fill", *shown, (*batch)[0][4]})}));
      }
    }
  }

  std::vector<std::string> words{"--cdp",
                                 helper_browser_address(session->port, session->browser_id)};
  words.insert(words.end(), step->words.begin(), step->words.end());
  std::optional<TempFolder> folder;
  std::filesystem::path picture_file;
  // Where the page's secret fields lie, read before the picture and again after it: a picture is
  // given only with them covered, and not at all when they moved meanwhile.
  std::optional<std::string> pictured_tab;
  std::optional<PageSecrets> secrets_before;
  if (step->screenshot) {
    std::vector<std::string> list_words{"tab", "list"};
    auto tabs = co_await call_browser_helper(*config, *session, std::move(list_words), cancel);
    pictured_tab = tabs ? active_tab_target(*tabs) : std::nullopt;
    std::expected<PageSecrets, SecretsUnknown> looked = std::unexpected(SecretsUnknown::unreadable);
    if (pictured_tab) {
      looked = co_await page_secrets(*config->system, session->port, *pictured_tab);
    }
    if (!looked) {
      co_return engine_error(picture_refusal(looked.error()));
    }
    secrets_before = std::move(*looked);
    auto made = TempFolder::create(kPageFolderPrefix);
    if (!made) {
      co_return engine_error(kPagePictureNotTaken);
    }
    folder.emplace(std::move(*made));
    picture_file = folder->path() / kPagePictureFile;
    words.push_back(picture_file.string());
  }
  BrowserStepOptions options;
  options.environment = browser_helper_env(session->helper_settings);
  options.working_folder = config->data_dir;
  options.input = step->batch_input;
  options.cancel = cancel;
  StepResult result = co_await check_browser_unchanged(
      *config->system, *config->runner, session->helper_program, std::move(words),
      std::move(options), session->browser_id, session->port);

  if (!result) {
    co_return engine_error(result.error());
  }
  dialog_seen =
      mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text);
  if (field) {
    co_return read_back_outcome(*result, action, text, *field,
                                show_value && field->type != "password");
  }
  if (step->batch_input) {
    if (result->success && batch_succeeded(result->stdout_text)) {
      co_return text_outcome(std::string(kBrowserStepCompleted));
    }
    co_return failed_batch(*result, batch_entries(result->stdout_text));
  }
  if (!result->success) {
    co_return failed_run(*result, acting);
  }
  if (!acting && !step->screenshot) {
    // A snapshot or the tab list gives out the names later steps use.
    co_await record_read_names(*config, *session);
  }
  if (step->screenshot) {
    std::expected<PageSecrets, SecretsUnknown> secrets_after =
        co_await page_secrets(*config->system, session->port, *pictured_tab);
    if (!secrets_after) {
      co_return engine_error(picture_refusal(secrets_after.error()));
    }
    // A field or a copy that was not transparent all along, from the look before the picture to
    // this one (its veil ran out while the helper was slow, or the page took it off), may show
    // in the picture wherever it was meanwhile, which no cover follows.
    if (*secrets_after != *secrets_before || !secrets_after->veiled_already) {
      co_return engine_error(kPagePictureSecretsMoved);
    }
    EngineOutcome outcome = co_await picture_outcome(picture_file, std::move(*secrets_after));
    co_return outcome;  // the folder goes with it
  }
  std::string answer = truncate_chars(trim_unicode(result->stdout_text), kBrowserAnswerChars);
  if (answer.empty()) {
    answer = "Done.";
  }
  if (const std::optional<std::string> clicked =
          checkable && trimmed_entry(request.action) == std::optional<std::string>("click")
              ? as_element_ref(trimmed_entry(request.target).value_or(""))
              : std::nullopt) {
    const std::optional<std::string> state =
        co_await checked_state(*config, *session, *clicked, cancel);
    if (state) {
      answer += " " + *state;
    }
  }
  co_return text_outcome(std::move(answer));
}

}  // namespace nrv
