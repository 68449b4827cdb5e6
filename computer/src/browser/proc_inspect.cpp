// Process and port inspection on Linux, through the texts of /proc.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace fs = std::filesystem;

namespace {

template <class Number>
std::optional<Number> hex_number(std::string_view text) {
  Number value{};
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, value, 16);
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
  if (error != std::errc{} || end != last || text.empty()) {
    return std::nullopt;
  }
  return value;
}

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
    if (at > start) {
      fields.push_back(line.substr(start, at - start));
    }
  }
  return fields;
}

// The whole content of a /proc file (their sizes read as zero, so read to the end).
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    if (auto pid = decimal_number<std::uint32_t>(it->path().filename().native())) {
      pids.push_back(*pid);
    }
  }
  return pids;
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
    if (header) {
      header = false;  // "sl local_address rem_address st ..."
      continue;
    }
    // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode, ...
    const auto fields = fields_of(line);
    if (fields.size() < 10 || fields[3] != "0A") {
      continue;
    }
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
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

std::optional<std::uint64_t> socket_inode(std::string_view link_target) {
  constexpr std::string_view prefix = "socket:[";
  if (!link_target.starts_with(prefix) || !link_target.ends_with("]")) {
    return std::nullopt;
  }
  return decimal_number<std::uint64_t>(
      link_target.substr(prefix.size(), link_target.size() - prefix.size() - 1));
}

std::vector<std::string> split_proc_cmdline(std::string_view bytes) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    arguments.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::vector<std::string> process_arguments(std::string_view cmdline_bytes) {
  std::vector<std::string> arguments = split_proc_cmdline(cmdline_bytes);
  if (arguments.size() != 1 || arguments[0].find(' ') == std::string::npos) {
    return arguments;
  }
  const std::string title = std::move(arguments[0]);
  arguments.clear();
  std::size_t start = 0;
  for (std::size_t at = title.find(' '); at != std::string::npos; at = title.find(' ', at + 1)) {
    if (at + 1 < title.size() && title[at + 1] == '-') {
      arguments.push_back(title.substr(start, at - start));
      start = at + 1;
    }
  }
  arguments.push_back(title.substr(start));
  return arguments;
}

std::optional<std::uint32_t> listening_pid(const std::vector<TcpListener>& listeners,
                                           const std::vector<ProcessSockets>& processes,
                                           std::uint16_t port, std::uint32_t own_uid) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::uint32_t any = htonl(INADDR_ANY);
  std::set<std::uint32_t> owners;
  for (const auto& row : listeners) {
    if (row.port != port || (row.address != loopback && row.address != any)) {
      continue;
    }
    if (row.uid != own_uid) {
      return std::nullopt;  // a listener of someone else: not the one process of ours
    }
    bool found = false;
    for (const auto& process : processes) {
      if (std::find(process.inodes.begin(), process.inodes.end(), row.inode) !=
          process.inodes.end()) {
        owners.insert(process.pid);
        found = true;
      }
    }
    if (!found) {
      return std::nullopt;  // held by a process we cannot see: another owner
    }
  }
  if (owners.size() != 1) {
    return std::nullopt;
  }
  return *owners.begin();
}

std::optional<std::uint32_t> find_listening_pid(std::uint16_t port) {
  auto table = read_whole("/proc/net/tcp");
  if (!table) {
    return std::nullopt;
  }
  auto listeners = parse_proc_net_tcp(*table);
  const bool any_match = std::any_of(listeners.begin(), listeners.end(),
                                     [&](const auto& row) { return row.port == port; });
  if (!any_match) {
    return std::nullopt;
  }
  std::vector<ProcessSockets> processes;
  for (std::uint32_t pid : process_ids()) {
    ProcessSockets sockets{pid, {}};
    std::error_code error;
    const fs::path fd_folder = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fd_folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code link_error;
      const fs::path target = fs::read_symlink(it->path(), link_error);
      if (link_error) {
        continue;
      }
      if (auto inode = socket_inode(target.native())) {
        sockets.inodes.push_back(*inode);
      }
    }
    if (!sockets.inodes.empty()) {
      processes.push_back(std::move(sockets));
    }
  }
  return listening_pid(listeners, processes, port, static_cast<std::uint32_t>(getuid()));
}

std::optional<ProcessInfo> read_process_info(std::uint32_t pid) {
  const fs::path folder = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  const fs::path image = fs::read_symlink(folder / "exe", error);
  if (error) {
    return std::nullopt;
  }
  auto cmdline = read_whole(folder / "cmdline");
  if (!cmdline || cmdline->empty()) {
    return std::nullopt;  // a kernel thread, or a process that has ended
  }
  auto arguments = process_arguments(*cmdline);
  arguments.erase(arguments.begin());
  return ProcessInfo{image.native(), std::move(arguments)};
}

std::vector<std::string> read_command_lines() {
  std::vector<std::string> lines;
  for (std::uint32_t pid : process_ids()) {
    auto cmdline = read_whole(fs::path("/proc") / std::to_string(pid) / "cmdline");
    if (!cmdline || cmdline->empty()) {
      continue;
    }
    std::string line;
    const auto arguments = split_proc_cmdline(*cmdline);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      line += i == 0 ? "" : " ";
      line += arguments[i];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace nrv
