#include "nrv/computer/executor.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/clipboard_steps.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/file_download.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/step_check.hpp"
#include "nrv/computer/step_description.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/terminal_asio.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/vault_fill.hpp"
#include "tools/browser_step.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// What one execution shares between the desktop path and the branches.
struct Step {
  ControlState& state;
  const ComputerCommand& command;
  std::string command_token;
  CancellationToken deadline;
  CancellationToken stop;
  StepFlags& flags;
  // Present only when the step was described from the focused element and the guard allowed it.
  std::optional<std::string> expected_focus;
};

// The desktop path from the engine call on (steps 4 to 9).
asio::awaitable<ToolOutcome> run_engine_step(Step& step, EngineStep engine_step) {
  take_expected_focus(engine_step.arguments);
  if (step.expected_focus) {
    engine_step.arguments[std::string(kExpectedFocusKey)] = *step.expected_focus;
  }

  if (is_acting_tool(step.command.tool)) {
    if (!co_await confirm_before_acting(step.state, step.command, step.command_token, step.stop,
                                        step.flags)) {
      co_return stopped_by_person();
    }
    step.flags.input_started.exchange(true);
  }

  const std::shared_ptr<ComputerEngine> engine = step.state.engine;
  EngineResult answer = co_await engine->call_tool(std::move(engine_step.tool),
                                                   std::move(engine_step.arguments), step.deadline);

  if (step.stop.is_cancelled()) {
    co_return stopped_by_person();
  }
  if (!answer) {
    if (step.deadline.is_cancelled()) {
      co_return took_too_long();
    }
    co_return ToolFailed{std::move(answer.error())};
  }
  if (tool_of(step.command.tool) == Tool::get_window_state && !answer->is_error) {
    remember_window_elements(step.state.elements, *answer);
  }
  EngineOutcome capped = cap_output_text(std::move(*answer));
  co_return co_await prepare_picture(std::move(capped));
}

DesktopPath desktop_path(Step& step) {
  return [&step](EngineStep engine_step) { return run_engine_step(step, std::move(engine_step)); };
}

ConfirmActing confirm_acting(Step& step) {
  return [&step]() {
    return confirm_before_acting(step.state, step.command, step.command_token, step.stop,
                                 step.flags);
  };
}

// The whole desktop path: description and guard for the steps that have one, then the engine.
asio::awaitable<ToolOutcome> run_desktop_path(Step& step) {
  const std::shared_ptr<ComputerEngine> engine = step.state.engine;
  // A token the engine no longer honours cannot run: answering that now keeps the person from
  // being asked to approve a step that would do nothing, described by whatever is in front.
  if (std::optional<EngineOutcome> old = old_token_outcome(*engine, step.command.tool)) {
    co_return std::move(*old);
  }
  std::optional<StepDescription> description = co_await describe_desktop_step(
      *engine, step.state.elements, step.command.tool, step.deadline);
  if (description) {
    std::optional<ToolOutcome> decided = guard_step(*description, step.command);
    if (decided) {
      if (step.stop.is_cancelled()) {
        co_return stopped_by_person();
      }
      co_return std::move(*decided);
    }
    step.expected_focus = std::move(description->expected_focus);
  }
  std::optional<EngineStep> engine_step = desktop_engine_step(step.command.tool);
  if (!engine_step) {
    co_return ToolFailed{not_available_text(tool_name(step.command.tool))};
  }
  co_return co_await run_engine_step(step, std::move(*engine_step));
}

asio::awaitable<ToolOutcome> run_terminal_step(Step& step, const RunCommandArgs& args) {
  // The relay's own platform: the shell this computer has.
  EngineOutcome outcome =
      co_await run_shell_command(args, step.state.config.platform, step.deadline);
  log_info(kRelayLogTarget, "computer-run-command ok={}", !outcome.is_error);
  co_return stopped_or(step.stop, std::move(outcome));
}

}  // namespace

std::optional<EngineOutcome> old_token_outcome(const ComputerEngine& engine, const ToolCall& call) {
  const Json* args = raw_args(call);
  const Json* token =
      args != nullptr && args->is_object() ? json_map_get(*args, "element_token") : nullptr;
  if (token == nullptr || !engine.forgot_element_token(*token)) {
    return std::nullopt;
  }
  return EngineOutcome{.text = std::string(kOldReadText), .is_error = true};
}

std::string not_available_text(std::string_view tool) {
  return fmt::format("{} isn't available on this computer.", tool);
}

EngineOutcome cap_output_text(EngineOutcome outcome) {
  outcome.text = truncate_chars(outcome.text, kOutputTextChars);
  return outcome;
}

std::optional<Json> take_expected_focus(Json& arguments) {
  if (!arguments.is_object()) {
    return std::nullopt;
  }
  auto found = arguments.find(std::string(kExpectedFocusKey));
  if (found == arguments.end()) {
    return std::nullopt;
  }
  Json value = std::move(*found);
  arguments.erase(found);
  return value;
}

std::optional<EngineStep> desktop_engine_step(const ToolCall& call) {
  switch (tool_of(call)) {
    case Tool::get_desktop_state:
    case Tool::get_screen_size:
    case Tool::list_apps:
    case Tool::list_windows:
    case Tool::get_window_state:
    case Tool::clipboard_read:
    case Tool::clipboard_write:
    case Tool::click:
    case Tool::type_text:
    case Tool::press_key:
    case Tool::hotkey:
    case Tool::scroll:
    case Tool::browser_page:
      return EngineStep{std::string(tool_name(call)), clone_args(raw_args(call))};
    case Tool::open_app:
      return open_app_step(std::get<OpenAppArgs>(call));
    default:
      return std::nullopt;
  }
}

asio::awaitable<EngineOutcome> prepare_picture(EngineOutcome outcome) {
  if (!outcome.image) {
    co_return outcome;
  }
  std::optional<EnginePicture> compact;
  std::string base64 = std::move(outcome.image->base64);
  try {
    // Re-encoding blocks for tens of milliseconds: it runs off the relay's threads.
    auto shrink = [base64 = std::move(base64)] { return compact_picture_jpeg(base64); };
    compact = co_await run_blocking(std::move(shrink));
  } catch (const std::exception&) {
    compact.reset();
  }
  if (compact) {
    outcome.image = std::move(*compact);
  } else {
    outcome.image.reset();
    outcome.text += kPictureNotSent;
  }
  co_return outcome;
}

asio::awaitable<ToolOutcome> execute_tool(ControlState& state, const ComputerCommand& command,
                                          std::string command_token, CancellationToken deadline,
                                          CancellationToken stop, StepFlags& flags) {
  Step step{.state = state,
            .command = command,
            .command_token = std::move(command_token),
            .deadline = std::move(deadline),
            .stop = std::move(stop),
            .flags = flags,
            .expected_focus = std::nullopt};
  // Each branch names what it hands over: GCC 12 mishandles temporaries that live through a
  // co_await inside a branch.
  const ToolCall& call = command.tool;
  ToolOutcome outcome;
  switch (tool_of(call)) {
    case Tool::clipboard_read: {
      ClipboardReadArgs args = std::get<ClipboardReadArgs>(call);
      DesktopPath path = desktop_path(step);
      outcome = co_await run_clipboard_read(state.host, std::move(args), step.deadline, step.stop,
                                            std::move(path));
      break;
    }
    case Tool::clipboard_write: {
      ClipboardWriteArgs args = std::get<ClipboardWriteArgs>(call);
      DesktopPath path = desktop_path(step);
      outcome = co_await run_clipboard_write(std::move(args), std::move(path));
      break;
    }
    case Tool::open_app: {
      OpenAppArgs args = std::get<OpenAppArgs>(call);
      DesktopPath path = desktop_path(step);
      outcome = co_await run_open_app(std::move(args), std::move(path));
      break;
    }
    case Tool::open_url: {
      OpenUrlArgs args = std::get<OpenUrlArgs>(call);
      ConfirmActing confirm = confirm_acting(step);
      outcome = co_await run_open_url(state.host, std::move(args), std::move(confirm), flags);
      break;
    }
    case Tool::run_command:
      outcome = co_await run_terminal_step(step, std::get<RunCommandArgs>(call));
      break;
    case Tool::vault_fill: {
      VaultFillArgs args = std::get<VaultFillArgs>(call);
      ConfirmActing confirm = confirm_acting(step);
      outcome = co_await run_vault_fill(state, std::move(args), step.command_token,
                                        std::move(confirm), flags, step.deadline, step.stop);
      break;
    }
    case Tool::download_file: {
      DownloadFileArgs args = std::get<DownloadFileArgs>(call);
      outcome = co_await run_download_file(state, std::move(args), step.deadline, step.stop);
      break;
    }
    case Tool::browser_page:
      if (state.browser) {
        outcome = co_await execute_browser_page(state, command, step.command_token, step.deadline,
                                                step.stop, flags);
        break;
      }
      outcome = co_await run_desktop_path(step);
      break;
    default:
      outcome = co_await run_desktop_path(step);
      break;
  }
  co_return outcome;
}

}  // namespace nrv
