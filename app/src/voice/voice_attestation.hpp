#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/voice_attestation.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

// An attestation from the running relay, or its failure code; "unavailable" while the relay
// has not been started.
boost::asio::awaitable<std::expected<VoiceAttestation, std::string>> request_voice_attestation(
    framework::App app);

}  // namespace nrv::app
