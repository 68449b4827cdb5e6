#pragma once

// Which frame of a page an element of a read lies in. The helper's read nests a frame's content
// under the frame's own line ("Iframe [ref=e3]") but tells nothing of the frame's address, and
// the address its element was given ("src") is not where the frame may be now. The browser
// itself knows: this process's own session on the page lists the frames in the order the read
// shows them, and names each frame's origin.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"

namespace nrv {

class BrowserSystem;

// A frame's place among the frames of the document that holds it, as a read shows them, and the
// ref of its element there.
struct FramePlace {
  std::size_t index = 0;
  std::size_t count = 0;  // how many frames that document shows
  std::string ref;
  bool operator==(const FramePlace&) const = default;
};

// The frames the element of `ref` lies in, the outermost first, each by its place in the
// document around it; empty for an element of the page itself; nothing when no line of the read
// gives out that ref.
std::optional<std::vector<FramePlace>> frame_path(std::string_view snapshot, std::string_view ref);

// The refs of a read whose elements lie inside a frame of `hidden_frames` (refs of frame
// elements), at any depth, in the read's order: what a person cannot see of a frame they cannot
// see.
std::vector<std::string> refs_inside_frames(std::string_view snapshot,
                                            const std::vector<std::string>& hidden_frames);

// The refs of the frames that lie inside another frame and show nothing below their own line
// in a read, in the read's order: the helper reads one level of frames inside the page and no
// deeper.
std::vector<std::string> unread_nested_frames(std::string_view snapshot);

// The refs of the frames of a read that show nothing below their own line, at any depth, in the
// read's order: a read of a frame on its own shows the frames inside it so.
std::vector<std::string> frames_showing_nothing(std::string_view snapshot);

// The places of the frames from the read's own document down to the frame `frame_ref` itself,
// the outermost first; nothing when no frame line of the read gives out that ref.
std::optional<std::vector<FramePlace>> frame_places_to(std::string_view snapshot,
                                                       std::string_view frame_ref);

// The helper's commands that enter `frames` (refs, the outermost first) from the page itself,
// each frame read on its own once entered, for the helper knows only the refs of its last read.
Json frame_entry_commands(const std::vector<std::string>& frames);

// The read with `inner` (a read of the frame `frame_ref` on its own) put below that frame's
// line, indented as its content; the read as it was when no line gives out that ref.
std::string with_frame_read(std::string_view snapshot, std::string_view frame_ref,
                            std::string_view inner);

// How deep a read goes into frames inside frames (the page's own frames are one deep), and how
// many such frames it reads in all: each costs a run of the helper.
inline constexpr std::size_t kMostFrameLevels = 10;
inline constexpr std::size_t kMostNestedFramesRead = 16;

// The lines put below a frame that a read leaves unread, by why: nested deeper than a read goes,
// past the number of frames a read takes, or not given by the browser.
inline constexpr std::string_view kFramesNotReadNote =
    "- note: what this frame holds, if anything, was not read: the browser doesn't read frames "
    "nested this deep";
inline constexpr std::string_view kTooManyFramesNote =
    "- note: what this frame holds, if anything, was not read: a read takes at most 16 frames "
    "inside frames";
inline constexpr std::string_view kFrameNotGivenNote =
    "- note: what this frame holds, if anything, was not read: the browser did not give it";

// Added to the answer that no element has a name when the read left frames unread.
inline constexpr std::string_view kDeepFramesNotSearched =
    "Frames the read could not reach were not searched: a field there can't be named or filled "
    "by the assistant; the person can fill it.";

// The read with kFramesNotReadNote below each frame it leaves unread (unread_nested_frames).
std::string with_unread_frames_noted(std::string_view snapshot);

// The DOM nodes (backendDOMNodeId) of the frames an accessibility tree shows, in the order of
// the tree from its root, as a read lists them; ignored nodes show nothing.
// `nodes`: Accessibility.getFullAXTree's "nodes".
std::vector<std::int64_t> frame_owner_nodes(const Json& nodes);

// What names a frame in an approval: its security origin, else its address's origin; nothing
// when neither gives one that is not opaque.
std::optional<std::string> frame_origin_text(std::string_view security_origin,
                                             std::string_view url);

// Said of a frame whose origin could not be told.
inline constexpr std::string_view kUnknownFrame = "unknown";

// The origin of the innermost frame on `path` in the page `target_id` (the tab's target id) of
// the browser on `port`, asked of the browser over this process's own connection; kUnknownFrame
// when the page's frames do not match the read or the browser does not say. `path` is not empty.
boost::asio::awaitable<std::string> frame_origin(BrowserSystem& system, std::uint16_t port,
                                                 std::string target_id,
                                                 std::vector<FramePlace> path);

}  // namespace nrv
