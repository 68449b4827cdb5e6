#pragma once

#include "nrv/framework/app.hpp"

namespace nrv::app {

// The application's run-event handler: an exit request goes through the exit rules, which may
// hold it while computer control or the wake word is on.
void on_run_event(const framework::App& app, const framework::RunEvent& event);

}  // namespace nrv::app
