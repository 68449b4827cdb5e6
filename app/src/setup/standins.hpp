#pragma once

// What set-up hands the relay until the application's own host object and the desktop engines
// are built: a host that has no credentials to give and an engine that reports the
// computer-control component as missing, as the real engines do where no helper is installed.

#include <memory>

#include "nrv/computer/engine.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// Yields no cookies, tokens or clipboard consent; keeps each published status in the Shell.
std::shared_ptr<ComputerHost> make_setup_host(const framework::App& app);

// Answers every start with "The computer-control component is missing from this install.
// Reinstall Norvessa."
std::shared_ptr<ComputerEngine> make_missing_engine();

}  // namespace nrv::app
