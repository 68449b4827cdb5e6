#include "nrv/computer/voice_attestation.hpp"

#include <utility>

#include <fmt/format.h>

#include "nrv/base/text.hpp"
#include "nrv/computer/poll_exchange.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/transport_asio.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

std::unexpected<std::string> code(std::string_view text) {
  return std::unexpected(std::string(text));
}

ApiRequest attestation_request(const ControlState& state, std::string device_token) {
  ApiRequest request;
  request.endpoint = Endpoint::VoiceAttest;
  request.credential = Credential::device_bearer(std::move(device_token));
  request.body = Json::object();
  request.timeout = state.timings.voice_attest_timeout;
  request.cancel = state.shutdown;
  return request;
}

}  // namespace

std::expected<VoiceAttestation, std::string> read_voice_attestation(const ApiReply& reply) {
  const Json& body = reply.body;
  if (!body.is_object() || record_keys_repeat(reply.text)) {
    return code("unreadable");
  }
  const Json* attestation = json_map_get(body, "attestation");
  const Json* expires_at = json_map_get(body, "expiresAt");
  if (attestation == nullptr || expires_at == nullptr || !attestation->is_string()) {
    return code("unreadable");
  }
  auto millis = json_number_to_i64(*expires_at);
  if (!millis) {
    return code("unreadable");
  }
  std::string text = attestation->get<std::string>();
  if (!is_voice_attestation(text)) {
    return code("not a voice attestation");
  }
  return VoiceAttestation{std::move(text), *millis};
}

std::string voice_attestation_json(const VoiceAttestation& attestation) {
  // The attestation is of the token form (ASCII letters, digits, '-' and '_'): nothing to escape.
  return fmt::format(R"({{"attestation":"{}","expiresAt":{}}})", attestation.attestation,
                     attestation.expires_at);
}

asio::awaitable<std::expected<VoiceAttestation, std::string>> fetch_voice_attestation(
    ControlState& state) {
  if (!status_snapshot(state).enabled) {
    co_return code(kAttestComputerOff);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    TokenResult token = co_await get_token(state);
    if (!token) {
      co_return code(kAttestRelayError);
    }
    if (!*token) {
      co_return code(kAttestUnavailable);
    }
    ApiRequest request = attestation_request(state, std::move(**token));
    PostResult reply = co_await http_post(*state.transport, std::move(request));
    if (!reply) {
      co_return code(kAttestRelayError);
    }
    if (reply->status == 401) {
      if (attempt == 0) {
        // The next attempt asks for a new device token.
        co_await forget_token(state);
        continue;
      }
      co_return code(kAttestUnavailable);
    }
    if (reply->status == 409) {
      co_return code(kAttestComputerOff);
    }
    if (reply->status < 200 || reply->status > 299) {
      co_return code(kAttestRelayError);
    }
    auto attestation = read_voice_attestation(*reply);
    if (!attestation) {
      co_return code(kAttestRelayError);
    }
    co_return std::move(*attestation);
  }
  co_return code(kAttestUnavailable);
}

}  // namespace nrv
