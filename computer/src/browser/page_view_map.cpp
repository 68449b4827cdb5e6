// Where a target's view and the boxes in it show in the tab's view.

#include "browser/secret_look.hpp"

#include <algorithm>
#include <cmath>

namespace nrv::secret_look {

namespace asio = boost::asio;

bool upright(const ViewMap& map) {
  // The largest component sets the tolerance, 0.1% of it: across (2, 0.001) with down (0, 2) gives
  // slack 0.002, so it counts as upright.
  const double scale = std::max(
      {std::abs(map.across.x), std::abs(map.across.y), std::abs(map.down.x), std::abs(map.down.y)});
  const double slack = scale * 1e-3;
  // When every component is zero, all points map to one point, and that map is not upright.
  if (scale <= 0) {
    return false;
  }
  // Each axis must map onto a picture axis, either straight or turned a quarter, with no slant
  // beyond the slack.
  return (std::abs(map.across.y) <= slack && std::abs(map.down.x) <= slack) ||
         (std::abs(map.across.x) <= slack && std::abs(map.down.y) <= slack);
}

std::optional<std::array<Point, 4>> quad_points(const Json& quad) {
  // Exactly eight numbers, read as four x, y corners in order.
  if (!quad.is_array() || quad.size() != 8 ||
      !std::all_of(quad.begin(), quad.end(), [](const Json& n) { return n.is_number(); })) {
    return std::nullopt;
  }
  std::array<Point, 4> points;
  for (std::size_t i = 0; i < 4; ++i) {
    points[i] = {quad[2 * i].get<double>(), quad[2 * i + 1].get<double>()};
  }
  return points;
}

std::optional<PictureBox> quad_bounds(const Json& quad) {
  const std::optional<std::array<Point, 4>> points = quad_points(quad);
  if (!points) {
    return std::nullopt;
  }
  double left = (*points)[0].x;
  double top = (*points)[0].y;
  double right = left;
  double bottom = top;
  for (const Point& point : *points) {
    left = std::min(left, point.x);
    right = std::max(right, point.x);
    top = std::min(top, point.y);
    bottom = std::max(bottom, point.y);
  }
  // A quad that is flat in either direction, such as four corners on one line, gives no box.
  if (right <= left || bottom <= top) {
    return std::nullopt;
  }
  return PictureBox{left, top, right - left, bottom - top};
}

std::optional<PictureBox> border_bounds(const std::expected<Json, std::string>& box) {
  // A failed answer, or one without a border quad, gives no box.
  const Json* model = box ? json_map_get(*box, "model") : nullptr;
  const Json* border = model != nullptr ? json_map_get(*model, "border") : nullptr;
  return border != nullptr ? quad_bounds(*border) : std::nullopt;
}

}  // namespace nrv::secret_look
