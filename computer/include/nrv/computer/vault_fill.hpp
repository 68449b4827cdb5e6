#pragma once

// vault_fill: types a secret the person saved into a field without the assistant ever seeing it.
// The command carries a vault ticket; this step makes sure the computer is not recording its
// actions, exchanges the ticket for the secret at the vault endpoint, has the desktop engine type
// it, and answers one fixed sentence. The secret lives only between the vault's answer and the
// end of the typing, in buffers that are wiped when they are let go (abandonment included), and
// never reaches a log record, a result or an error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
class Transport;
struct StepFlags;

// Time limit of the vault post.
inline constexpr std::chrono::milliseconds kVaultTimeout{20'000};

inline constexpr std::string_view kFillRecording =
    "This computer is recording its actions, so nothing was typed.";
inline constexpr std::string_view kFillNoSecret =
    "The saved secret couldn't be fetched (it may have expired or already been used).";
inline constexpr std::string_view kFillTypingFailed = "The secret couldn't be typed.";
inline constexpr std::string_view kFillRejected = "The field didn't accept typing.";
inline constexpr std::string_view kFillDone = "Filled 1 field.";
inline constexpr std::string_view kFillNoField =
    "The field to fill isn't one a window read showed, or it doesn't take text, so the saved "
    "secret wasn't fetched. Read the window again and name the field by its element token.";

// Overwrites a text's whole buffer (its spare capacity included, where a moved-out short text
// leaves its characters) and empties it.
void wipe_string(std::string& text) noexcept;

// Overwrites every text and key of a JSON value, then makes it null.
void wipe_json(Json& value) noexcept;

// A secret text that is wiped when it is emptied or let go. Never copied.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { assign(text); }
  ~SecretText() { wipe(); }
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Copies `text` into a buffer of exactly its size (wiping what was held before).
  void assign(std::string_view text);
  void wipe() noexcept { wipe_string(text_); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

// Whether the computer records its actions, as the engine's "get_recording_state" answer says.
enum class RecordingState : std::uint8_t { Off, On, Unknown };

// A failed call is Unknown; a structured value whose "enabled" is true or false decides; else the
// answer's text ("enabled" followed by true/yes/on, else by false/no/off); else Unknown. The
// answer's error mark is not looked at.
RecordingState recording_state_of(const EngineResult& answer);

// Reads the vault's answer text: an object whose own member "value" is a text (given once; other
// members ignored), or an array of exactly one text. Anything else is an error. The secret is
// taken straight out of the parser's buffer, which is wiped; the error text never holds it.
std::expected<SecretText, std::string> parse_vault_response(std::string_view text);

// The typing arguments: "element_token", "pid" and "window_id" when present, "delivery_mode"
// when not the default, kSavedSecretArgument true, and "text" with the secret.
Json vault_type_args(const VaultFillArgs& args, std::string_view secret, DeliveryMode mode);

// A fill's answer: the text, no picture, {"filled": n}.
EngineOutcome fill_output(std::string_view text, int filled, bool is_error);

// What one fill needs from the relay and the executor.
struct VaultFillStep {
  std::shared_ptr<ComputerEngine> engine;
  std::shared_ptr<Transport> transport;
  DeviceTokenSource device_token;
  ConfirmActing confirm;
  // Whether the element token names a field a read showed, one that takes text; asked before
  // the ticket is redeemed. Absent: not asked.
  std::function<bool(const std::string& token)> takes_text;
  StepFlags& flags;
  // Ends the engine calls and the vault post: a spent budget, or the person's stop.
  CancellationToken deadline;
  CancellationToken stop;
  std::chrono::milliseconds vault_timeout = kVaultTimeout;
};

// The whole step: confirmation (sets input-started), recording check, vault post, typing (again
// in the foreground, once, when the field refused a typing that was not in the foreground), the
// record "computer-vault-fill ok={}", and the stop rule over every result.
boost::asio::awaitable<ToolOutcome> run_vault_fill(VaultFillArgs args, VaultFillStep step);

// The same with the relay state's engine and transport and its device token (else the one the
// command came with, `command_token`).
boost::asio::awaitable<ToolOutcome> run_vault_fill(ControlState& state, VaultFillArgs args,
                                                   std::string command_token, ConfirmActing confirm,
                                                   StepFlags& flags, CancellationToken deadline,
                                                   CancellationToken stop);

}  // namespace nrv
