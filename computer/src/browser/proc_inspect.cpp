// The command lines of this computer's processes, through /proc.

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

}  // namespace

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

std::vector<std::string> read_command_lines() {
  std::vector<std::string> lines;
  for (std::uint32_t pid : process_ids()) {
    auto cmdline = read_whole_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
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
