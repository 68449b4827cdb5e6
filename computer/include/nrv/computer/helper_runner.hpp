#pragma once

// Runs the agent-desktop helper once per action: the action as its arguments, optional bytes on
// its standard input, one JSON reply on its standard output. The runner never fails: every way
// a run can go wrong comes back as a NO_ANSWER reply with a sentence for the agent.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/helper_reply.hpp"

namespace nrv {

// How long a helper may take when the caller sets no limit.
inline constexpr std::chrono::milliseconds kHelperTimeout{25'000};
// Cut of the system's and the helper's error texts in NO_ANSWER replies, in characters.
inline constexpr std::size_t kHelperRunErrorChars = 300;

inline constexpr std::string_view kHelperAborted = "The operation was aborted.";
inline constexpr std::string_view kHelperTimedOut = "Computer control didn't answer in time.";
inline constexpr std::string_view kHelperNoAnswer = "No answer from computer control.";
inline constexpr std::string_view kHelperOverLimit =
    "Computer control's answer was too large to read.";
// The most of a helper's output the runner reads: the helper bounds its own replies well under
// this, and a helper that writes without end is cut off rather than held in memory.
inline constexpr std::size_t kHelperOutputLimit = 64U << 20;

struct HelperRunOptions {
  // Bytes for the helper's standard input; absent: the helper reads end of input at once.
  std::optional<std::string> input;
  // Absent: the runner's default (kHelperTimeout).
  std::optional<std::chrono::milliseconds> timeout;
  // Cancelling it abandons the run; absent: the run cannot be cancelled.
  std::optional<CancellationToken> cancel;
  // The most bytes of each output stream read; past it the run answers kHelperOverLimit.
  std::size_t output_limit = kHelperOutputLimit;
};

class HelperRunner {
 public:
  virtual ~HelperRunner() = default;
  virtual boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                                      HelperRunOptions options) = 0;
};

using SharedHelperRunner = std::shared_ptr<HelperRunner>;

// Starts `program` with the arguments (standard output and error piped, environment and working
// folder inherited), waits for its exit under the time limit and the cancel token, and reads its
// reply. A run that is cancelled or times out is killed with its process group; after a normal
// exit the group is left alone, since apps the helper launched must live on. The exit code is
// never looked at.
boost::asio::awaitable<Envelope> run_desktop_helper(
    std::filesystem::path program, std::vector<std::string> arguments, HelperRunOptions options,
    std::chrono::milliseconds default_timeout = kHelperTimeout);

// The runner the agent-desktop engine uses: run_desktop_helper with one program.
class DesktopHelperRunner final : public HelperRunner {
 public:
  explicit DesktopHelperRunner(std::filesystem::path program,
                               std::chrono::milliseconds default_timeout = kHelperTimeout)
      : program_(std::move(program)), default_timeout_(default_timeout) {}

  const std::filesystem::path& program() const { return program_; }

  boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                              HelperRunOptions options) override;

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds default_timeout_;
};

}  // namespace nrv
