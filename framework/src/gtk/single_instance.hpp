#pragma once

// The one-instance rule on Linux: whoever holds an exclusive flock on the lock file is the
// running instance and listens on a Unix socket beside it; a later process of the same user
// finds the lock taken, hands its arguments and working folder over the socket and ends.
// No GTK here: the listening socket is handed to the caller's event loop.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nrv::framework::gtk {

// How long a second process keeps trying to reach a first one that holds the lock but may not
// listen yet (it is starting), and the pause between tries.
inline constexpr std::chrono::milliseconds kHandOverPatience{3000};
inline constexpr std::chrono::milliseconds kHandOverRetry{25};
// The largest hand-over message read; more is refused.
inline constexpr std::size_t kHandOverLimit = 1 << 20;

// $XDG_RUNTIME_DIR when set and absolute, else /tmp/<identifier>-<uid>, created with mode 0700
// and refused when another user owns it or others may enter it.
std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier);

struct HandOver {
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};

std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(const std::string& text);

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True: this process now holds the lock and listens (listen_fd). False: another one holds it.
  std::expected<bool, std::string> claim(const std::filesystem::path& folder,
                                         const std::string& identifier);
  int listen_fd() const noexcept { return listen_fd_; }
  // Accepts one waiting connection and reads its hand-over; nothing when the peer is another
  // user, sent nothing readable, or sent too much.
  std::optional<HandOver> accept_one() const;
  // Lets go of the socket and the lock (before a relaunch).
  void release();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// Sends the hand-over to the running instance; an error when it cannot be reached in time.
std::expected<void, std::string> send_hand_over(
    const std::filesystem::path& folder, const std::string& identifier, const HandOver& hand_over,
    std::chrono::milliseconds patience = kHandOverPatience);

}  // namespace nrv::framework::gtk
