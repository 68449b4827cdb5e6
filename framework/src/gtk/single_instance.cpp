#include "gtk/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/xdg.hpp"

namespace nrv::framework::gtk {
namespace {

constexpr const char* kLog = "nrv_framework::gtk";

using Clock = std::chrono::steady_clock;

std::string errno_text() { return std::strerror(errno); }

std::filesystem::path socket_path(const std::filesystem::path& folder,
                                  const std::string& identifier) {
  return folder / (identifier + ".sock");
}

// Where a Unix socket is bound or reached. Its address holds a path of at most 107 bytes: a
// longer one is reached through the folder, held open (O_PATH) for as long as the address is used,
// as /proc/self/fd/<folder>/<name>. The same socket file either way, so that every launch finds
// it whatever its own path's length.
struct SocketPlace {
  nrv::UniqueFd folder;
  sockaddr_un address{};
};

std::expected<SocketPlace, std::string> socket_place(const std::filesystem::path& folder,
                                                     const std::string& identifier) {
  SocketPlace place;
  place.address.sun_family = AF_UNIX;
  std::string text = socket_path(folder, identifier).string();
  if (text.size() >= sizeof(place.address.sun_path)) {
    place.folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.folder) {
      return std::unexpected(
          fmt::format("cannot open the folder {}: {}", folder.string(), errno_text()));
    }
    text = fmt::format("/proc/self/fd/{}/{}.sock", place.folder.get(), identifier);
    if (text.size() >= sizeof(place.address.sun_path)) {
      return std::unexpected(fmt::format("socket name too long: {}", text));
    }
  }
  std::memcpy(place.address.sun_path, text.c_str(), text.size() + 1);
  return place;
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

// Adds one to an eventfd's count.
void signal_event(const nrv::UniqueFd& fd) {
  const std::uint64_t one = 1;
  while (::write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One accepted connection, read as its bytes come until the sender closes its side.
struct Connection {
  nrv::UniqueFd fd;
  Clock::time_point give_up;
  std::string text;
};

enum class Reading { More, Finished, TooLarge, Failed };

// Reads what has arrived without waiting for more.
Reading read_available(Connection& connection, std::size_t limit) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      connection.text.append(buffer, static_cast<std::size_t>(n));
      if (connection.text.size() > limit) {
        return Reading::TooLarge;
      }
      continue;
    }
    if (n == 0) {
      return Reading::Finished;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Reading::More : Reading::Failed;
  }
}

// Milliseconds from now until `at`, rounded up so that a wake-up is never early; at least 0.
int milliseconds_until(Clock::time_point at, Clock::time_point now) {
  if (at <= now) {
    return 0;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<std::int64_t>(left, 60'000));
}

}  // namespace

bool is_private_folder(const std::filesystem::path& folder) {
  return nrv::is_private_folder(folder);
}

std::expected<std::vector<std::filesystem::path>, std::string> instance_folders(
    const std::string& identifier) {
  if (nrv::private_runtime_folder()) {
    return nrv::private_run_folders(identifier);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    // In a folder others may use, another user could hold the lock (and this user's every
    // launch would hand over to nobody) or listen in the running instance's place.
    nrv::log_warn(kLog, "single instance: {} is not a private folder of this user", runtime);
  }
  auto folders = nrv::private_run_folders(identifier);
  if (folders.empty()) {
    return std::unexpected(fmt::format(
        "neither {} nor {} is a private folder of this user",
        (nrv::temporary_folder() / fmt::format("{}-{}", identifier, ::geteuid())).string(),
        (nrv::xdg_state_home() / identifier).string()));
  }
  return folders;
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

namespace {

// Listens on the socket in `folder`, replacing one left there (the caller holds the lock, so
// its listener is gone).
std::expected<nrv::UniqueFd, std::string> listen_in(const std::filesystem::path& folder,
                                                    const std::string& identifier) {
  const std::filesystem::path path = socket_path(folder, identifier);
  auto place = socket_place(folder, identifier);
  if (!place) {
    return std::unexpected(place.error());
  }
  ::unlink(path.c_str());
  nrv::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
  }
  const mode_t before = ::umask(077);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place->address),
                           sizeof(place->address));
  ::umask(before);
  if (bound != 0 || ::listen(listener.get(), 16) != 0) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), errno_text()));
  }
  return listener;
}

}  // namespace

InstanceLock::InstanceLock(HandOverLimits limits) : limits_(limits) {}

InstanceLock::~InstanceLock() { release(); }

std::expected<bool, std::string> InstanceLock::claim(const std::filesystem::path& folder,
                                                     const std::string& identifier) {
  return claim(std::vector<std::filesystem::path>{folder}, identifier);
}

std::expected<bool, std::string> InstanceLock::claim(
    const std::vector<std::filesystem::path>& folders, const std::string& identifier) {
  if (folders.empty()) {
    return std::unexpected(std::string("no folder to hold the lock in"));
  }
  // Each launch takes the locks in the same order and runs only when it holds them all, so that
  // launches agree even when a folder was unusable for one of them: another user's name in the
  // temporary folder that goes away while an instance runs with its lock under the home.
  std::vector<nrv::UniqueFd> held;
  for (const auto& place : folders) {
    const auto lock_path = place / (identifier + ".lock");
    nrv::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return false;
      }
      return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text()));
    }
    held.push_back(std::move(fd));
  }
  // A lock held without a socket would take every later launch's hand-over to nobody: whatever
  // keeps this process from listening lets the lock go with it.
  auto listening = listen_in(folders.front(), identifier);
  if (!listening) {
    return std::unexpected(listening.error());
  }
  nrv::UniqueFd listener(std::move(*listening));
  const std::filesystem::path path = socket_path(folders.front(), identifier);
  const auto let_go = [&](std::string why) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(why));
  };
  ready_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready_fd_ || !wake_fd_) {
    return let_go(fmt::format("cannot create an event descriptor: {}", errno_text()));
  }
  try {
    reader_ = std::thread(
        [this, listener = std::move(listener)]() mutable { serve(std::move(listener)); });
  } catch (const std::system_error& error) {
    return let_go(fmt::format("cannot start the hand-over reader: {}", error.what()));
  }
  lock_fds_ = std::move(held);
  socket_path_ = path;
  return true;
}

void InstanceLock::serve(nrv::UniqueFd listener) {
  std::vector<Connection> reading;
  // Set while accepting failed for want of resources: looked at again from then on.
  std::optional<Clock::time_point> accept_again;
  while (true) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      waiting = waiting_.size();
    }
    auto now = Clock::now();
    const bool room = reading.size() + waiting < limits_.at_once;
    const bool accepting = room && (!accept_again || *accept_again <= now);
    std::vector<pollfd> watched;
    watched.push_back({wake_fd_.get(), POLLIN, 0});
    watched.push_back({accepting ? listener.get() : -1, POLLIN, 0});  // -1: not watched
    std::optional<Clock::time_point> next;
    for (const auto& connection : reading) {
      watched.push_back({connection.fd.get(), POLLIN, 0});
      next = next ? std::min(*next, connection.give_up) : connection.give_up;
    }
    if (room && accept_again && *accept_again > now) {
      next = next ? std::min(*next, *accept_again) : *accept_again;
    }
    const int timeout = next ? milliseconds_until(*next, now) : -1;
    if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
      nrv::log_error(kLog, "single instance: hand-overs are no longer read: {}", errno_text());
      return;
    }
    if (watched[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }

    now = Clock::now();
    std::vector<Connection> still;
    for (std::size_t i = 0; i < reading.size(); ++i) {
      Connection& connection = reading[i];
      if (watched[i + 2].revents != 0) {
        switch (read_available(connection, limits_.bytes)) {
          case Reading::More:
            break;
          case Reading::Finished:
            if (auto hand_over = decode_hand_over(connection.text)) {
              deliver(std::move(*hand_over));
              ++waiting;
            } else {
              nrv::log_warn(kLog, "single instance: ignored a message that is not a hand-over");
            }
            continue;
          case Reading::TooLarge:
            nrv::log_warn(kLog, "single instance: dropped a hand-over of more than {} bytes",
                          limits_.bytes);
            continue;
          case Reading::Failed:
            continue;
        }
      }
      if (connection.give_up <= now) {
        nrv::log_warn(kLog, "single instance: dropped a hand-over not finished within {}ms",
                      limits_.deadline.count());
        continue;
      }
      still.push_back(std::move(connection));
    }
    reading = std::move(still);

    if (accepting && watched[1].revents != 0) {
      while (reading.size() + waiting < limits_.at_once) {
        nrv::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            nrv::log_warn(kLog, "single instance: cannot accept a hand-over now: {}", errno_text());
            accept_again = now + kHandOverRetry;
          }
          break;
        }
        accept_again.reset();
        // Only a process of this user may hand over.
        const auto uid = peer_uid(fd.get());
        if (!uid || *uid != getuid()) {
          nrv::log_warn(kLog, "single instance: refused a connection of another user");
          continue;
        }
        reading.push_back({std::move(fd), now + limits_.deadline, {}});
      }
    }
  }
}

void InstanceLock::deliver(HandOver hand_over) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(hand_over));
  }
  signal_event(ready_fd_);
}

std::optional<HandOver> InstanceLock::take_hand_over() {
  std::uint64_t count = 0;
  if (!ready_fd_ || ::read(ready_fd_.get(), &count, sizeof count) != sizeof count) {
    return std::nullopt;
  }
  HandOver taken;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      return std::nullopt;
    }
    taken = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Its place may have held a connection back.
  signal_event(wake_fd_);
  return taken;
}

void InstanceLock::release() {
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    signal_event(wake_fd_);
    reader_.join();
  }
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    socket_path_.clear();
  }
  lock_fds_.clear();
}

std::expected<void, std::string> send_hand_over(const std::filesystem::path& folder,
                                                const std::string& identifier,
                                                const HandOver& hand_over,
                                                std::chrono::milliseconds patience) {
  return send_hand_over(std::vector<std::filesystem::path>{folder}, identifier, hand_over,
                        patience);
}

std::expected<void, std::string> send_hand_over(const std::vector<std::filesystem::path>& folders,
                                                const std::string& identifier,
                                                const HandOver& hand_over,
                                                std::chrono::milliseconds patience) {
  std::vector<SocketPlace> places;
  std::string why = "no folder to find it in";
  for (const auto& folder : folders) {
    if (auto place = socket_place(folder, identifier)) {
      places.push_back(std::move(*place));
    } else {
      why = place.error();  // no instance listens there either
    }
  }
  const auto give_up = Clock::now() + patience;
  while (true) {
    // The running instance listens in one of them: the first of those that it could use when it
    // started.
    for (const auto& place : places) {
      const sockaddr_un& address = place.address;
      const nrv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) {
        return std::unexpected(fmt::format("cannot create a socket: {}", errno_text()));
      }
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        why = fmt::format("cannot reach the running instance: {}", errno_text());
        continue;
      }
      // Our arguments go only to a process of our own user.
      const auto uid = peer_uid(fd.get());
      if (!uid || *uid != getuid()) {
        why = "the running instance belongs to another user";
        continue;
      }
      if (!write_all(fd.get(), encode_hand_over(hand_over))) {
        return std::unexpected(std::string("the running instance closed the connection"));
      }
      return {};
    }
    if (Clock::now() >= give_up) {
      return std::unexpected(why);
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

}  // namespace nrv::framework::gtk
