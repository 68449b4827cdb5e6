// The agent-desktop helper: one desktop command per process, one JSON envelope on standard
// output. Everything else any library prints goes to standard error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "commands.hpp"
#include "envelope.hpp"
#include "keyboard_typist.hpp"
#include "nrv/base/unique_fd.hpp"
#include "png_file.hpp"
#include "target_app.hpp"
#include "x_desktop.hpp"

namespace {

int g_envelope_fd = -1;
std::string g_overdue_envelope;

void write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

// The whole reply is bounded: every text in it is capped, and this is the bound of them all
// together, well under what the application's runner reads. Tests lower it through the
// environment, down to what a small desktop's reply already passes.
constexpr std::size_t kMaxReplyBytes = 32U << 20;

std::size_t max_reply_bytes() {
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_MAX_REPLY_BYTES")) {
    if (auto bytes = nrv::desktop::parse_bounded("NRV_AGENT_DESKTOP_MAX_REPLY_BYTES", given, 1,
                                                 static_cast<std::int64_t>(kMaxReplyBytes))) {
      return static_cast<std::size_t>(*bytes);
    }
  }
  return kMaxReplyBytes;
}

// A command that throws (a state file or an environment it cannot make sense of: a missing
// temporary folder) still answers with one envelope.
nrv::desktop::CommandResult run_guarded(const nrv::desktop::CommandLine& line) {
  using nrv::desktop::helper_error;
  try {
    auto result = nrv::desktop::run_command(line);
    if (!result) {
      if (auto closed = nrv::desktop::target_app_closed()) {
        return std::unexpected(std::move(*closed));
      }
    }
    return result;
  } catch (const std::exception& error) {
    return std::unexpected(helper_error("INTERNAL_ERROR",
                                        std::string("The helper could not finish: ") + error.what(),
                                        "Check the desktop session's environment and try again."));
  } catch (...) {
    return std::unexpected(helper_error("INTERNAL_ERROR", "The helper could not finish.",
                                        "Check the desktop session's environment and try again."));
  }
}

// The last word before the runner gives up: a command that overruns its budget (a desktop that
// stopped answering) still answers with one envelope.
void overdue(int) {
  nrv::desktop::give_back_lent_keys_now();
  nrv::desktop::forget_unfinished_picture_now();
  const std::string* closed = nrv::desktop::closed_envelope_if_ended();
  const std::string& envelope = closed != nullptr ? *closed : g_overdue_envelope;
  [[maybe_unused]] const auto n = ::write(g_envelope_fd, envelope.data(), envelope.size());
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nrv::desktop;
  nrv::UniqueFd envelope_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!envelope_out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return 2;
  }
  g_envelope_fd = envelope_out.get();
  install_x_error_handlers(g_envelope_fd);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto line = parse_command_line(args);
  if (!line) {
    write_all(g_envelope_fd, nrv::write_json(failure_envelope(line.error())) + "\n");
    return 2;
  }

  const auto budget = budget_of(*line);
  const nrv::Json overdue_reply =
      line->command == "permissions"
          ? success_envelope(nrv::Json{
                {"accessibility", nrv::Json{{"state", "denied"},
                                            {"message", "The desktop did not answer in time."}}}})
          : failure_envelope(helper_error("TIMEOUT", "The desktop did not answer in time.",
                                          "Try again in a moment."));
  g_overdue_envelope = nrv::write_json(overdue_reply) + "\n";
  struct sigaction action {};
  action.sa_handler = overdue;
  ::sigaction(SIGALRM, &action, nullptr);
  arm_command_alarm(budget);

  // The alarm stays live while the reply is built: building a huge reply must not outlast the
  // budget either. It is blocked only to write the finished, bounded reply.
  const CommandResult result = run_guarded(*line);
  std::string reply = nrv::write_json(envelope_of(result)) + "\n";
  bool ok = result.has_value();
  if (reply.size() > max_reply_bytes()) {
    ok = false;
    reply = nrv::write_json(failure_envelope(helper_error(
                "REPLY_TOO_LARGE", "The answer was too large to send.",
                "Read a smaller part: pass --max-nodes, or read one window at a time."))) +
            "\n";
  }

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGALRM);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  write_all(g_envelope_fd, reply);
  return ok ? 0 : 1;
}
