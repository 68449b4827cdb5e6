/*
 * Prepares shell commands and turns their results into engine outcomes. The home and working
 * folders are resolved first, then shell_invocation picks the program and arguments for each
 * platform. After a run, compose_command_outcome builds the text, the error flag and a structured
 * record, and start_failure_outcome and missing_folder_outcome cover runs that never began. Local
 * helpers check and trim UTF-8 by hand and lower-case text through ICU, so the PowerShell
 * separator error can be matched in any casing.
 */
#include "nrv/computer/terminal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <unicode/ucasemap.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace nrv {
namespace {

// Added to the stderr text only on Win32, and only when err holds PowerShell's complaint about &&
// or || as a statement separator.
constexpr std::string_view kSeparatorHint =
    "This PC's PowerShell doesn't accept && or || between steps. Put ; between steps instead, or "
    "to stop at the first failure: first-step; if ($?) { next-step }";

// One decoded character: its code point and byte length; nothing for an ill-formed sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one character at byte at, which must be below text.size(). Leads 0x80 to 0xC1 and 0xF5
// to 0xFF are refused outright, and starting two-byte leads at 0xC2 rules out overlong two-byte
// forms. So only three- and four-byte values need the overlong check below: E0 80 80 gives 0,
// which is under 0x800 and refused. Surrogates (ED A0 80 is 0xD800), values past 0x10FFFF and
// sequences cut off by the end of text are refused as well.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3FU);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, length};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_at(text, at);
    if (!decoded) {
      return false;
    }
    at += decoded->length;
  }
  return true;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Drops leading and trailing White_Space characters; each end stops at the first ill-formed
// sequence and leaves it in place.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto first = decode_at(text, 0);
    if (!first || !is_white_space(first->code_point)) {
      break;
    }
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    // Backs over continuation bytes to the last character's lead. If decoding from there doesn't
    // end exactly at the end of text (a stray continuation byte, or a lead with too few
    // continuations), the end is left alone.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) {
      --start;
    }
    const auto last = decode_at(text, start);
    if (!last || start + last->length != text.size() || !is_white_space(last->code_point)) {
      break;
    }
    text.remove_suffix(last->length);
  }
  return text;
}

// Lower-cases UTF-8 with ICU's root locale (the empty locale name); any ICU failure gives the
// input back unchanged.
std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  // Starts at one and a half times the input plus 16 bytes. On U_BUFFER_OVERFLOW_ERROR, ICU
  // reports the length it needs, so the buffer is resized to that and the second attempt fits.
  std::string lowered(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) {
      return std::string(text);
    }
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
  return std::string(text);
}

Json structured_value(const std::string& cwd, const std::optional<std::int32_t>& exit_code,
                      bool timed_out, const std::string& out, const std::string& err) {
  Json value = Json::object();
  value["cwd"] = cwd;
  value["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  value["stderr"] = err;
  value["stdout"] = out;
  value["timedOut"] = timed_out;
  return value;
}

}  // namespace

// Tries HOME when it is set and non-empty, then the current user's password entry, then "." as a
// last resort. sysconf returns -1 when there is no size limit, hence the 16384-byte fallback
// buffer.
std::filesystem::path command_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return ".";
}

// A missing, blank or "~" cwd means the home folder. "~/" or "~\" is joined to home, keeping the
// separator as typed, so home "/home/u" with "~\docs" gives "/home/u\docs". Anything else,
// including "~user" and relative paths, is returned trimmed but otherwise as given.
std::filesystem::path resolve_command_folder(const std::optional<std::string>& cwd,
                                             const std::filesystem::path& home) {
  if (!cwd) {
    return home;
  }
  const std::string_view trimmed = trim_white_space(*cwd);
  if (trimmed.empty() || trimmed == "~") {
    return home;
  }
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    std::string joined = home.string();
    joined += trimmed[1];
    joined += trimmed.substr(2);
    return joined;
  }
  return std::filesystem::path(trimmed);
}

// Unset or non-UTF-8 values give nothing. An empty SHELL comes back as an empty string, which
// shell_invocation treats as unset.
std::optional<std::string> shell_variable() {
  const char* value = std::getenv("SHELL");
  if (value == nullptr || !valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Win32 always runs powershell.exe and ignores shell. Darwin and Linux run the given shell, or zsh
// and bash respectively when it is missing or empty, passing -lc so the command runs in a login
// shell.
ShellInvocation shell_invocation(Platform platform, std::string_view command,
                                 const std::optional<std::string>& shell) {
  const std::string line(command);
  switch (platform) {
    case Platform::Win32:
      return {"powershell.exe", {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", line}};
    case Platform::Darwin:
      return {shell && !shell->empty() ? *shell : "/bin/zsh", {"-lc", line}};
    case Platform::Linux:
      break;
  }
  return {shell && !shell->empty() ? *shell : "/bin/bash", {"-lc", line}};
}

std::string missing_folder_text(std::string_view folder) {
  return fmt::format("The folder {} doesn't exist on this computer, so the command wasn't run.",
                     folder);
}

// Lower-cases err first, so the match works whatever casing PowerShell prints.
std::optional<std::string> powershell_separator_hint(Platform platform, std::string_view err) {
  if (platform != Platform::Win32) {
    return std::nullopt;
  }
  const std::string lowered = lower_case(err);
  if (lowered.find("the token '&&' is not a valid statement separator") != std::string::npos ||
      lowered.find("the token '||' is not a valid statement separator") != std::string::npos) {
    return std::string(kSeparatorHint);
  }
  return std::nullopt;
}

// The stderr part joins err, the wait error and the PowerShell hint with newlines, skipping empty
// pieces; the same joined text fills the structured stderr field. The headline is the first case
// that applies: keeper lost, timed out, wait error, not exited, exit code, else "Exit code null.".
// For example, a run that exited with code 2 gives "Exit code 2." followed by any stdout and
// stderr sections.
EngineOutcome compose_command_outcome(const CommandRunEnd& end) {
  std::string error_text;
  auto add_line = [&error_text](std::string_view piece) {
    if (piece.empty()) {
      return;
    }
    if (!error_text.empty()) {
      error_text += '\n';
    }
    error_text += piece;
  };
  add_line(end.err);
  if (end.wait_error) {
    add_line(*end.wait_error);
  }
  if (const auto hint = powershell_separator_hint(end.platform, end.err)) {
    add_line(*hint);
  }

  // A lost keeper's status is its own end, not the command's: no exit code, and no time-out the
  // keeper could have carried out.
  const std::optional<std::int32_t> exit_code = end.keeper_lost ? std::nullopt : end.exit_code;
  const bool timed_out = end.timed_out && !end.keeper_lost;
  std::string text;
  if (end.keeper_lost) {
    text = std::string(kKeeperLostText);
  } else if (end.timed_out) {
    text = fmt::format("Stopped after {}s (timeout).", end.timeout_seconds);
  } else if (end.wait_error) {
    text = "The command couldn't start.";
  } else if (!end.exited) {
    text = "Stopped before it finished.";
  } else if (end.exit_code) {
    text = fmt::format("Exit code {}.", *end.exit_code);
  } else {
    text = "Exit code null.";
  }
  if (!end.out.empty()) {
    text += "\n\nstdout:\n";
    text += end.out;
  }
  if (!error_text.empty()) {
    text += "\n\nstderr:\n";
    text += error_text;
  }

  EngineOutcome outcome;
  outcome.text = std::move(text);
  // A run counts as success only when it exited with code 0, had no wait error and kept its
  // keeper; exit_code is already empty when the keeper was lost.
  outcome.is_error =
      end.keeper_lost || !(end.exited && !end.wait_error && exit_code && *exit_code == 0);
  outcome.structured = structured_value(end.cwd, exit_code, timed_out, end.out, error_text);
  return outcome;
}

// A not-found spawn error is reported by program name and any other by its own message; the exit
// code is null and timedOut is false, since the command never ran.
EngineOutcome start_failure_outcome(const std::string& program, const SpawnError& error,
                                    const std::string& cwd) {
  const std::string inner = error.not_found()
                                ? fmt::format("{} isn't available on this computer.", program)
                                : error.message;
  EngineOutcome outcome;
  outcome.text = "The command couldn't start.\n\nstderr:\n" + inner;
  outcome.structured = structured_value(cwd, std::nullopt, false, "", inner);
  outcome.is_error = true;
  return outcome;
}

// The missing-folder sentence serves as both the text and the structured stderr.
EngineOutcome missing_folder_outcome(const std::string& cwd) {
  const std::string sentence = missing_folder_text(cwd);
  EngineOutcome outcome;
  outcome.text = sentence;
  outcome.structured = structured_value(cwd, std::nullopt, false, "", sentence);
  outcome.is_error = true;
  return outcome;
}

}  // namespace nrv
