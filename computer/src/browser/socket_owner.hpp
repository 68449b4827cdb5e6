#pragma once

// Who owns the other end of a TCP connection on this computer over IPv4 (a loopback one: the
// kernel knows both ends).

#include <cstdint>
#include <optional>
#include <string_view>

namespace nrv {

// A connection seen from the socket at its other end: addresses in network byte order as the
// socket calls give them, ports in host order.
struct TcpConnection {
  std::uint32_t source_address = 0;
  std::uint16_t source_port = 0;
  std::uint32_t destination_address = 0;
  std::uint16_t destination_port = 0;
};

// The user id of the socket that `peer` describes; nothing when no such socket is found.
std::optional<std::uint32_t> tcp_peer_owner(const TcpConnection& peer);
// The same from a text of /proc/net/tcp's form.
std::optional<std::uint32_t> owner_in_proc_net_tcp(std::string_view table,
                                                   const TcpConnection& peer);

}  // namespace nrv
