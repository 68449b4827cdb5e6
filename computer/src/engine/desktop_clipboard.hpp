#pragma once

// The clipboard of the agent-desktop engine: the two clipboard tools, saving the person's
// clipboard before typing pastes over it, and putting it back afterwards.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/desktop_tools.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_runner.hpp"

namespace nrv::desktop_detail {

inline constexpr std::string_view kClipboardUnreadable =
    "Couldn't read the clipboard before typing, so I didn't overwrite it. Name the field with its "
    "element_token.";
inline constexpr std::string_view kClipboardNotText =
    "Your clipboard holds something other than text, so typing there would overwrite it. Name "
    "the field with its element_token.";

// clipboard_read and clipboard_write.
boost::asio::awaitable<EngineResult> clipboard_read(SharedDesktopHelper helper, std::string tool,
                                                    Json arguments, CancellationToken cancel);
boost::asio::awaitable<EngineResult> clipboard_write(SharedDesktopHelper helper, std::string tool,
                                                     Json arguments, CancellationToken cancel);

// What the clipboard held before typing: its text, or nothing when it was empty. A clipboard
// that cannot be read, or holds something that is not text (or may), gives the refusal outcome;
// the clipboard is then left as it is.
boost::asio::awaitable<std::expected<std::optional<std::string>, EngineOutcome>> save_clipboard(
    SharedDesktopHelper helper, CancellationToken cancel);

// What the restore needs: it puts `saved_text` back (or empties the clipboard when nothing was
// saved) only while the clipboard still holds exactly `typed_text`, so that whatever the person
// copied since stays.
struct ClipboardRestore {
  std::string typed_text;
  std::optional<std::string> saved_text;
  SharedHelperRunner runner;
  std::chrono::milliseconds limit{3'000};  // each helper command; never cancelled
};

// The restore's body.
boost::asio::awaitable<void> restore_clipboard(ClipboardRestore record);

// Holds a restore from the moment the clipboard is first overwritten. `run` starts it as a task
// of its own and waits for it to end; a holder dropped before `run` (the call abandoned while it
// waited) starts it all the same, so the person's clipboard comes back on every path.
class PendingClipboardRestore {
 public:
  PendingClipboardRestore(boost::asio::any_io_executor executor, ClipboardRestore record);
  PendingClipboardRestore(const PendingClipboardRestore&) = delete;
  PendingClipboardRestore& operator=(const PendingClipboardRestore&) = delete;
  ~PendingClipboardRestore();

  boost::asio::awaitable<void> run();

 private:
  CancellationToken spawn();

  boost::asio::any_io_executor executor_;
  std::optional<ClipboardRestore> record_;
};

}  // namespace nrv::desktop_detail
