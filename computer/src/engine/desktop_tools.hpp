#pragma once

// The tools of the agent-desktop engine, each a coroutine over the shared helper part, and the
// dispatch that picks one by its name.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_helper.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv::desktop_detail {

using SharedDesktopHelper = std::shared_ptr<DesktopHelper>;

// The tool by its exact name (case included); unknown names answer the unavailable outcome.
boost::asio::awaitable<EngineResult> dispatch_desktop_tool(SharedDesktopHelper helper,
                                                           std::string tool, Json arguments,
                                                           CancellationToken cancel);

// How many controls a window read lists at most, and how long its rendered text may be.
inline constexpr std::size_t kMaxListedElements = 600;
inline constexpr std::size_t kMaxWindowTextChars = 40'000;
// After the controls of a minimized window, which has no picture to take: why, and the tool that
// brings it back.
inline constexpr std::string_view kMinimizedWindowNote =
    "(No picture this time: the window is minimized. The controls above are current; bring the "
    "window back with open_app, then read it again for a picture.)";

// One window's controls (with tokens minted for them) and its picture.
boost::asio::awaitable<EngineResult> get_window_state(SharedDesktopHelper helper, std::string tool,
                                                      Json arguments, CancellationToken cancel);
// A picture of the whole screen and the windows that show.
boost::asio::awaitable<EngineResult> get_desktop_state(SharedDesktopHelper helper, std::string tool,
                                                       Json arguments, CancellationToken cancel);

// The text beyond which the helper's `type` command refuses to type, in bytes of UTF-8.
inline constexpr std::size_t kPrivateInputLimit = 9'500;
inline constexpr std::string_view kInputLimitText =
    "Text exceeds the desktop engine's private input limit.";
inline constexpr std::string_view kFocusChangedText =
    "What this step would act on changed since it was approved, so nothing was done. Look again "
    "before trying it.";
// Typing is given the helper's limit and this much more for each character: the helper's own
// typing budget grows at the same pace (20 s and 6 ms a character: 9,500 characters get 77 s,
// the call 82 s).
inline constexpr std::chrono::milliseconds kTypingTimePerCharacter{6};
// The paste combination of the platform.
std::string_view paste_keys(Platform platform);
// Types into a control named by its token, or into the control with the focus; checks first,
// when the step carries the focus it was approved for, that the focus has not moved.
boost::asio::awaitable<EngineResult> type_text(SharedDesktopHelper helper, std::string tool,
                                               Json arguments, CancellationToken cancel);

// The lines joined by line breaks.
std::string join_lines(const std::vector<std::string>& lines);

// Whether a "permissions" reply grants accessibility: "ok" truthy and data.accessibility.state
// exactly "granted".
bool permissions_say_granted(const Envelope& reply);

}  // namespace nrv::desktop_detail
