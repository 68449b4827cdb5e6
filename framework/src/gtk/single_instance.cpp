#include "gtk/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nrv/base/json.hpp"

namespace nrv::framework::gtk {
namespace {

std::string errno_text() { return std::strerror(errno); }

std::filesystem::path socket_path(const std::filesystem::path& folder,
                                  const std::string& identifier) {
  return folder / (identifier + ".sock");
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  const std::filesystem::path folder =
      std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), errno_text()));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("cannot inspect {}: {}", folder.string(), errno_text()));
  }
  // Anyone can create a name in /tmp first: use it only when it is ours and closed to others.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  return folder;
}

std::string encode_hand_over(const HandOver& hand_over) {
  const nrv::Json message = {{"args", hand_over.arguments},
                             {"cwd", hand_over.working_folder.string()}};
  return message.dump();
}

std::optional<HandOver> decode_hand_over(const std::string& text) {
  auto parsed = nrv::read_json(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const nrv::Json* args = nrv::json_map_get(*parsed, "args");
  const nrv::Json* cwd = nrv::json_map_get(*parsed, "cwd");
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) {
    return std::nullopt;
  }
  HandOver hand_over;
  for (const auto& argument : *args) {
    if (!argument.is_string()) {
      return std::nullopt;
    }
    hand_over.arguments.push_back(argument.get<std::string>());
  }
  hand_over.working_folder = cwd->get<std::string>();
  return hand_over;
}

InstanceLock::~InstanceLock() { release(); }

std::expected<bool, std::string> InstanceLock::claim(const std::filesystem::path& folder,
                                                     const std::string& identifier) {
  const auto lock_path = folder / (identifier + ".lock");
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    const std::string why = errno_text();
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (taken) {
      return false;
    }
    return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), why));
  }
  // The lock is ours, so a socket file still there was left by a process that is gone.
  socket_path_ = socket_path(folder, identifier);
  ::unlink(socket_path_.c_str());
  auto address = socket_address(socket_path_);
  if (!address) {
    return std::unexpected(address.error());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  }
  const mode_t before = ::umask(077);
  const int bound =
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(before);
  if (bound != 0 || ::listen(listen_fd_, 16) != 0) {
    const std::string why = errno_text();
    ::close(listen_fd_);
    listen_fd_ = -1;
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path_.string(), why));
  }
  return true;
}

std::optional<HandOver> InstanceLock::accept_one() const {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<HandOver> result;
  const auto uid = peer_uid(fd);
  if (uid && *uid == getuid()) {
    // The sender has written everything and shut its side before we are woken for it, or is
    // about to: a bounded blocking read is fine.
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string text;
    char buffer[4096];
    bool complete = false;
    while (text.size() <= kHandOverLimit) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (complete) {
      result = decode_hand_over(text);
    }
  }
  ::close(fd);
  return result;
}

void InstanceLock::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

std::expected<void, std::string> send_hand_over(const std::filesystem::path& folder,
                                                const std::string& identifier,
                                                const HandOver& hand_over,
                                                std::chrono::milliseconds patience) {
  auto address = socket_address(socket_path(folder, identifier));
  if (!address) {
    return std::unexpected(address.error());
  }
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      // Our arguments go only to a process of our own user.
      const auto uid = peer_uid(fd);
      if (!uid || *uid != getuid()) {
        ::close(fd);
        return std::unexpected(std::string("the running instance belongs to another user"));
      }
      const bool sent = write_all(fd, encode_hand_over(hand_over));
      ::close(fd);
      if (!sent) {
        return std::unexpected(std::string("the running instance closed the connection"));
      }
      return {};
    }
    const std::string why = errno_text();
    ::close(fd);
    if (std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(fmt::format("cannot reach the running instance: {}", why));
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

}  // namespace nrv::framework::gtk
