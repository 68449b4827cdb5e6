#pragma once

// The one answer a command gets: its form (CommandResult), how a step's outcome becomes one, the
// size rule that keeps it under the server's body limit, and post_result, which sends it with one
// token refresh and up to three timed retries. Only the light awaitable header of Asio comes in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

class ControlState;

inline constexpr std::size_t kResultBodyLimit = 4'000'000;
// Error texts are cut to this many characters when posted.
inline constexpr std::size_t kResultErrorChars = 2'000;

inline constexpr std::string_view kBlankErrorText = "The computer couldn't do that.";
inline constexpr std::string_view kNeedsApprovalLead =
    "This step needs the person's OK before it runs on this computer";
inline constexpr std::string_view kPictureTooLarge = "\n\n(The picture was too large to send.)";
inline constexpr std::string_view kDetailsTooLarge = "\n\n(The details were too large to send.)";

struct ResultDone {
  std::optional<std::string> text;
  std::optional<EnginePicture> image;
  std::optional<Json> structured;
  friend bool operator==(const ResultDone&, const ResultDone&) = default;
};

struct ResultFailed {
  std::string error;
  bool uncertain = false;      // the step may have happened even so
  bool input_stopped = false;  // input on this computer was stopped during the step
  friend bool operator==(const ResultFailed&, const ResultFailed&) = default;
};

struct ResultNeedsApproval {
  std::string error;
  std::string target_hash;
  std::string reason;
  Json target;
  Json facts;
  friend bool operator==(const ResultNeedsApproval&, const ResultNeedsApproval&) = default;
};

struct CommandResult {
  std::string id;
  std::variant<ResultDone, ResultFailed, ResultNeedsApproval> kind;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// A step's outcome as the result posted for it. run_command's output is always Done.
CommandResult command_result(std::string id, Tool tool, ToolOutcome outcome, bool uncertain,
                             bool input_stopped);

// A refusal or a failed step: Failed with the text (cut) and both marks off.
CommandResult failed_result(std::string id, std::string_view text);

// Bytes of the compact text {"id", "ok": true, "result": {...}} (claimGeneration not counted).
std::size_t result_body_size(std::string_view id, const ResultDone& done);

// Drops the picture, then the structured value, while the body is over `limit`, each with its
// notice appended to the text.
void fit_result_body(std::string_view id, ResultDone& done, std::size_t limit = kResultBodyLimit);

// The posted body, or the reason it cannot be written as JSON.
std::expected<Json, std::string> result_body(std::optional<std::uint64_t> claim_generation,
                                             const CommandResult& result);

// Number members of a body being built.
void put_u64_field(Json& object, std::string_view key, std::uint64_t value);
void put_u32_field(Json& object, std::string_view key, std::uint32_t value);

// Posts the result (size rule applied to Done) and waits until it is accepted or given up.
// Never fails: every ending is a log record.
boost::asio::awaitable<void> post_result(std::optional<std::uint64_t> claim_generation,
                                         CommandResult result, std::string command_token,
                                         ControlState& state);

}  // namespace nrv
