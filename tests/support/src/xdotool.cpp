#include "nrv/test/xdotool.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"

namespace nrv::test {

namespace {

// `text` as one word of the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The first window id of what `xdotool search` printed.
std::optional<std::string> first_window(const std::optional<std::string>& found) {
  if (!found || found->empty()) {
    return std::nullopt;
  }
  return found->substr(0, found->find('\n'));
}

}  // namespace

bool have_desktop() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

std::optional<std::string> xdotool(const std::string& arguments) {
  return output_of("xdotool " + arguments);
}

std::optional<std::string> visible_window(const std::string& pattern) {
  return first_window(xdotool("search --onlyvisible --name " + quoted(pattern) + " 2>/dev/null"));
}

std::optional<std::string> wait_for_visible_window(const std::string& pattern,
                                                   std::chrono::milliseconds limit) {
  // `search --sync` waits for as long as it takes: `timeout` bounds it.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return first_window(output_of("timeout " + std::to_string(seconds) +
                                " xdotool search --sync --onlyvisible --name " + quoted(pattern) +
                                " 2>/dev/null"));
}

std::optional<int> geometry_value(const std::string& geometry, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t line = 0; line < geometry.size();) {
    if (geometry.compare(line, key.size(), key) == 0) {
      return std::atoi(geometry.c_str() + line + key.size());
    }
    const auto end = geometry.find('\n', line);
    if (end == std::string::npos) {
      break;
    }
    line = end + 1;
  }
  return std::nullopt;
}

DisplayKeysLock::DisplayKeysLock() {
  const char* display_variable = std::getenv("DISPLAY");
  const std::string name =
      "nrv-global-keys" + std::string(display_variable != nullptr ? display_variable : "");
  // An abstract socket name: only one socket holds it at a time, it goes with its holder even
  // when that is killed, and nothing of it lies in the file system to be left behind.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::copy_n(name.data(), length, address.sun_path + 1);
  const auto address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  while (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), address_size) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd_);
      fd_ = -1;
      break;
    }
    // Held by another test: it lets go when it ends.
    std::this_thread::sleep_for(kPollEvery);
  }
}

DisplayKeysLock::~DisplayKeysLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace nrv::test
