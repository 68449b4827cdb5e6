#pragma once

// What the look for a tab's secret fields shares among its steps: where each target's view shows
// in the tab's (page_view_map.cpp), the objects of the program's own worlds (secret_look.cpp),
// and the steps themselves, one source each: finding the nodes that can be fields
// (secret_field_search.cpp), reading the fields (secret_field_reads.cpp), placing another site's
// frame in the tab (frame_placement.cpp) and covering the copies of secret values
// (secret_copies.cpp).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/page_secrets.hpp"
#include "browser/page_worlds.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_system.hpp"
#include "nrv/computer/picture.hpp"

namespace nrv::secret_look {

// Released together when a read is over: the page keeps nothing of it.
constexpr std::string_view kObjectGroup = "nrv-secret-fields";

// What a function called on a node is given when it takes nothing.
inline const Json kNoArgument;

// DOM node types: an element, and those that hold a tree of their own.
constexpr int kElementNode = 1;
constexpr int kDocumentNode = 9;
constexpr int kFragmentNode = 11;  // a shadow root, open or closed

struct Point {
  double x = 0;
  double y = 0;
};

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key);

// Where a target's view shows in the tab's: the point (x, y) of the target's view shows at
// origin + x * across + y * down, which follows a frame's place, its scale, its zoom and its turn.
struct ViewMap {
  Point origin;
  Point across{1, 0};
  Point down{0, 1};

  Point at(double x, double y) const {
    return {origin.x + x * across.x + y * down.x, origin.y + x * across.y + y * down.y};
  }
  // The smallest box that holds all of `box` as it shows in the tab.
  PictureBox box(const PictureBox& box) const {
    const std::array<Point, 4> corners{at(box.left, box.top), at(box.left + box.width, box.top),
                                       at(box.left, box.top + box.height),
                                       at(box.left + box.width, box.top + box.height)};
    double left = corners[0].x;
    double top = corners[0].y;
    double right = left;
    double bottom = top;
    for (const Point& corner : corners) {
      left = std::min(left, corner.x);
      right = std::max(right, corner.x);
      top = std::min(top, corner.y);
      bottom = std::max(bottom, corner.y);
    }
    return {left, top, right - left, bottom - top};
  }
};

// Whether boxes of the target's view stay boxes in the tab's: turned by quarter turns at most,
// never slanted. A box turned otherwise would need a cover larger than itself, over what the
// picture is for.
bool upright(const ViewMap& map);

// The four corners of a quad as DevTools gives it: eight numbers, clockwise from the box's own
// top left corner, wherever a turn has put it.
std::optional<std::array<Point, 4>> quad_points(const Json& quad);

// The bounds of a quad; nothing when it has no area.
std::optional<PictureBox> quad_bounds(const Json& quad);

// Where a node shows in its target's view, frames of the target's own process included, from
// the browser's answer to DOM.getBoxModel: the bounds of its border box; nothing when it shows
// nowhere.
std::optional<PictureBox> border_bounds(const std::expected<Json, std::string>& box);

// A target of the tab as a picture's look sees it: where its view shows in the tab's, and the
// program's own world in each of its frames.
struct TargetLook {
  std::string target;
  ViewMap map;
  std::vector<FrameWorld> worlds;
};

// Keeps a secret field's value, if it holds one, and its box, if it shows, in `found`.
void keep_secret(const Json& entry, std::optional<PictureBox> box, PageSecrets& found);

// Whether any of the answers of veil_function or reflection_function found a reflection for sure.
bool reflection_seen(const std::vector<std::optional<Json>>& answers);

// Whether all of those answers say their fields still were transparent from an earlier veil.
bool all_kept(const std::vector<std::optional<Json>>& answers);

// Whether any of those answers found a reflection, or could not tell.
bool any_reflected(const std::vector<std::optional<Json>>& answers);

// The nodes as objects of the program's own world, in order; none when one could not be found
// (it went away while the page was read).
boost::asio::awaitable<std::optional<std::vector<std::string>>> own_objects(
    BrowserSystem& system, std::uint16_t port, const TargetLook& look,
    const std::vector<std::int64_t>& nodes);

// Past this many nodes found, asking each costs more than reading the whole tree once (2,000
// fields: 7 s against 0.6-2.4 s), so the tree is read whole.
constexpr std::size_t kFieldsAskedOneByOne = 200;

// The nodes of a target that the searches find, each once; nothing when a search fails. The
// searches go together, then their results and their ends together.
boost::asio::awaitable<std::optional<std::vector<std::int64_t>>> field_candidates(
    BrowserSystem& system, std::uint16_t port, const std::string& target);

// The secret fields among the nodes found, each asked on its own in the program's own world, all
// of them together. For a picture each is made transparent for a while and its box asked. False
// when a node could not be asked (it went away while the page was read), or, for a picture, when
// the page reflects a secret field.
boost::asio::awaitable<bool> read_found_fields(BrowserSystem& system, std::uint16_t port,
                                               const TargetLook& look,
                                               const std::vector<std::int64_t>& nodes,
                                               SecretsFor use, PageSecrets& found, bool& reflected);

// The secret fields of a target from its whole tree: every document and shadow root asked for
// its fields at once. For a picture each root's secret fields are made transparent for a while
// too, as those asked one by one are; false when a root's fields changed meanwhile or the page
// reflects a secret field.
boost::asio::awaitable<bool> read_whole_tree(BrowserSystem& system, std::uint16_t port,
                                             const TargetLook& look, SecretsFor use,
                                             PageSecrets& found, bool& reflected);

// Where another site's frame shows in the tab: its frame element's content box as its holder
// shows it, whole (so a scale, a zoom or a turn of the element is followed), spanning the frame's
// view. Nothing when it cannot be told, the frame is turned other than by quarter turns, or its
// frame element shows a reflection of it.
boost::asio::awaitable<std::optional<ViewMap>> frame_map(BrowserSystem& system, std::uint16_t port,
                                                         const TargetLook& holder,
                                                         const std::string& frame,
                                                         const std::vector<FrameWorld>& worlds,
                                                         bool& reflected);

// The texts to look for copies of: each line of each value that a read hides outside its field.
std::vector<std::string> copy_searches(const std::vector<std::string>& values);

// Covers every node of the target whose text or attribute holds a copy of a secret value, where
// it shows (its quads, which follow its transforms), and makes it transparent for a while. False
// when the page could not be searched or shows too many copies.
boost::asio::awaitable<bool> cover_copies(BrowserSystem& system, std::uint16_t port,
                                          const TargetLook& look,
                                          const std::vector<std::string>& searches,
                                          PageSecrets& found);

// Covers, where they show, the copies of secret values that the browser's search for their exact
// text cannot find: written otherwise (a card number grouped otherwise than in its field,
// "3782-8224-6310-005" for "3782 822463 10005", white space run together) or split among
// elements ("3782 <b>822463</b> 10005"), as a read finds them. Each copy is covered by the
// smallest node that holds it whole: a text, an element whose texts together hold it, or a field
// or an image whose attribute does, and made transparent for a while. The whole tree is read,
// shadow roots and the frames of the target's process in it. False when the tree could not be
// read or shows too many copies.
boost::asio::awaitable<bool> cover_copies_in_tree(BrowserSystem& system, std::uint16_t port,
                                                  const TargetLook& look,
                                                  const std::vector<std::string>& values,
                                                  PageSecrets& found);

}  // namespace nrv::secret_look
