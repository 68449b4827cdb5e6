#pragma once

// The displays and the pictures of the agent-desktop engine: the primary display, and a
// screenshot the helper writes into a private temporary folder, fitted for the agent, with the
// frame that maps its coordinates back to the screen.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/desktop_helper.hpp"
#include "engine/window_list.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_reply.hpp"

namespace nrv::desktop_detail {

// The largest side of a picture handed to the agent.
inline constexpr std::uint32_t kMaxShotSide = 1280;
// The file the helper writes in the temporary folder.
inline constexpr std::string_view kShotFileName = "shot.png";

struct DisplayAnswer {
  Envelope reply;  // for the caller to judge
  bool found = false;
  std::optional<ScreenRect> bounds;  // the primary display's, when they read as a rectangle
};

// The first display whose "is_primary" is truthy.
DisplayAnswer primary_display(Envelope reply);
boost::asio::awaitable<DisplayAnswer> list_displays(SharedHelperRunner runner,
                                                    CancellationToken cancel);

// The side a request asks for: finite and at least 1, without its fraction, at most 1280;
// anything else 1280.
std::uint32_t requested_shot_side(double requested);

// The frame of a fitted picture: origin at the area's corner and the area's width per picture
// pixel; without an area, the shot's own width (before fitting) from the origin. Nothing when
// the sizes it needs are unknown or 0.
std::optional<PictureFrame> shot_frame(const std::optional<ScreenRect>& area,
                                       const EnginePicture& picture,
                                       std::optional<std::uint32_t> shot_width);

// Runs "screenshot" with the extra arguments and the file's path, fits the picture to the
// requested side, and records the frame under `frame_key`: origin at the area's corner, scale
// the area's width per picture pixel. Without an area the frame covers the shot's own size from
// the origin; when even that is unknown the key's old frame is removed. Nothing when the folder,
// the helper or the picture fails; the folder is gone before it answers.
boost::asio::awaitable<std::optional<EnginePicture>> take_desktop_screenshot(
    std::vector<std::string> extra_arguments, std::string frame_key, double requested_side,
    std::optional<ScreenRect> area, std::shared_ptr<DesktopHelper> helper,
    CancellationToken cancel);

}  // namespace nrv::desktop_detail
