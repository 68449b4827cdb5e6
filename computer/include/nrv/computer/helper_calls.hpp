#pragma once

// What every tool of the agent-desktop engine shares when it talks to the helper: running one
// command, judging the reply's "ok", and turning a failed reply into an error outcome.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_reply.hpp"
#include "nrv/computer/helper_runner.hpp"

namespace nrv {

// Cut of the error outcome's text, in characters.
inline constexpr std::size_t kHelperErrorOutcomeChars = 600;
inline constexpr std::string_view kHelperDidNotWork = "That didn't work on this computer.";
inline constexpr std::string_view kHelperNoReason = "the Mac didn't answer";

// A script's truthiness: absent (nullptr), null, false, every form of the number 0, NaN and the
// empty text are false; everything else, empty arrays and objects included, is true.
bool is_truthy(const Json* value);
inline bool is_truthy(const std::optional<Json>& value) {
  return is_truthy(value ? &*value : nullptr);
}

// One helper command under the call's cancel token and the default time limit.
boost::asio::awaitable<Envelope> run_helper_plain(SharedHelperRunner runner,
                                                  std::vector<std::string> arguments,
                                                  CancellationToken cancel);
// The same with bytes on the helper's standard input.
boost::asio::awaitable<Envelope> run_helper_stdin(SharedHelperRunner runner,
                                                  std::vector<std::string> arguments,
                                                  std::string input, CancellationToken cancel);
// A command whose success is a fixed text: the text when "ok" is truthy, else the error outcome.
boost::asio::awaitable<EngineOutcome> run_helper_step(SharedHelperRunner runner,
                                                      std::vector<std::string> arguments,
                                                      std::string success_text,
                                                      CancellationToken cancel);

// The error outcome of a failed reply: message and suggestion joined by one space, cut to 600
// characters; structured {"code": code} or {}; is_error set.
EngineOutcome helper_error_outcome(const std::optional<EnvelopeError>& error);

// A short clause for longer texts: the message without trailing white space and full stops, or
// "the Mac didn't answer" when there is no message.
std::string helper_failure_reason(const std::optional<EnvelopeError>& error);

// ["--headed"] when "delivery_mode" is exactly the text "foreground", else nothing.
std::vector<std::string> delivery_args(const Json& arguments);

// The value as a script's String() writes it, or the default when the value is absent (nullptr).
std::string text_or_default(const Json* value, std::string_view fallback);

EngineOutcome outcome_with_picture(std::string text, EnginePicture picture,
                                   std::optional<Json> structured);

}  // namespace nrv
