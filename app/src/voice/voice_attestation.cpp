#include "voice/voice_attestation.hpp"

#include <memory>

#include "shell/shell.hpp"

namespace nrv::app {

boost::asio::awaitable<std::expected<VoiceAttestation, std::string>> request_voice_attestation(
    framework::App app) {
  auto shell = app.state<Shell>();
  const ControlHandle* handle = shell->control.get();
  if (handle == nullptr || !handle->state) {
    co_return std::unexpected(std::string(kAttestUnavailable));
  }
  // Held for the whole exchange: the state outlives the request even if the slot is emptied.
  std::shared_ptr<ControlState> state = handle->state;
  std::expected<VoiceAttestation, std::string> result = co_await fetch_voice_attestation(*state);
  co_return result;
}

}  // namespace nrv::app
