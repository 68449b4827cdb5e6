#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nrv/computer/process.hpp"

namespace nrv::detail {

// What the owner of a keeper holds of it besides its pidfd (keeper.hpp).
struct KeeperWatch {
  using Clock = std::chrono::steady_clock;
  UniqueFd report;         // the keeper's report pipe, read once the keeper has ended
  pid_t program = 0;       // the program's id as the keeper reported it; 0 when unknown
  UniqueFd program_pidfd;  // the program's pidfd, when it could be opened
  std::chrono::milliseconds wake_interval{kKeeperWakeInterval};
  bool end_asked = false;
  Clock::time_point end_asked_at;
  Clock::time_point next_wake;
  bool settled = false;  // its end was seen and its report read
  bool lost = false;     // it ended without its report
};

// One started child as its handle and the reaper share it. The leader is reaped only when no kill
// of its group is pending, so a kill never reaches a group that reused the id.
struct TrackedChild {
  using Clock = std::chrono::steady_clock;

  TrackedChild(pid_t child_pid, int child_pidfd, bool child_is_keeper)
      : pid(child_pid), pidfd(child_pidfd), keeper(child_is_keeper) {}
  ~TrackedChild();

  const pid_t pid;
  const int pidfd;
  const bool keeper;  // the child is a keeper (keeper.hpp) running the program

  std::mutex mutex;
  std::optional<ExitStatus> ended;  // seen ended (still unreaped unless `reaped`)
  bool reaped = false;
  bool owner_gone = false;
  std::vector<Clock::time_point> pending_kills;  // sorted, earliest first
  KeeperWatch keeper_watch;                      // when `keeper`

  // All below with `mutex` held.
  std::expected<std::optional<ExitStatus>, std::string> peek_locked();
  void kill_locked();
  // Reaps the ended leader and closes the pidfd; false while it has not ended.
  bool try_reap_locked();
  // For a keeper asked to end that has not ended yet: wakes it when its interval has passed (and
  // from the second wake on ends the tree itself); true while it needs waking, with `next` moved
  // to the next wake.
  bool wake_keeper_locked(Clock::time_point now, Clock::time_point& next);

 private:
  // Once a keeper is seen ended: reads its report and, when it ended without one, ends what is
  // left of the tree.
  void settle_keeper_locked();
  void end_kept_tree_locked();
};

// The process-wide background thread that sends the later kills and reaps children whose
// handles are gone. It runs without the asynchronous runtime, so it also serves children dropped
// while the runtime shuts down.
class Reaper {
 public:
  static Reaper& instance();
  // Wakes the thread for a new pending kill or a child handed over.
  void watch(std::shared_ptr<TrackedChild> child);

 private:
  Reaper();
  void run();

  std::mutex mutex_;
  std::vector<std::shared_ptr<TrackedChild>> children_;
  int wake_fd_ = -1;
};

// The started child of a die_with_parent spawn (spawn_dying_with_parent.cpp), before
// spawn_process makes it a Child.
struct ForkedChild {
  int pid = 0;
  int pidfd = -1;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};
std::expected<ForkedChild, SpawnError> spawn_dying_with_parent(const SpawnOptions& options);

// The environment a child gets: this process's, less the removed prefixes, with the set pairs.
std::vector<std::string> child_environment(const SpawnOptions& options);
// The texts as a null-ended pointer array for exec; it points into `texts`.
std::vector<char*> pointers_to(std::vector<std::string>& texts);

}  // namespace nrv::detail
