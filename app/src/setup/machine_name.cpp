/*
 * Turns the output of `hostname` into this computer's label. `run_for_output` starts the program,
 * collects its whole standard output and reaps the child. `machine_name_from` rejects output that
 * is not UTF-8, trims it, strips ".local" endings and cuts the name to length.
 */
#include "setup/machine_name.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "nrv/base/text.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv::app {

namespace {

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decode_utf8(text, at);
    // A byte that starts no well-formed sequence reads as U+FFFD of length one.
    if (c.code == 0xFFFD && c.length == 1) {
      return false;
    }
    at += c.length;
  }
  return true;
}

}  // namespace

std::string machine_name_from(std::optional<std::string_view> output) {
  std::string_view text;
  // Output that is not valid UTF-8 counts as no output, so it ends in the fallback name.
  if (output && valid_utf8(*output)) {
    text = *output;
  }
  text = trim_unicode(text);
  // Each ending is removed in turn: "box.local.local" becomes "box".
  while (text.ends_with(".local")) {
    text.remove_suffix(6);
  }
  if (text.empty()) {
    return std::string(kFallbackMachineName);
  }
  return take_chars(text, kMachineNameChars);
}

std::optional<std::string> run_for_output(const std::string& program) {
  SpawnOptions options;
  options.program = program;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Null;
  auto child = spawn_process(options);
  if (!child) {
    return std::nullopt;
  }
  UniqueFd out = child->take_stdout();
  std::string text;
  char buffer[4096];
  while (true) {
    // Reads until end of file. A read error other than EINTR stops reading and keeps whatever was
    // collected.
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  // Waits for the end; the exit status is not looked at.
  pollfd ended{child->pidfd(), POLLIN, 0};
  // A pidfd becomes readable once the child has exited. After that, `try_wait` reaps the child
  // without blocking.
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  (void)child->try_wait();
  return text;
}

std::string machine_name() {
  const auto output = run_for_output("hostname");
  return machine_name_from(output ? std::optional<std::string_view>(*output) : std::nullopt);
}

}  // namespace nrv::app
