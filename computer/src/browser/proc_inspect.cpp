// The command lines of this user's own processes, through /proc.

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "nrv/base/file_text.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> process_id(std::string_view text) {
  std::uint32_t value{};
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc{} || end != last || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    if (auto pid = process_id(it->path().filename().native())) {
      pids.push_back(*pid);
    }
  }
  return pids;
}

// The name of the program a process runs: its executable's file name, else the name the kernel
// keeps for it (all a process that may not be inspected shows).
std::string program_name(const fs::path& proc) {
  std::error_code error;
  const fs::path image = fs::read_symlink(proc / "exe", error);
  if (!error && !image.filename().empty()) {
    std::string name = image.filename().native();
    // An executable replaced while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    return name;
  }
  auto comm = read_whole_file(proc / "comm");
  if (!comm) {
    return {};
  }
  while (!comm->empty() && comm->back() == '\n') {
    comm->pop_back();
  }
  return *comm;
}

}  // namespace

std::optional<ProcessIds> parse_status_uids(std::string_view status) {
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) {
      end = status.size();
    }
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("Uid:")) {
      continue;
    }
    line.remove_prefix(4);
    std::uint32_t values[4]{};
    for (std::uint32_t& value : values) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
        line.remove_prefix(1);
      }
      auto [next, parse_error] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (parse_error != std::errc{}) {
        return std::nullopt;
      }
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    return ProcessIds{values[0], values[1]};
  }
  return std::nullopt;
}

std::optional<ProcessIds> process_uids(std::uint32_t pid) {
  auto status = read_whole_file(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) {
    return std::nullopt;
  }
  return parse_status_uids(*status);
}

bool is_own_process(std::uint32_t pid) {
  // Not the owner of /proc/<pid>: a process that made itself non-dumpable shows root there,
  // whoever runs it. A process counts as this user's when it runs as this user, and was started
  // by this user (not a program of another user's that this user may have the rights of).
  const std::optional<ProcessIds> ids = process_uids(pid);
  const uid_t own = geteuid();
  return ids && ids->real == own && ids->effective == own;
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

std::vector<ProcessCommandLine> read_command_lines() {
  std::vector<ProcessCommandLine> lines;
  for (std::uint32_t pid : process_ids()) {
    // Another user's process may say anything in its command line: it is none of this user's
    // programs, whatever it claims to hold.
    if (!is_own_process(pid)) {
      continue;
    }
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    auto cmdline = read_whole_file(proc / "cmdline");
    if (!cmdline || cmdline->empty()) {
      continue;
    }
    std::string line;
    const auto arguments = split_proc_cmdline(*cmdline);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      line += i == 0 ? "" : " ";
      line += arguments[i];
    }
    // Checked again after the read: the number may have passed to another user's process.
    if (!is_own_process(pid)) {
      continue;
    }
    lines.push_back({pid, program_name(proc), std::move(line)});
  }
  return lines;
}

}  // namespace nrv
