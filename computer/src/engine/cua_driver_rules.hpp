#pragma once

// The driver engine's pure rules: reading the version, naming the socket, adjusting a call's
// arguments and reading a client's answer. No processes and no waiting here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/cua_driver.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv::cua_driver_detail {

// The first piece of the text between characters other than ASCII digits and "." that has at
// least three dot-separated parts, the first three not empty; those three joined with ".".
std::optional<std::string> parse_driver_version(std::string_view text);

// "norvessa-cua-<pid>-<nanoseconds>".
std::string socket_name(std::int64_t pid, std::int64_t nanoseconds);

// The arguments as the driver gets them: coordinates of click, scroll and type_text scaled to
// the screen (unless a window or element names the target), get_window_state's max_dimension
// limited to 1..1280.
Json prepare_arguments(std::string_view tool, Json arguments, double scale);

// The outcome of a client that ran to its end: its JSON answer with at most one picture taken
// out, or its plain text; an error text when it exited with another code than 0.
EngineOutcome outcome_from_output(const DriverCallOutput& output);

// Whether a desktop screenshot of that size is shrunk (only a known size can be).
bool needs_shrinking(const EnginePicture& picture);

// The readiness loop of a start as decisions: what comes before and after each probe.
enum class Readiness {
  Probe,        // ask the server once more
  Retry,        // pause, then go round again
  Ready,        // the server answered: store it
  ServerEnded,  // the server is gone (or cannot be asked about): fail
  GiveUp,       // a stop came, or the deadline passed: kill the server and fail
};

// Before a probe: a stop since the start began, then a server that has ended, end the loop.
Readiness before_probe(bool stopped, bool server_ended);

// After a probe: the deadline is looked at only after a failed probe, so a probe begun just
// before the deadline still counts.
Readiness after_probe(bool answered, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace nrv::cua_driver_detail

namespace nrv::cua_driver_detail {

// A desktop screenshot (base64 PNG or JPEG) fitted within 1280 x 1280 as PNG; nothing when it
// cannot be decoded or encoded. Blocks: run it on a blocking pool.
std::optional<EnginePicture> shrink_desktop_screenshot(std::string_view base64);

}  // namespace nrv::cua_driver_detail
