#include "tools/browser_step.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/executor.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/step_check.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/target_fingerprint.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

bool is_guarded_action(std::string_view action) {
  return action == "fill" || action == "type" || action == "select" || action == "click" ||
         action == "press";
}

bool is_field_action(std::string_view action) {
  return action == "fill" || action == "type" || action == "select";
}

std::optional<std::string> string_entry(const Json& arguments, std::string_view key) {
  const Json* value = json_map_get(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// Either the description ready for the guard, or the text that ends the step.
using Prepared = std::expected<DescribedBrowserStep, std::string>;

void describe_focus(const std::expected<Json, std::string>& probe, StepDescription& description) {
  if (!probe) {
    return;  // the element stays unidentified
  }
  const Json* result = probe->is_object() ? json_map_get(*probe, "result") : nullptr;
  if (result == nullptr || result->is_null()) {
    description.role = "document";
    description.element_known = true;
    return;
  }
  if (!result->is_object()) {
    return;
  }
  if (const Json* unknown = json_map_get(*result, "unknown");
      unknown != nullptr && unknown->is_boolean() && unknown->get<bool>()) {
    return;
  }
  description.element_known = true;
  description.role = json_map_get_str(*result, "role");
  description.name = json_map_get_str(*result, "name");
  description.field_type = json_map_get_str(*result, "type");
  description.autocomplete = json_map_get_str(*result, "autocomplete");
}

// Preparation of a guarded step: what it would act on, with the target pinned in `arguments`.
asio::awaitable<Prepared> describe_browser_step(std::shared_ptr<const BrowserConfig> config,
                                                Json& arguments, const std::string& action,
                                                CancellationToken deadline) {
  if (auto parsed = parse_browser_page(arguments); !parsed) {
    co_return std::unexpected(std::move(parsed.error()));
  }
  auto session = co_await ensure_browser(config, deadline);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto version = co_await check_helper_version(*config, *session, deadline);
  if (!version) {
    co_return std::unexpected(std::move(version.error()));
  }
  // Before any read of this step, which would start a background process anew.
  if (names_from_a_read(arguments)) {
    const bool hold = co_await read_names_hold(*config, *session);
    if (!hold) {
      co_return std::unexpected(std::string(kPageNamesStale));
    }
  }
  auto start = co_await read_browser_tabs(*config, *session, deadline);
  if (!start) {
    co_return std::unexpected(std::move(start.error()));
  }
  if (is_dialog_identity(*start)) {
    // A dialog of the page waits for its answer: only an answer to it can be described.
    const PageDialog dialog = dialog_of_identity(*start);
    if (!dialog_answer_of(arguments)) {
      co_return std::unexpected(dialog_blocks_step(dialog));
    }
    DescribedBrowserStep described;
    described.browser_id = session->browser_id;
    described.port = session->port;
    described.page_identity = *start;
    StepDescription& description = described.description;
    description.surface = StepSurface::browser;
    description.action = action;
    description.element_known = true;
    description.role = "dialog";
    description.name = dialog.message.empty() ? dialog.kind : dialog.message;
    // The page under the dialog, for the guard's look at where an answer commits.
    std::vector<std::string> tab_words{"tab", "list"};
    auto tabs = co_await call_browser_helper(*config, *session, std::move(tab_words), deadline);
    const Json* listed = tabs ? json_map_get(*tabs, "tabs") : nullptr;
    if (listed != nullptr && listed->is_array()) {
      for (const Json& tab : *listed) {
        const Json* active = tab.is_object() ? json_map_get(tab, "active") : nullptr;
        if (active != nullptr && active->is_boolean() && active->get<bool>()) {
          if (const std::optional<std::string> url = json_map_get_str(tab, "url")) {
            description.url = document_key(*url);
          }
        }
      }
    }
    if (action == "press") {
      const std::optional<std::string> text = string_entry(arguments, "text");
      const std::optional<std::string> target = string_entry(arguments, "target");
      description.key = text && !text->empty() ? *text : target.value_or("");
    }
    Json document = Json::array();
    document.push_back(helper_browser_address(session->port, session->browser_id));
    document.push_back(*start);
    description.browser_document = write_json(document);
    co_return described;
  }
  const std::optional<std::string> target = string_entry(arguments, "target");
  const bool target_given = target && !is_blank(*target);
  const bool by_name = action != "press" && target_given && !is_element_ref(*target);
  // A search by name reads every control of the page: on a very large page that may take longer
  // than a step has, so it gets a time of its own and answers plainly when it runs out.
  CancellationToken search = deadline.child_token();
  asio::steady_timer search_time(co_await asio::this_coro::executor);
  if (by_name) {
    search_time.expires_after(config->name_search_limit);
    search_time.async_wait([search](const boost::system::error_code& error) {
      if (!error) {
        search.cancel();
      }
    });
  }
  std::vector<std::string> snapshot_words{"snapshot", "-c"};
  std::string helper_error;
  auto snapshot = co_await call_browser_helper(*config, *session, std::move(snapshot_words), search,
                                               &helper_error);
  search_time.cancel();
  if (!snapshot) {
    const bool out_of_time = (search.is_cancelled() && !deadline.is_cancelled()) ||
                             snapshot.error() == kBrowserStepTooLong ||
                             helper_error.find("page_wedged") != std::string::npos ||
                             helper_error.find("timed out") != std::string::npos;
    if (by_name && out_of_time) {
      co_return std::unexpected(page_too_large_to_search(*target));
    }
    co_return std::unexpected(std::move(snapshot.error()));
  }
  Json refs = Json::object();
  if (const Json* given = json_map_get(*snapshot, "refs"); given != nullptr && given->is_object()) {
    refs = *given;
  }

  DescribedBrowserStep described;
  described.browser_id = session->browser_id;
  described.port = session->port;
  described.page_identity = *start;
  StepDescription& description = described.description;
  description.surface = StepSurface::browser;
  description.action = action;
  if (const Json* origin = json_map_get(*snapshot, "origin");
      origin != nullptr && origin->is_string()) {
    description.url = document_key(origin->get_ref<const std::string&>());
  }
  Json document = Json::array();
  document.push_back(helper_browser_address(session->port, session->browser_id));
  document.push_back(*start);
  description.browser_document = write_json(document);

  if (action == "press") {
    const std::optional<std::string> text = string_entry(arguments, "text");
    std::string key = text && !text->empty() ? *text : (target_given ? *target : std::string());
    description.key = key;
    if (!is_enter_or_space(key) && !combo_types_text(key)) {
      description.element_known = true;
    } else {
      std::vector<std::string> probe_words{"eval", "-b", base64_encode(kFocusedFieldScript)};
      auto probe =
          co_await call_browser_helper(*config, *session, std::move(probe_words), deadline);
      describe_focus(probe, description);
    }
  } else if (target_given) {
    std::optional<std::string> ref;
    if (is_element_ref(*target)) {
      if (!refs.contains(target->substr(1))) {
        // Gone with a reload or a change of the page: nothing to ask the person about.
        co_return std::unexpected(
            fmt::format("The page no longer has {}, so nothing was done. Read the page again "
                        "(computer_page_read) and use the new @refs.",
                        *target));
      }
      ref = target->substr(1);
    } else {
      auto resolved = resolve_element_name(refs, *target, is_field_action(action));
      std::optional<DateTimeField> date_time;
      if (!resolved && action == "fill") {
        // A date or time input has no ref of its own; it is filled through one of its parts.
        const Json* text = json_map_get(*snapshot, "snapshot");
        if (text != nullptr && text->is_string()) {
          date_time = resolve_date_time_field(text->get_ref<const std::string&>(), *target);
        }
      }
      if (date_time && refs.contains(date_time->ref)) {
        resolved = date_time->ref;
      } else {
        date_time.reset();
      }
      if (!resolved) {
        co_return std::unexpected(std::move(resolved.error()));
      }
      ref = std::move(*resolved);
      if (date_time) {
        description.element_known = true;
        description.role = date_time->role;
        description.name = date_time->name;
      }
    }
    if (ref) {
      const Json& entry = refs[*ref];
      description.element_known = true;
      if (!description.role) {
        description.role = json_map_get_str(entry, "role");
        description.name = json_map_get_str(entry, "name");
      }
      const std::string pinned = fmt::format("@{}", *ref);
      arguments["target"] = pinned;
      if (is_field_action(action)) {
        for (std::string_view attribute :
             {std::string_view("type"), std::string_view("autocomplete")}) {
          std::vector<std::string> words{"get", "attr", pinned, std::string(attribute)};
          auto value = co_await call_browser_helper(*config, *session, std::move(words), deadline);
          if (!value) {
            co_return std::unexpected(std::string(kFieldKindUnknown));
          }
          (attribute == "type" ? description.field_type : description.autocomplete) =
              json_map_get_str(*value, "value");
        }
      }
    }
  }

  auto again = co_await read_browser_tabs(*config, *session, deadline);
  if (!again || *again != *start) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  co_return described;
}

}  // namespace

asio::awaitable<ToolOutcome> execute_browser_page(ControlState& state,
                                                  const ComputerCommand& command,
                                                  const std::string& command_token,
                                                  CancellationToken deadline,
                                                  CancellationToken stop, StepFlags& flags) {
  const std::shared_ptr<const BrowserConfig> config = state.browser;
  Json arguments = clone_args(raw_args(command.tool));
  const std::optional<std::string> op = string_entry(arguments, "op");
  const std::optional<std::string> action = string_entry(arguments, "action");
  const bool acting = op == "act";

  std::optional<DescribedBrowserStep> described;
  if (acting && action && is_guarded_action(*action)) {
    Prepared prepared = co_await describe_browser_step(config, arguments, *action, deadline);
    if (!prepared) {
      co_return stopped_or(stop, ToolFailed{std::move(prepared.error())});
    }
    std::optional<ToolOutcome> decided = guard_step(prepared->description, command);
    if (decided) {
      co_return stopped_or(stop, std::move(*decided));
    }
    described = std::move(*prepared);
  }

  if (acting) {
    const bool confirmed =
        co_await confirm_before_acting(state, command, command_token, stop, flags);
    if (!confirmed) {
      co_return stopped_by_person();
    }
    flags.input_started.exchange(true);
  }

  EngineOutcome outcome =
      co_await run_browser_page(config, std::move(arguments), std::move(described), deadline);
  log_info(kRelayLogTarget, "computer-browser-page ok={}", !outcome.is_error);

  if (stop.is_cancelled()) {
    co_return stopped_by_person();
  }
  if (outcome.is_error && deadline.is_cancelled()) {
    co_return took_too_long();
  }
  if (acting && outcome.is_error && is_uncertain_browser_error(outcome.text)) {
    co_return ToolFailed{std::move(outcome.text)};
  }
  EngineOutcome capped = cap_output_text(std::move(outcome));
  co_return co_await prepare_picture(std::move(capped));
}

bool is_uncertain_browser_error(std::string_view text) {
  return text == kBrowserStepTooLong || text == kTextNotInField || text.ends_with(kMayHaveHappened);
}

}  // namespace nrv
