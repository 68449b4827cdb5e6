#pragma once

namespace nrv::app {

// The process: assembles the application on the platform's window backend, runs its event loop
// for the rest of the process and ends the process with the loop's exit code.
[[noreturn]] void run();

}  // namespace nrv::app
