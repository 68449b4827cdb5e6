#pragma once

// The device-token exchange's records: the request bodies and the answer of the token and
// cloud-token endpoints. The fetch itself is get_token (relay_asio.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/transport.hpp"

namespace nrv {

inline constexpr std::string_view kTokenMalformed = "token: malformed";

// The answer of the token and cloud-token endpoints.
struct TokenResponse {
  std::string token;
  std::int64_t expires_at = 0;  // Unix milliseconds
  std::optional<std::string> protocol_version;
};

// Reads an answer value: an object, or an array of the fields in order (token, expiresAt,
// protocolVersion). Other keys are ignored.
std::expected<TokenResponse, std::string> parse_token_response(const Json& value);

// Reads a whole 2xx answer; any fault, a key of the record itself given twice or a token not of
// the device form included, is "token: malformed".
std::expected<TokenResponse, std::string> token_response_or_error(const ApiReply& reply);

// {"deviceId", "label", "platform"}: the body of a token request made with the web session.
Json token_request_body(const RelayConfig& config);

// {"deviceId"}: the body of a cloud-token request.
Json cloud_token_request_body(const RelayConfig& config);

}  // namespace nrv
