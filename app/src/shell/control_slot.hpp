#pragma once

#include <memory>

// The relay's own types. The shell never looks inside them: it keeps the relay's handle and
// hands it back to the relay's operations.
namespace nrv {
class ControlState;
class RelayTaskSlot;  // the relay task's join handle behind its own lock
}  // namespace nrv

namespace nrv::app {

// What starting the relay hands back: its shared state and the slot of its task's handle
// (the quit path takes the handle out of that slot to stop the relay).
struct ControlHandle {
  std::shared_ptr<ControlState> state;
  std::shared_ptr<RelayTaskSlot> task;
};

}  // namespace nrv::app
