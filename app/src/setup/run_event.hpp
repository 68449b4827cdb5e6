#pragma once

#include "nrv/framework/app.hpp"

namespace nrv::app {

// The application's run-event handler: an exit request goes through the exit rules, which may
// hold it while computer control or the wake word is on; a request to end by a signal quits as
// the tray's Quit does.
void on_run_event(const framework::App& app, const framework::RunEvent& event);

}  // namespace nrv::app
