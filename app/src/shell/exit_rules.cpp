/*
 * Decides whether an exit request goes ahead, from the Shell's relay handle, its quitting flag and
 * the stored settings, and lets the run-event handler cancel the requests that are held.
 */
#include "shell/exit_rules.hpp"

#include "shell/shell.hpp"

namespace nrv::app {

ExitVerdict exit_verdict(std::optional<std::int32_t> code, const std::function<Shell&()>& shell,
                         const ControlEnabled& control_enabled) {
  if (code) {
    return ExitVerdict::Proceed;
  }
  Shell& state = shell();
  // An empty slot (relay not started) falls through to the wake-word rule; e.g. no code, control
  // on and not quitting gives Hold.
  if (const ControlHandle* handle = state.control.get();
      handle != nullptr && control_enabled(*handle)) {
    return state.quitting.load() ? ExitVerdict::Proceed : ExitVerdict::Hold;
  }
  const bool wake_word = settings_snapshot(state.settings_store).wake_word_enabled;
  return state.quitting.load() || !wake_word ? ExitVerdict::Proceed : ExitVerdict::Hold;
}

void on_exit_requested(std::optional<std::int32_t> code, const std::function<Shell&()>& shell,
                       const ControlEnabled& control_enabled, const std::function<void()>& hold) {
  if (exit_verdict(code, shell, control_enabled) == ExitVerdict::Hold) {
    hold();
  }
}

}  // namespace nrv::app
