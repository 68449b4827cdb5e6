#pragma once

// The TCP listeners of this computer and the processes that hold them, read from /proc and the
// kernel's socket query: how the tests tell which ports a browser and its helpers listen on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::test {

// A listening IPv4 socket of /proc/net/tcp.
struct TcpListener {
  std::uint32_t address = 0;  // as the kernel prints it: network order read as a host number
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
// The rows in state 0A (listening); malformed rows are skipped.
std::vector<TcpListener> parse_proc_net_tcp(std::string_view text);
// The same rows from the kernel's socket query (sock_diag), which hands over the listeners alone
// where /proc/net/tcp prints every connection of the system first. Nothing when the query is
// unavailable.
std::optional<std::vector<TcpListener>> query_tcp_listeners();
// The inode of a "/proc/<pid>/fd/<n>" link's target "socket:[<inode>]".
std::optional<std::uint64_t> socket_inode(std::string_view link_target);
// A process's arguments, the program name first. Chromium rewrites its process title into one
// text, its arguments joined with blanks; such a title is split again at the blanks that begin a
// "-" argument (a blank followed by anything else belongs to the argument before it, as in a
// path with a blank), so its switches read as they were given.
std::vector<std::string> process_arguments(std::string_view cmdline_bytes);

}  // namespace nrv::test
