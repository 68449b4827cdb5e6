#pragma once

// The steps that reach past the desktop engine or need the person's say first: reading the
// clipboard (asked each time unless always allowed), writing it, opening a web link in the
// system's default browser, and opening an app.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/branch_step.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

struct StepFlags;

inline constexpr std::string_view kClipboardDenied =
    "The person didn't allow reading the clipboard on this computer.";
inline constexpr std::string_view kClipboardUnanswered =
    "Nobody answered the question on the person's computer about reading the clipboard, so it "
    "wasn't read.";
inline constexpr std::string_view kOpenedInBrowser = "Opened in the default browser.";

// The engine's name for opening an app.
inline constexpr std::string_view kLaunchAppTool = "launch_app";

// The engine steps of the three desktop-path tools of this family: "clipboard_read" and
// "clipboard_write" with a copy of the step's arguments, and "launch_app" with "name" and
// "bundle_id", each only when present.
EngineStep clipboard_read_step(const ClipboardReadArgs& args);
EngineStep clipboard_write_step(const ClipboardWriteArgs& args);
EngineStep open_app_step(const OpenAppArgs& args);

// Puts the clipboard question to the person and waits for the answer or for `deadline`,
// whichever comes first; nothing when the deadline came first. A Denied that comes once the
// deadline has fired is taken as no answer: the host ends an open question with Denied when its
// token fires. The question is dropped either way; a later answer is ignored.
boost::asio::awaitable<std::optional<ClipboardAnswer>> ask_clipboard_read(
    std::shared_ptr<ComputerHost> host, CancellationToken deadline);

// clipboard_read: the person's answer first; only when allowed does the read go down the
// desktop path. A stop during the question gives "Stopped by the person." whatever the answer.
boost::asio::awaitable<ToolOutcome> run_clipboard_read(std::shared_ptr<ComputerHost> host,
                                                       ClipboardReadArgs args,
                                                       CancellationToken deadline,
                                                       CancellationToken stop,
                                                       DesktopPath desktop_path);

// clipboard_write and open_app: the desktop path with their engine step (it confirms them first,
// since both act).
boost::asio::awaitable<ToolOutcome> run_clipboard_write(ClipboardWriteArgs args,
                                                        DesktopPath desktop_path);
boost::asio::awaitable<ToolOutcome> run_open_app(OpenAppArgs args, DesktopPath desktop_path);

// open_url: confirmed first (nothing opens when the server says no), then the input-started
// flag is set and the link, in its normalised form, goes to the host's default handler. Answers
// "Opened in the default browser." or fails with the host's own text.
boost::asio::awaitable<ToolOutcome> run_open_url(std::shared_ptr<ComputerHost> host,
                                                 OpenUrlArgs args, ConfirmActing confirm,
                                                 StepFlags& flags);

}  // namespace nrv
