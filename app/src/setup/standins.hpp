#pragma once

// What set-up hands the relay until the desktop engines are built: an engine that reports the
// computer-control component as missing, as the real engines do where no helper is installed.

#include <memory>

#include "nrv/computer/engine.hpp"

namespace nrv::app {

// Answers every start with "The computer-control component is missing from this install.
// Reinstall Norvessa."
std::shared_ptr<ComputerEngine> make_missing_engine();

}  // namespace nrv::app
