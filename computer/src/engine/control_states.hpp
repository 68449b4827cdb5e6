#pragma once

// The state a person sees on a control, in the words a read says it with: a check box is checked
// or not, a toggle button pressed or not, a row selected, an expander expanded or collapsed. The
// helper reports every state its accessibility layer knows; only these are told.

#include <string>
#include <vector>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_reply.hpp"

namespace nrv::desktop_detail {

// The seen states of a tree node (its "role" and its helper "states"), in a fixed order; empty
// for a control that shows none of them.
std::vector<std::string> seen_states(const Json& node);

// " (checked)", " (selected, expanded)": the part of a read's line after the name and token;
// empty when there is no state to tell.
std::string seen_states_part(const std::vector<std::string>& states);

// The outcome of a click's helper reply: its error, or `success` followed by the state the
// clicked control now shows when the helper read it back ("Clicked. \"Remember me\" is now
// checked.").
EngineOutcome clicked_outcome(const Envelope& reply, std::string success);

}  // namespace nrv::desktop_detail
