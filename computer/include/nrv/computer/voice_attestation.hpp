#pragma once

// The voice attestation: a short-lived token the web app issues to this device, while computer
// control is on, for the voice overlay page to show the web app. Asked for with the device
// token, the way the relay asks for everything else. Only sources that use Asio include this.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/relay.hpp"
#include "nrv/computer/transport.hpp"

namespace nrv {

// The failure codes the overlay page sees.
inline constexpr std::string_view kAttestUnavailable = "unavailable";
inline constexpr std::string_view kAttestComputerOff = "computer_off";
inline constexpr std::string_view kAttestRelayError = "relay_error";

struct VoiceAttestation {
  std::string attestation;
  std::int64_t expires_at = 0;  // Unix milliseconds
  friend bool operator==(const VoiceAttestation&, const VoiceAttestation&) = default;
};

// Reads a 2xx answer: an object with "attestation" (text) and "expiresAt" (any number, its
// fraction dropped, clamped to 64 bits), each given once; other keys are ignored. Nothing for an
// answer that is not so, or whose attestation is not of the voice-attestation form.
std::expected<VoiceAttestation, std::string> read_voice_attestation(const ApiReply& reply);

// {"attestation":…,"expiresAt":…}, compact, in that order.
std::string voice_attestation_json(const VoiceAttestation& attestation);

// Asks the web app for an attestation: "computer_off" without asking while control is off; the
// device token as the relay gets it ("unavailable" without a credential or when the token request
// is refused, "relay_error" for any other failure); one more try with a new token after a 401,
// a second 401 being "unavailable"; 409 "computer_off"; any other failure "relay_error".
boost::asio::awaitable<std::expected<VoiceAttestation, std::string>> fetch_voice_attestation(
    ControlState& state);

}  // namespace nrv
