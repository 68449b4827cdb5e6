#include "element_place.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "element_reads.hpp"
#include "glib_handles.hpp"

namespace nrv::desktop {

namespace {

// The scales a toolkit's pixels are believed to have against X's: beyond them a size that
// differs is another window, not a scaled one.
constexpr double kLeastScale = 0.5;
constexpr double kMostScale = 4.0;

bool same_size(const Rect& a, const Rect& b) {
  return std::labs(a.width - b.width) + std::labs(a.height - b.height) <= 2 * kPlaceTolerance;
}

// The element's top-level window: its ancestor just below the application.
AccessiblePtr top_frame_of(AtspiAccessible* node) {
  AccessiblePtr frame(static_cast<AtspiAccessible*>(g_object_ref(node)));
  for (int depth = 0; depth < 64; ++depth) {
    ErrorSlot error;
    AccessiblePtr parent(atspi_accessible_get_parent(frame.get(), error.out()));
    if (!parent || error) {
      return AccessiblePtr();
    }
    error.clear();
    const AtspiRole role = atspi_accessible_get_role(parent.get(), error.out());
    if (error) {
      return AccessiblePtr();
    }
    if (role == ATSPI_ROLE_APPLICATION) {
      return frame;
    }
    frame = std::move(parent);
  }
  return AccessiblePtr();
}

}  // namespace

std::optional<Rect> placed_box(const PlaceFacts& facts) {
  if (!facts.frame_on_screen) {
    return facts.on_screen;
  }
  const Rect& frame = *facts.frame_on_screen;
  // The X rectangle the toolkit's window is, and how many of X's pixels one of the toolkit's
  // makes: a toolkit that scales (a KDE app on a screen of a fractional scale) reports its
  // boxes in its own pixels.
  const Rect* origin = nullptr;
  double scale_x = 1.0;
  double scale_y = 1.0;
  if (same_size(frame, facts.client)) {
    origin = &facts.client;
  } else if (same_size(frame, facts.outer)) {
    origin = &facts.outer;
  } else if (frame.width > 0 && frame.height > 0) {
    scale_x = static_cast<double>(facts.client.width) / static_cast<double>(frame.width);
    scale_y = static_cast<double>(facts.client.height) / static_cast<double>(frame.height);
    // One scale for both ways, within a pixel of rounding over the window: anything else is a
    // window of another size than X's, whose elements nobody can place.
    const double slack = 2.0 / static_cast<double>(std::min(frame.width, frame.height));
    if (std::abs(scale_x - scale_y) <= slack && scale_x > kLeastScale && scale_x < kMostScale) {
      origin = &facts.client;
    }
  }
  if (origin == nullptr) {
    return std::nullopt;
  }
  const auto scaled = [](long length, double scale) {
    return static_cast<long>(std::lround(static_cast<double>(length) * scale));
  };
  return Rect{origin->x + scaled(facts.on_screen.x - frame.x, scale_x),
              origin->y + scaled(facts.on_screen.y - frame.y, scale_y),
              scaled(facts.on_screen.width, scale_x), scaled(facts.on_screen.height, scale_y)};
}

HelperError unplaceable(const ElementTarget& target, const Rect& said) {
  return helper_error(
      "CANNOT_PLACE",
      fmt::format("The element \"{}\" cannot be placed on the screen: its app puts it at {}, {}, "
                  "which its window's place on the screen does not bear out, so nothing was done.",
                  target.node.name, said.x + said.width / 2, said.y + said.height / 2),
      "Take a screenshot of the window and click at the element's point with x and y.");
}

std::expected<Rect, HelperError> element_place(ElementTarget& target, const Rect& on_screen) {
  AtspiAccessible* element = target.element.get();
  if (toolkit_of(element).window_relative) {
    return on_screen;
  }
  PlaceFacts facts{
      .on_screen = on_screen, .client = target.window.client, .outer = target.window.bounds};
  if (const AccessiblePtr frame = top_frame_of(element); frame && frame.get() != element) {
    const auto box = extents_of(frame.get());
    if (box && box->width > 0 && box->height > 0) {
      facts.frame_on_screen = box;
    }
  }
  if (auto placed = placed_box(facts)) {
    return *placed;
  }
  return std::unexpected(unplaceable(target, on_screen));
}

}  // namespace nrv::desktop
