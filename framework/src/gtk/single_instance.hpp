#pragma once

// The one-instance rule on Linux: whoever holds an exclusive flock on the lock file is the
// running instance and listens on a Unix socket beside it; a later process of the same user
// finds the lock taken, hands its arguments and working folder over the socket and ends.
// No GTK here: hand-overs are read on a thread of the lock's own, so that no sender can hold the
// caller's event loop, which watches a descriptor that is readable while a complete one waits.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nrv/base/unique_fd.hpp"

namespace nrv::framework::gtk {

// How long a second process keeps trying to reach a first one that holds the lock but may not
// listen yet (it is starting), and the pause between tries.
inline constexpr std::chrono::milliseconds kHandOverPatience{3000};
inline constexpr std::chrono::milliseconds kHandOverRetry{25};
// The largest hand-over message read; more is refused.
inline constexpr std::size_t kHandOverLimit = 1 << 20;
// A second process writes its hand-over at once and closes: a connection not finished this long
// after it was accepted is dropped.
inline constexpr std::chrono::milliseconds kHandOverDeadline{2000};
// Connections being read plus complete hand-overs not yet taken: each may hold up to
// kHandOverLimit bytes. Further connections wait in the socket's queue until one is done.
inline constexpr std::size_t kHandOversAtOnce = 8;

struct HandOverLimits {
  std::size_t bytes = kHandOverLimit;
  std::chrono::milliseconds deadline = kHandOverDeadline;
  std::size_t at_once = kHandOversAtOnce;
};

// Whether `folder` is a folder (not a link) of this user's own that nobody else may enter.
bool is_private_folder(const std::filesystem::path& folder);

// Where the lock and the socket go, in the order every launch tries them: $XDG_RUNTIME_DIR when
// set, absolute and a private folder of this user's; else those of
// <temporary folder>/<identifier>-<uid> and $XDG_STATE_HOME/<identifier> that are private folders
// of this user's (made with mode 0700 when missing). An error when none is.
std::expected<std::vector<std::filesystem::path>, std::string> instance_folders(
    const std::string& identifier);

struct HandOver {
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
};

std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(const std::string& text);

class InstanceLock {
 public:
  explicit InstanceLock(HandOverLimits limits = {});
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True: this process now holds the lock, listens, and reads hand-overs on its own thread.
  // False: another one holds it.
  std::expected<bool, std::string> claim(const std::filesystem::path& folder,
                                         const std::string& identifier);
  // The same over several folders: this process runs only when it holds the lock in every one of
  // them (taken in their order), and listens in the first.
  std::expected<bool, std::string> claim(const std::vector<std::filesystem::path>& folders,
                                         const std::string& identifier);
  // For the caller's event loop: readable while a complete hand-over waits; -1 until a claim
  // succeeds. It stays open after release() (never readable again), so a watch on it may stay.
  int ready_fd() const noexcept { return ready_fd_.get(); }
  // A complete hand-over from a process of this user, or nothing when none waits; never blocks.
  // A connection of another user, or one that sends too much, sends what is not a hand-over or
  // does not finish in time, gives none.
  std::optional<HandOver> take_hand_over();
  // Lets go of the socket and the lock (before a relaunch).
  void release();

 private:
  // The reading thread: accepts and reads connections until release().
  void serve(nrv::UniqueFd listener);
  void deliver(HandOver hand_over);

  const HandOverLimits limits_;
  std::vector<nrv::UniqueFd> lock_fds_;
  std::filesystem::path socket_path_;  // set while this process listens
  // One count per complete hand-over waiting (an eventfd in semaphore mode).
  nrv::UniqueFd ready_fd_;
  // Wakes the reading thread: to stop, or because taking a hand-over made room.
  nrv::UniqueFd wake_fd_;
  std::mutex mutex_;
  std::deque<HandOver> waiting_;
  bool stopping_ = false;
  std::thread reader_;
};

// Sends the hand-over to the running instance; an error when it cannot be reached in time.
std::expected<void, std::string> send_hand_over(
    const std::filesystem::path& folder, const std::string& identifier, const HandOver& hand_over,
    std::chrono::milliseconds patience = kHandOverPatience);
// The same, to whichever of the folders' sockets the running instance answers on.
std::expected<void, std::string> send_hand_over(
    const std::vector<std::filesystem::path>& folders, const std::string& identifier,
    const HandOver& hand_over, std::chrono::milliseconds patience = kHandOverPatience);

}  // namespace nrv::framework::gtk
