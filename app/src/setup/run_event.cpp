#include "setup/run_event.hpp"

#include "nrv/computer/relay.hpp"
#include "shell/exit_rules.hpp"
#include "shell/shell.hpp"
#include "tray/menu_handler.hpp"
#include "tray/tray.hpp"

namespace nrv::app {

void on_run_event(const framework::App& app, const framework::RunEvent& event) {
  if (event.kind() == framework::RunEvent::Kind::EndRequested) {
    // Asked to end by a signal (a session's logout): the way Quit ends, computer control
    // stopped first. Before set-up there is nothing to stop, and the framework ends the loop.
    if (app.try_state<Shell>() && app.try_state<TrayServices>()) {
      event.hold();
      request_quit(app);
    }
    return;
  }
  if (event.kind() != framework::RunEvent::Kind::ExitRequested) {
    return;
  }
  // Before set-up has made the Shell nothing runs that could keep the process: no relay, no
  // wake word.
  if (!event.code() && !app.try_state<Shell>()) {
    return;
  }
  on_exit_requested(
      event.code(), [&app]() -> Shell& { return *app.state<Shell>(); },
      [](const ControlHandle& handle) { return status_snapshot(*handle.state).enabled; },
      [&event] { event.hold(); });
}

}  // namespace nrv::app
