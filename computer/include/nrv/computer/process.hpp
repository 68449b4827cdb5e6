#pragma once

// Child processes: started with an argument list (never through a shell string) into a process
// group of their own, tracked by a pidfd, and killed with their whole group (or, under a keeper,
// everything they started) when their owner lets go of them unfinished. The waiting and the pipe
// reading for coroutines are in process_asio.hpp.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nrv/base/unique_fd.hpp"

namespace nrv {

// Delay between the first and the second kill of a child. The group leader stays unreaped until
// the second kill, so the group id cannot pass to an unrelated group in between.
inline constexpr std::chrono::milliseconds kSecondKillDelay{3000};

// How often the owner of a keeper that was asked to end wakes it (SIGCONT) until it has ended:
// a command can stop its keeper (the same user's process) again and again. From the first wake
// on, the owner also ends the tree itself.
inline constexpr std::chrono::milliseconds kKeeperWakeInterval{25};

// How a child ended: an exit code when it exited by itself, else the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

// Where a standard stream of the child goes.
enum class Stdio { Null, Pipe };

struct SpawnOptions {
  // A path, or a bare name looked up on this process's PATH.
  std::string program;
  // The arguments after the program name, each passed as it is.
  std::vector<std::string> args;
  // The child's working folder; this process's when absent.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The environment is inherited, less every variable whose name begins with one of these
  // (case-sensitive), then with these pairs set in order.
  std::vector<std::string> env_remove_prefixes;
  std::vector<std::pair<std::string, std::string>> env_set;
  // Second kill after a kill on drop.
  std::chrono::milliseconds second_kill_delay = kSecondKillDelay;
  // Runs the program under a keeper: a process of ours that is its parent, adopts every
  // descendant whose own parent ends (whatever process group or session it made) and, on a kill,
  // ends every process below it. The child's process id and status are the keeper's; it ends as
  // the program ends (same exit code or signal), leaving alone what the program left running.
  // Without a keeper a kill reaches the program's process group only. The program's processes
  // can stop or kill the keeper (the same user's process): a kill then still ends the tree from
  // this side, and a keeper they killed is told apart (Child::keeper_lost).
  bool keeper = false;
  std::chrono::milliseconds keeper_wake_interval = kKeeperWakeInterval;
  // The child is sent SIGKILL when this process ends, however it ends (PR_SET_PDEATHSIG).
  // posix_spawn cannot ask for that, so such a child is forked and executed from one thread that
  // lives as long as the process (the signal follows the spawning thread's end, not the
  // process's). The program is looked up on PATH before the fork.
  bool die_with_parent = false;
};

struct SpawnError {
  int code = 0;         // errno
  std::string message;  // the system's text for it
  // The keeper program failed (none set, or it could not start), not the program: the message
  // names the keeper, and the program is not "not found".
  bool keeper = false;
  bool not_found() const;
};

// The keeper program (keeper.hpp in the process layer) that every start under a keeper runs:
// set once at the start of a process that uses keepers, from its resources folder (tests: the
// one just built). While none is set a start under a keeper fails; nothing falls back to
// another way.
void set_keeper_program(std::filesystem::path program);
std::filesystem::path keeper_program();

namespace detail {
struct TrackedChild;
}

// A started child: the leader of its own process group. Dropping it while the child has not been
// seen to end kills it (then again after the second-kill delay; see kill_tree); the leader is
// reaped in the background once no kill is pending. After a normal end the group is left alone,
// so background processes the child started keep running.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const;
  // Readable once the child has ended. Stays open while the child is tracked.
  int pidfd() const;

  // The parent's ends of the piped streams; each can be taken once (empty afterwards, or when
  // the stream was not piped).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // How the child ended, without waiting and without reaping it; nothing while it runs; the
  // system's text when the query fails.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();

  // Ends the child now. A running keeper is asked to end every process below it and then
  // itself; otherwise SIGKILL goes to the whole group (under a keeper that has ended, to what
  // stayed in its group).
  void kill_tree();
  // The same once `delay` has passed, whatever happens to this handle; the leader is kept
  // unreaped until then.
  void kill_tree_later(std::chrono::milliseconds delay);

  // Under a keeper: a pidfd of the program it runs, readable once the program has ended; -1
  // without a keeper or when the program could not be reached at its start. The keeper's own end
  // follows at once, unless the command holds the keeper stopped (the same user's process).
  int program_pidfd() const;
  // The program under the keeper has ended (by itself, or killed), whether or not its keeper
  // has followed.
  bool program_ended() const;
  // For a program that has ended while its keeper has not: a keeper held stopped can neither reap
  // the program nor end as it did. Found stopped, the tree is ended as kill_tree ends it (what the
  // program left running included: it holds the keeper), and the keeper, freed, still ends as the
  // program ended. Called once every keeper_wake_interval until the keeper has ended.
  void free_held_keeper();
  std::chrono::milliseconds keeper_wake_interval() const;

  // The child is a keeper that was seen to end without saying that it ended in order: the
  // program's processes ended it (they are the same user's). Its status then says nothing of how
  // the program ended; everything the program started has been ended all the same.
  bool keeper_lost();

 private:
  friend std::expected<Child, SpawnError> spawn_process(const SpawnOptions& options);
  Child() = default;

  std::shared_ptr<detail::TrackedChild> tracked_;
  std::chrono::milliseconds second_kill_delay_{kSecondKillDelay};
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts a child with posix_spawn into a new process group, signals at their defaults, no file
// descriptors but its three standard streams; under a keeper, the keeper program is started that
// way and starts the program the same way.
std::expected<Child, SpawnError> spawn_process(const SpawnOptions& options);

}  // namespace nrv
