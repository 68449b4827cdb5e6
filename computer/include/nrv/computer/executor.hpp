#pragma once

// The tool executor: carries out one vetted command on this computer and says how it went. Most
// tools go down the common desktop path (describe, guard, confirm, engine call, cut, picture);
// the clipboard, links, saved secrets, downloads and terminal commands have their own branches.
// Only the light awaitable header of Asio comes in here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/branch_step.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

class ComputerEngine;
class ControlState;
struct StepFlags;

// Desktop-path and browser outcomes are cut to this many characters.
inline constexpr std::size_t kOutputTextChars = 50'000;
inline constexpr std::string_view kPictureNotSent = "\n\n(The picture couldn't be sent.)";
inline constexpr std::string_view kExpectedFocusKey = "expected_focus";

// "{tool} isn't available on this computer."
std::string not_available_text(std::string_view tool);

// The outcome with its text cut to its first 50,000 characters; nothing is appended.
EngineOutcome cap_output_text(EngineOutcome outcome);

// The old-read answer (an error outcome) for a step whose "element_token" the engine no longer
// honours; nothing for every other step.
std::optional<EngineOutcome> old_token_outcome(const ComputerEngine& engine, const ToolCall& call);

// Removes "expected_focus" from the argument object and answers its value, if it had one.
std::optional<Json> take_expected_focus(Json& arguments);

// The engine tool and arguments the desktop path uses for a tool; nothing for a tool the desktop
// engine has no name for (voice_attest_for_phone, and the branch-only tools).
std::optional<EngineStep> desktop_engine_step(const ToolCall& call);

// The picture re-encoded as a compact JPEG on the blocking pool; a picture that cannot be is
// dropped and the text ends with the notice.
boost::asio::awaitable<EngineOutcome> prepare_picture(EngineOutcome outcome);

// Carries out the command. Never fails: every problem is an outcome. The caller may abandon it
// when the deadline passes; what it started is then cancelled with it.
boost::asio::awaitable<ToolOutcome> execute_tool(ControlState& state,
                                                 const ComputerCommand& command,
                                                 std::string command_token,
                                                 CancellationToken deadline, CancellationToken stop,
                                                 StepFlags& flags);

}  // namespace nrv
