#pragma once

// The endpoint's side of HTTP/1.1 and WebSocket: a request's head, the handshake's answer and
// the frames a server sends.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nrv {

struct RequestHead {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name: refused
};

std::optional<RequestHead> parse_head(std::string_view head);
// Whether a comma-separated header value holds the token, whatever its case.
bool has_token(std::string_view value, std::string_view token);

// The value of "Sec-WebSocket-Accept" for a client's "Sec-WebSocket-Key".
std::string websocket_accept(std::string_view key);

// Whether two texts are equal, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

// A WebSocket frame of the server (never masked).
std::string websocket_frame(unsigned char opcode, std::string_view payload);

constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace nrv
