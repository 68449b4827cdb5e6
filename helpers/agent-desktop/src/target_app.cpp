#include "target_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "app_names.hpp"

namespace nrv::desktop {

namespace {

// Written before the alarm can read them: the pid last of all, once the texts are ready.
std::atomic<std::int64_t> g_pid{0};
std::string g_stat_path;
std::string g_closed_envelope;
HelperError g_closed_error;

// Whether the process has ended: gone, or a zombie its parent has not reaped yet. Only system
// calls that a signal handler may make.
bool ended(std::int64_t pid, const char* stat_path) noexcept {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return true;
  }
  const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT;
  }
  std::array<char, 512> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (n <= 0) {
    return false;
  }
  // "pid (name) S ...": the state follows the last closing parenthesis.
  const char* state = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buffer[static_cast<std::size_t>(i)] == ')') {
      state = buffer.data() + i + 2;
      break;
    }
  }
  return state != nullptr && state < buffer.data() + n && (*state == 'Z' || *state == 'X');
}

}  // namespace

void watch_target_app(const WindowInfo& window) {
  if (!window.pid || *window.pid <= 0) {
    return;
  }
  g_pid.store(0);
  AppNamer namer;
  const std::string name = namer.identify(window).name;
  g_closed_error = helper_error(
      "APP_CLOSED",
      fmt::format("{} closed while the step ran: its window \"{}\" is gone, so the step did not "
                  "finish.",
                  name.empty() ? "The app" : name, window.title),
      "Look at the desktop (list_windows or get_desktop_state) before going on; what the app "
      "had not saved may be offered back when it is opened again.");
  g_closed_envelope = write_json(failure_envelope(g_closed_error)) + "\n";
  g_stat_path = fmt::format("/proc/{}/stat", *window.pid);
  g_pid.store(*window.pid);
}

std::optional<HelperError> target_app_closed() {
  const std::int64_t pid = g_pid.load();
  if (pid <= 0 || !ended(pid, g_stat_path.c_str())) {
    return std::nullopt;
  }
  return g_closed_error;
}

const std::string* closed_envelope_if_ended() noexcept {
  const std::int64_t pid = g_pid.load();
  if (pid <= 0 || !ended(pid, g_stat_path.c_str())) {
    return nullptr;
  }
  return &g_closed_envelope;
}

}  // namespace nrv::desktop
