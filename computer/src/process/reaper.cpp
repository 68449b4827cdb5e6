#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "keeper.hpp"
#include "tracked_child.hpp"

namespace nrv::detail {
namespace {

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

TrackedChild::~TrackedChild() {
  if (pidfd >= 0 && !reaped) {
    close(pidfd);
  }
}

std::expected<std::optional<ExitStatus>, std::string> TrackedChild::peek_locked() {
  if (ended) {
    return ended;
  }
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  if (info.si_pid == 0) {
    return std::nullopt;
  }
  ended = status_of(info);
  settle_keeper_locked();
  return ended;
}

void TrackedChild::settle_keeper_locked() {
  if (!keeper || keeper_watch.settled) {
    return;
  }
  keeper_watch.settled = true;
  // The keeper's end closed its end of the pipe: what it wrote is all there.
  char end = 0;
  ssize_t got = 0;
  do {
    got = read(keeper_watch.report.get(), &end, 1);
  } while (got < 0 && errno == EINTR);
  keeper_watch.report.reset();
  if (got == 1 && end == kKeeperEndReport) {
    return;
  }
  keeper_watch.lost = true;
  end_kept_tree_locked();
}

void TrackedChild::end_kept_tree_locked() {
  end_what_the_keeper_kept(pid, keeper_watch.program, keeper_watch.program_pidfd.get());
}

bool TrackedChild::wake_keeper_locked(Clock::time_point now, Clock::time_point& next) {
  if (!keeper || !keeper_watch.end_asked || reaped) {
    return false;
  }
  auto seen = peek_locked();
  if (!seen || *seen) {
    return false;
  }
  if (now >= keeper_watch.next_wake) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
    // Not ended one interval after it was asked: something holds it (a command stopping it
    // again and again, a very busy computer); the tree is ended from here as well.
    if (now - keeper_watch.end_asked_at >= keeper_watch.wake_interval) {
      end_kept_tree_locked();
    }
    keeper_watch.next_wake = now + keeper_watch.wake_interval;
  }
  next = std::min(next, keeper_watch.next_wake);
  return true;
}

void TrackedChild::kill_locked() {
  if (reaped) {
    return;
  }
  if (keeper) {
    auto seen = peek_locked();
    if (seen && !*seen) {
      // A running keeper is asked, never killed: it ends everything below it, then itself.
      // Killed, it would hand them to init. A command that stopped its own group (`kill -STOP
      // 0`) stopped the keeper too: SIGCONT wakes it to answer.
      syscall(SYS_pidfd_send_signal, pidfd, kKeeperEndSignal, nullptr, 0);
      syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
      // The command may stop it again: it is woken until it has ended (the reaper's rounds).
      if (!keeper_watch.end_asked) {
        keeper_watch.end_asked = true;
        keeper_watch.end_asked_at = Clock::now();
        keeper_watch.next_wake = keeper_watch.end_asked_at + keeper_watch.wake_interval;
      }
      return;
    }
    if (keeper_watch.lost) {
      // Whatever of the tree came back since the keeper was lost.
      end_kept_tree_locked();
    }
    // An ended keeper left alone what the program left running; what of it stayed in the group
    // is still reached below (the unreaped keeper holds the group's id).
  }
  // The group first, then the leader through its pidfd in case it left its group.
  kill(-pid, SIGKILL);
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

bool TrackedChild::try_reap_locked() {
  if (reaped) {
    return true;
  }
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    // ECHILD: someone else reaped it; nothing is left to wait for.
    if (errno != ECHILD) {
      return false;
    }
  } else if (info.si_pid == 0) {
    return false;
  } else if (!ended) {
    ended = status_of(info);
  }
  // Before the id is let go: the keeper's session and group ids are the ones the tree is found by.
  settle_keeper_locked();
  reaped = true;
  close(pidfd);
  return true;
}

Reaper& Reaper::instance() {
  // Never destroyed: children may be handed over while the process exits.
  static Reaper* reaper = new Reaper();
  return *reaper;
}

Reaper::Reaper() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  std::thread([this] { run(); }).detach();
}

void Reaper::watch(std::shared_ptr<TrackedChild> child) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(children_.begin(), children_.end(), child) == children_.end()) {
      children_.push_back(std::move(child));
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
}

void Reaper::run() {
  using Clock = TrackedChild::Clock;
  std::vector<std::shared_ptr<TrackedChild>> children;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      children = children_;
    }
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    std::vector<std::shared_ptr<TrackedChild>> done;
    for (const auto& child : children) {
      std::lock_guard lock(child->mutex);
      while (!child->pending_kills.empty() && child->pending_kills.front() <= now) {
        child->kill_locked();
        child->pending_kills.erase(child->pending_kills.begin());
      }
      const bool waking = child->wake_keeper_locked(now, next);
      if (!child->pending_kills.empty()) {
        next = std::min(next, child->pending_kills.front());
      } else if (waking) {
        // Kept until the keeper has ended.
      } else if (!child->owner_gone || child->try_reap_locked()) {
        // Reaped, or its handle still holds it and will reap it itself.
        done.push_back(child);
      } else {
        fds.push_back(pollfd{child->pidfd, POLLIN, 0});
      }
    }
    if (!done.empty()) {
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [&](const auto& child) {
        return std::find(done.begin(), done.end(), child) != done.end();
      });
    }
    children.clear();
    done.clear();

    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    poll(fds.data(), fds.size(), timeout_ms);
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
  }
}

}  // namespace nrv::detail
