// The TCP listeners of /proc/net/tcp and of the kernel's socket query.

#include "proc_listeners.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>

#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv::test {

namespace {

// Turns /proc/net/tcp text and a netlink sock_diag dump into the same TcpListener records, and
// parses fd link targets and rewritten process titles. Both listener sources store the address as
// the kernel's network-order bytes held in a uint32, the port in host order, and the uid and inode
// as given. The number and field helpers parse strictly: a field either converts whole or the row
// is dropped. query_tcp_listeners sends one dump request and reads datagrams until NLMSG_DONE, and
// any error or malformed message discards everything gathered. process_arguments builds on
// split_proc_cmdline.
template <class Number>
std::optional<Number> hex_number(std::string_view text) {
  Number value{};
  const char* last = text.data() + text.size();
  // In base 16 from_chars accepts no "0x" prefix. A value too large for Number gives
  // result_out_of_range, so "10000" fails for a uint16.
  auto [end, error] = std::from_chars(text.data(), last, value, 16);
  // Requiring end == last rejects trailing junk such as "1F9G" instead of returning 0x1F9.
  if (error != std::errc{} || end != last || text.empty()) {
    return std::nullopt;
  }
  return value;
}

template <class Number>
std::optional<Number> decimal_number(std::string_view text) {
  Number value{};
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, value);
  // The same whole-text rule applies: "12x" is rejected rather than read as 12.
  if (error != std::errc{} || end != last || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Splits on runs of blanks and tabs, so "   0: 0100007F:1F90" yields "0:" and "0100007F:1F90". The
// views point into line and live only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
      ++at;
    }
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
      ++at;
    }
    // Trailing whitespace leaves start == at, so no empty field is added.
    if (at > start) {
      fields.push_back(line.substr(start, at - start));
    }
  }
  return fields;
}

}  // namespace

std::vector<TcpListener> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpListener> listeners;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The first line is skipped whatever it holds, so text without a header would lose its first
    // row.
    if (header) {
      header = false;  // "sl local_address rem_address st ..."
      continue;
    }
    // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode, ...
    const auto fields = fields_of(line);
    // Rows with fewer than ten fields, like "4: garbage", are skipped. "0A" is state 10,
    // TCP_LISTEN, printed in hex.
    if (fields.size() < 10 || fields[3] != "0A") {
      continue;
    }
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
    // An IPv6 address has 32 hex digits, and a missing colon gives npos, so both kinds of row are
    // skipped.
    if (colon != 8) {
      continue;  // an IPv4 row has eight hex digits of address
    }
    auto address = hex_number<std::uint32_t>(local.substr(0, colon));
    auto port = hex_number<std::uint16_t>(local.substr(colon + 1));
    auto uid = decimal_number<std::uint32_t>(fields[7]);
    auto inode = decimal_number<std::uint64_t>(fields[9]);
    if (!address || !port || !uid || !inode) {
      continue;
    }
    listeners.push_back({*address, *port, *uid, *inode});
  }
  return listeners;
}

std::optional<std::vector<TcpListener>> query_tcp_listeners() {
  UniqueFd query(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!query) {
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bit mask by state number; bit 10 asks the kernel for listening sockets only.
  message.request.idiag_states = 1U << TCP_LISTEN;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(query.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<TcpListener> listeners;
  std::array<char, 32768> answer{};
  for (;;) {
    const ssize_t size = recv(query.get(), answer.data(), answer.size(), 0);
    // An error, or the socket closing before NLMSG_DONE, gives nothing rather than a partial list.
    if (size <= 0) {
      return std::nullopt;
    }
    // The answer's messages one after another, each padded to four bytes.
    std::size_t at = 0;
    const auto total = static_cast<std::size_t>(size);
    while (at + sizeof(nlmsghdr) <= total) {
      nlmsghdr header{};
      // Copying out avoids reading the header misaligned from the char buffer.
      std::memcpy(&header, answer.data() + at, sizeof header);
      // nlmsg_len must cover at least a header, so every step advances, and it must stay within
      // the received bytes, so at never runs past the data.
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > total - at) {
        return std::nullopt;
      }
      // NLMSG_DONE ends the dump, returning the rows gathered across every datagram read so far.
      if (header.nlmsg_type == NLMSG_DONE) {
        return listeners;
      }
      const std::size_t data = at + NLMSG_HDRLEN;
      // NLMSG_ERROR or a message too short for an inet_diag_msg discards the rows already
      // collected.
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header.nlmsg_len < NLMSG_HDRLEN + sizeof(inet_diag_msg)) {
        return std::nullopt;  // an error answer, or one not understood
      }
      inet_diag_msg row{};
      std::memcpy(&row, answer.data() + data, sizeof row);
      if (row.idiag_family == AF_INET && row.idiag_state == TCP_LISTEN) {
        listeners.push_back(
            {row.id.idiag_src[0], ntohs(row.id.idiag_sport), row.idiag_uid, row.idiag_inode});
      }
      // NLMSG_ALIGN rounds up to four bytes, so a message of length 90 advances at by 92.
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

std::optional<std::uint64_t> socket_inode(std::string_view link_target) {
  constexpr std::string_view prefix = "socket:[";
  // Because the prefix ends in '[' and not ']', a passing target has at least nine characters, so
  // the length below cannot underflow. "socket:[]" leaves empty digits, which then fail.
  if (!link_target.starts_with(prefix) || !link_target.ends_with("]")) {
    return std::nullopt;
  }
  return decimal_number<std::uint64_t>(
      link_target.substr(prefix.size(), link_target.size() - prefix.size() - 1));
}

std::vector<std::string> process_arguments(std::string_view cmdline_bytes) {
  std::vector<std::string> arguments = split_proc_cmdline(cmdline_bytes);
  // Only a lone argument containing a blank is re-split, so separately given arguments stay
  // untouched even when they hold blanks.
  if (arguments.size() != 1 || arguments[0].find(' ') == std::string::npos) {
    return arguments;
  }
  const std::string title = std::move(arguments[0]);
  arguments.clear();
  std::size_t start = 0;
  // For "/opt/my apps/chrome --x", the blank at 7 is followed by 'a' and is kept, while the blank
  // at 19 precedes '-' and cuts there. A trailing blank is never a cut because at + 1 reaches the
  // end.
  for (std::size_t at = title.find(' '); at != std::string::npos; at = title.find(' ', at + 1)) {
    if (at + 1 < title.size() && title[at + 1] == '-') {
      arguments.push_back(title.substr(start, at - start));
      start = at + 1;
    }
  }
  // The text after the last cut is always added, so the result is never empty.
  arguments.push_back(title.substr(start));
  return arguments;
}

}  // namespace nrv::test
