#pragma once

// Whether an app's main loop still runs, asked through the X server (the EWMH ping,
// _NET_WM_PING) and never over the accessibility bus: an app whose accessibility bridge is stuck
// inside a call of its own is not made worse by the question, and one that is busy running a
// dialog's nested loop still answers it.

#include <chrono>
#include <cstdint>
#include <vector>

#include "x_desktop.hpp"

namespace nrv::desktop {

// How long an app gets to answer before it is taken as not answering. A busy app answers within
// a frame or two; a generous wait keeps a loaded machine's app from being called stuck.
inline constexpr std::chrono::milliseconds kAnswerWait{3'000};
// kAnswerWait, or less when NRV_AGENT_DESKTOP_ANSWER_WAIT_MS says so (tests).
std::chrono::milliseconds answer_wait();

// How long a window that takes no ping is watched for closing after a click of its button: its
// app handles a click within a frame or two.
inline constexpr std::chrono::milliseconds kUnpingedCloseWatch{500};
// kUnpingedCloseWatch, or less when NRV_AGENT_DESKTOP_CLOSE_WATCH_MS says so (tests).
std::chrono::milliseconds unpinged_close_watch();

enum class AppAnswer {
  Answered,    // its event loop answered the ping
  Silent,      // it did not answer within the wait
  Unasked,     // its window does not take the ping, so nothing is known
  WindowGone,  // the window closed (or hid) while the helper waited
};

// Pings the top-level `window` and waits up to `wait` for the answer or for the window to close.
AppAnswer ping_app(XDesktop& desktop, std::uint64_t window, std::chrono::milliseconds wait);

// Waits until the app of `window` (process `pid`) shows a window that is not among `before`, or
// answers the ping, or its window closes; whichever comes first, up to `wait`. Silent when none
// did.
AppAnswer settle_app(XDesktop& desktop, std::uint64_t window, std::int64_t pid,
                     const std::vector<std::uint64_t>& before, std::chrono::milliseconds wait);

// Waits until the window manager has handled every request made before this call (a dialog's
// request to be shown among them), asked by a request of its own that it answers (EWMH's
// _NET_REQUEST_FRAME_EXTENTS); up to `wait`. False without a window manager or an answer.
bool window_manager_caught_up(XDesktop& desktop, std::chrono::milliseconds wait);

// Waits up to `wait` for the top-level `window` to close (or hide); whether it did.
bool window_goes(XDesktop& desktop, std::uint64_t window, std::chrono::milliseconds wait);

// The top-level windows of process `pid`, as the window list shows them now.
std::vector<std::uint64_t> windows_of(XDesktop& desktop, std::int64_t pid);

}  // namespace nrv::desktop
