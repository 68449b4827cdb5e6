// Who owns the other end of a loopback TCP connection: the kernel's socket table, asked for the
// one socket by its four addresses, else read from /proc/net/tcp.

#include "browser/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nrv/base/unique_fd.hpp"

namespace nrv {

namespace {

// The kernel answers at once; a socket table that does not is not waited for.
constexpr timeval kDiagWait{1, 0};
// Where a netlink message's body begins.
constexpr std::size_t kHeaderLength = NLMSG_ALIGN(sizeof(nlmsghdr));

std::optional<std::uint32_t> owner_by_diag(const TcpConnection& peer) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    return std::nullopt;
  }
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kDiagWait, sizeof kDiagWait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The socket at the other end: its own address is where the connection comes from.
  message.request.id.idiag_sport = htons(peer.source_port);
  message.request.id.idiag_dport = htons(peer.destination_port);
  message.request.id.idiag_src[0] = peer.source_address;
  message.request.id.idiag_dst[0] = peer.destination_address;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
  if (got <= 0) {
    return std::nullopt;
  }
  // One answer: the socket, or an error (no such socket, or no socket table).
  nlmsghdr header{};
  if (static_cast<std::size_t>(got) < sizeof header) {
    return std::nullopt;
  }
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len > static_cast<std::size_t>(got) ||
      header.nlmsg_len < kHeaderLength + sizeof(inet_diag_msg)) {
    return std::nullopt;
  }
  inet_diag_msg found{};
  std::memcpy(&found, answer.data() + kHeaderLength, sizeof found);
  if (found.id.idiag_sport == htons(peer.source_port) &&
      found.id.idiag_dport == htons(peer.destination_port) &&
      found.id.idiag_src[0] == peer.source_address &&
      found.id.idiag_dst[0] == peer.destination_address) {
    return found.idiag_uid;
  }
  return std::nullopt;
}

// "0100007F:1F90" (the address as it lies in memory, then the port) of an address and port.
std::string proc_address(std::uint32_t address, std::uint16_t port) {
  return fmt::format("{:08X}:{:04X}", address, port);
}

}  // namespace

std::optional<std::uint32_t> owner_in_proc_net_tcp(std::string_view table,
                                                   const TcpConnection& peer) {
  const std::string local = proc_address(peer.source_address, peer.source_port);
  const std::string remote = proc_address(peer.destination_address, peer.destination_port);
  std::size_t start = table.find('\n');  // past the heading
  while (start != std::string_view::npos && start < table.size()) {
    std::size_t end = table.find('\n', start + 1);
    if (end == std::string_view::npos) {
      end = table.size();
    }
    std::istringstream row(std::string(table.substr(start + 1, end - start - 1)));
    std::string slot, own, other, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (row >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid &&
        own == local && other == remote) {
      return uid;
    }
    start = end;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> tcp_peer_owner(const TcpConnection& peer) {
  if (auto owner = owner_by_diag(peer)) {
    return owner;
  }
  std::ifstream file("/proc/net/tcp");
  std::stringstream text;
  text << file.rdbuf();
  return owner_in_proc_net_tcp(text.str(), peer);
}

}  // namespace nrv
