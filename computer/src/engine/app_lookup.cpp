/*
 * Turns an app name into a Windows executable to start. The name is trimmed and refused when it
 * holds control characters or path signs; well-known names map to fixed executables, and others
 * get ".exe" appended. A resolver may then give a full path. The default resolver runs "reg query"
 * on the App Paths key, first for the current user, then for the machine. It reads the default
 * string value from reg's output, expands its %NAME% references from the environment, and keeps it
 * only if it names an existing file.
 */
#include "engine/app_lookup.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/lossy_utf8.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

namespace {

struct KnownApp {
  std::string_view name;  // lower-cased
  std::string_view executable;
};

// Whole-name matches only: "Microsoft Word" and "word" both give "winword.exe", while "word pad"
// falls through to the ".exe" rule.
constexpr KnownApp kKnownApps[] = {
    {"cmd", "cmd.exe"},
    {"command prompt", "cmd.exe"},
    {"edge", "msedge.exe"},
    {"microsoft edge", "msedge.exe"},
    {"word", "winword.exe"},
    {"microsoft word", "winword.exe"},
    {"paint", "mspaint.exe"},
    {"excel", "excel.exe"},
    {"microsoft excel", "excel.exe"},
    {"chrome", "chrome.exe"},
    {"google chrome", "chrome.exe"},
    {"firefox", "firefox.exe"},
    {"mozilla firefox", "firefox.exe"},
    {"notepad", "notepad.exe"},
    {"outlook", "outlook.exe"},
    {"microsoft outlook", "outlook.exe"},
    {"explorer", "explorer.exe"},
    {"file explorer", "explorer.exe"},
    {"windows explorer", "explorer.exe"},
    {"calculator", "calc.exe"},
    {"powershell", "powershell.exe"},
    {"windows powershell", "powershell.exe"},
    {"powerpoint", "powerpnt.exe"},
    {"microsoft powerpoint", "powerpnt.exe"},
};

// Current user first, so a per-user entry wins over the machine's.
constexpr std::string_view kHives[] = {"HKCU", "HKLM"};

// Splits on '\n' and drops a '\r' just before it; a final line without '\n' keeps any '\r', and
// text ending in '\n' gives no empty last line. Example: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// %NAME% references replaced left to right; a lone "%" and what follows it stay.
std::optional<std::string> expand_references(std::string_view value, const EnvLookup& env) {
  std::string expanded;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = value.find('%', at);
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : value.find('%', open + 1);
    if (close == std::string_view::npos) {
      expanded.append(value.substr(at));
      return expanded;
    }
    expanded.append(value.substr(at, open - at));
    const std::optional<std::string> variable =
        env(std::string(value.substr(open + 1, close - open - 1)));
    // An unset variable, or one whose value is not valid UTF-8 (utf8_lossy changes it), fails the
    // whole expansion instead of leaving the reference. Example: "%X%\app.exe" with X set to
    // "C:\Tools" gives "C:\Tools\app.exe".
    if (!variable || engine_detail::utf8_lossy(*variable) != *variable) {
      return std::nullopt;
    }
    expanded.append(*variable);
    at = close + 1;
  }
}

// An error during the check counts as not a file and throws nothing.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Runs "reg" to its end with standard output captured; nothing when it cannot start.
std::optional<RegOutput> run_reg(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = "reg";
  options.args = args;
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  auto child = spawn_process(options);
  if (!child) {
    return std::nullopt;
  }
  UniqueFd out = child->take_stdout();
  RegOutput result;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; end of output or any other error stops reading.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    result.output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  for (;;) {
    // Output is read to its end before waiting, so reg is not left blocked on a full pipe. An
    // error from try_wait gives nothing, and an exit gives its code (-1 when the status carries
    // none). A child still running is waited for by polling its pidfd, which turns readable when
    // the child exits.
    auto status = child->try_wait();
    if (!status) {
      return std::nullopt;
    }
    if (*status) {
      result.exit_code = (*status)->code.value_or(-1);
      return result;
    }
    pollfd ended{child->pidfd(), POLLIN, 0};
    ::poll(&ended, 1, -1);
  }
}

// Nothing when the variable is unset.
std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

// True for an empty name, any byte below 32 or equal to 127, a double quote, '%', '/', ':' or '\',
// and a C1 control character. These bans keep the name from being a path or from reaching below
// its App Paths key, where it is joined after a backslash.
bool refused_app_name(std::string_view trimmed) {
  if (trimmed.empty()) {
    return true;
  }
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    if (byte < 32 || byte == 127 ||
        std::string_view("\"%/:\\").find(trimmed[i]) != std::string_view::npos) {
      return true;
    }
    // U+0080 to U+009F are written 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xC2 && i + 1 < trimmed.size()) {
      const auto next = static_cast<unsigned char>(trimmed[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

std::expected<std::string, std::string> resolve_app_executable(std::string_view name,
                                                               const AppPathResolver& resolver) {
  // Example: "  Notepad++ " is trimmed to "Notepad++", is no known name, and becomes
  // "Notepad++.exe"; "App.EXE" keeps its case and gets no second suffix.
  const std::string_view trimmed = trim_unicode(name);
  if (refused_app_name(trimmed)) {
    return std::unexpected(std::string(kAppPathRefusal));
  }
  const std::string lower = unicode_lower(trimmed);
  std::string executable;
  for (const KnownApp& known : kKnownApps) {
    if (known.name == lower) {
      executable = known.executable;
      break;
    }
  }
  if (executable.empty()) {
    executable = lower.ends_with(".exe") ? std::string(trimmed) : fmt::format("{}.exe", trimmed);
  }
  // Without a resolver, or when the resolver finds nothing, the bare executable name is the
  // answer.
  std::optional<std::string> path = resolver ? resolver(executable) : std::nullopt;
  return path ? std::move(*path) : executable;
}

// The first line naming REG_EXPAND_SZ or REG_SZ decides. Its text after the type is trimmed,
// stripped of surrounding quotes and expanded, REG_SZ included. An empty or failed expansion gives
// nothing rather than trying a later line. Example: (Default)    REG_SZ    "C:\Apps\x.exe" gives
// C:\Apps\x.exe.
std::optional<std::string> reg_default_value(std::string_view output, const EnvLookup& env) {
  const std::string text = engine_detail::utf8_lossy(output);
  for (std::string_view line : output_lines(text)) {
    std::size_t type_at = std::string_view::npos;
    std::size_t type_size = 0;
    for (std::string_view type : {std::string_view("REG_EXPAND_SZ"), std::string_view("REG_SZ")}) {
      type_at = line.find(type);
      if (type_at != std::string_view::npos) {
        type_size = type.size();
        break;
      }
    }
    if (type_at == std::string_view::npos) {
      continue;
    }
    std::string_view value = trim_unicode(line.substr(type_at + type_size));
    while (value.starts_with('"')) {
      value.remove_prefix(1);
    }
    while (value.ends_with('"')) {
      value.remove_suffix(1);
    }
    std::optional<std::string> expanded = expand_references(value, env);
    if (!expanded || expanded->empty()) {
      return std::nullopt;
    }
    return expanded;
  }
  return std::nullopt;
}

std::optional<std::string> query_app_paths(const std::string& executable, const RegProgram& reg,
                                           const EnvLookup& env) {
  for (std::string_view hive : kHives) {
    // /ve asks for the key's default value. The executable is joined after a backslash, so a
    // backslash in it would reach a deeper key; refused_app_name bars those.
    const std::vector<std::string> args{
        "query",
        fmt::format("{}\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\{}", hive,
                    executable),
        "/ve"};
    const std::optional<RegOutput> run = reg(args);
    // A failed run, a non-zero exit, or a value that is not an existing regular file moves on to
    // the next hive.
    if (!run || run->exit_code != 0) {
      continue;
    }
    std::optional<std::string> path = reg_default_value(run->output, env);
    if (path && is_regular_file(*path)) {
      return path;
    }
  }
  return std::nullopt;
}

// Uses the real reg program and the process environment.
std::optional<std::string> query_app_paths(const std::string& executable) {
  return query_app_paths(executable, run_reg, environment_value);
}

}  // namespace nrv::desktop_detail
