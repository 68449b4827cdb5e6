#include "element_place.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "element_reads.hpp"
#include "glib_handles.hpp"
#include "window_activation.hpp"

namespace nrv::desktop {

namespace {

// The scales a toolkit's pixels are believed to have against X's: beyond them a size that
// differs is another window, not a scaled one.
constexpr double kLeastScale = 0.5;
constexpr double kMostScale = 4.0;

bool same_size(const Rect& a, const Rect& b) {
  return std::labs(a.width - b.width) + std::labs(a.height - b.height) <= 2 * kPlaceTolerance;
}

long scaled(long length, double scale) {
  return static_cast<long>(std::lround(static_cast<double>(length) * scale));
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

std::optional<double> pixel_scale(const Rect& frame, const Rect& client, const Rect& outer) {
  if (same_size(frame, client) || same_size(frame, outer)) {
    return 1.0;
  }
  if (frame.width <= 0 || frame.height <= 0) {
    return std::nullopt;
  }
  const double scale_x = static_cast<double>(client.width) / static_cast<double>(frame.width);
  const double scale_y = static_cast<double>(client.height) / static_cast<double>(frame.height);
  const double slack = 2.0 / static_cast<double>(std::min(frame.width, frame.height));
  if (std::abs(scale_x - scale_y) <= slack && scale_x > kLeastScale && scale_x < kMostScale) {
    return scale_x;
  }
  return std::nullopt;
}

std::optional<Rect> placed_box(const PlaceFacts& facts) {
  if (!facts.frame_on_screen) {
    return facts.on_screen;
  }
  const Rect& frame = *facts.frame_on_screen;
  // The X rectangle the toolkit's window is, and how many of X's pixels one of the toolkit's
  // makes: a toolkit that scales (a KDE app on a screen of a fractional scale) reports its
  // boxes in its own pixels.
  const std::optional<double> scale = pixel_scale(frame, facts.client, facts.outer);
  if (!scale) {
    return std::nullopt;
  }
  const Rect& origin =
      *scale == 1.0 && !same_size(frame, facts.client) ? facts.outer : facts.client;
  // Each way scaled by its own ratio: the window's size is the surest measure of both.
  const double scale_x =
      *scale == 1.0 ? 1.0
                    : static_cast<double>(facts.client.width) / static_cast<double>(frame.width);
  const double scale_y =
      *scale == 1.0 ? 1.0
                    : static_cast<double>(facts.client.height) / static_cast<double>(frame.height);
  return Rect{origin.x + scaled(facts.on_screen.x - frame.x, scale_x),
              origin.y + scaled(facts.on_screen.y - frame.y, scale_y),
              scaled(facts.on_screen.width, scale_x), scaled(facts.on_screen.height, scale_y)};
}

Rect scaled_from_corner(const Rect& box, double scale) {
  return Rect{scaled(box.x, scale), scaled(box.y, scale), scaled(box.width, scale),
              scaled(box.height, scale)};
}

std::optional<Rect> popup_box(const PopupFacts& facts) {
  if (facts.scale == 1.0) {
    return facts.on_screen;
  }
  if (!facts.menu) {
    return std::nullopt;
  }
  const Rect menu = scaled_from_corner(*facts.menu, facts.scale);
  const Rect& popup = facts.popup;
  if (std::labs(menu.x - popup.x) > kPlaceTolerance ||
      std::labs(menu.y - popup.y) > kPlaceTolerance || !same_size(menu, popup)) {
    return std::nullopt;
  }
  return scaled_from_corner(facts.on_screen, facts.scale);
}

std::optional<Rect> holding_menu_box(AtspiAccessible* element) {
  ErrorSlot error;
  AccessiblePtr parent(atspi_accessible_get_parent(element, error.out()));
  if (!parent || error) {
    return std::nullopt;
  }
  const AtspiRole role = atspi_accessible_get_role(parent.get(), error.out());
  if (error || (role != ATSPI_ROLE_MENU && role != ATSPI_ROLE_POPUP_MENU) ||
      !has_state(state_names(parent.get()), "showing")) {
    return std::nullopt;
  }
  const auto box = extents_of(parent.get());
  if (!box || box->width <= 0 || box->height <= 0) {
    return std::nullopt;
  }
  return box;
}

HelperError unplaceable(const ElementTarget& target, const Rect& said) {
  return helper_error(
      "CANNOT_PLACE",
      fmt::format("The element \"{}\" cannot be placed on the screen: its app puts it at {}, {}, "
                  "which its window's place on the screen does not bear out, so nothing was done.",
                  target.node.name, said.x + said.width / 2, said.y + said.height / 2),
      "Take a screenshot of the window and click at the element's point with x and y.");
}

namespace {

// How many of X's pixels one of the toolkit's makes for the element's app, from the element's
// top-level window and `target`'s X window; 1 where that cannot be told.
double app_scale(const ElementTarget& target) {
  AtspiAccessible* element = target.element.get();
  if (toolkit_of(element).window_relative) {
    return 1.0;
  }
  const AccessiblePtr frame = top_frame_of(element);
  if (!frame || frame.get() == element) {
    return 1.0;
  }
  const auto box = extents_of(frame.get());
  if (!box || box->width <= 0 || box->height <= 0) {
    return 1.0;
  }
  return pixel_scale(*box, target.window.client, target.window.bounds).value_or(1.0);
}

ScreenPoint centre_of(const Rect& box) {
  return ScreenPoint{box.x + box.width / 2, box.y + box.height / 2};
}

}  // namespace

std::optional<std::expected<Rect, HelperError>> popup_place(XDesktop& desktop,
                                                            ElementTarget& target,
                                                            const Rect& on_screen) {
  if (!target.window.pid) {
    return std::nullopt;
  }
  const std::int64_t pid = *target.window.pid;
  PopupFacts facts{.on_screen = on_screen, .scale = app_scale(target)};
  const ScreenPoint point = centre_of(scaled_from_corner(on_screen, facts.scale));
  const auto popup = popup_shown_at(desktop, pid, point.x, point.y);
  if (!popup) {
    // A popup at the toolkit's own point shows that the app has one open there, placed in pixels
    // of another size: input at that point would reach another of its items.
    const ScreenPoint said = centre_of(on_screen);
    if (facts.scale != 1.0 && popup_shown_at(desktop, pid, said.x, said.y)) {
      return std::unexpected(unplaceable(target, on_screen));
    }
    return std::nullopt;
  }
  facts.menu = holding_menu_box(target.element.get());
  facts.popup = popup->client;
  if (auto box = popup_box(facts)) {
    return *box;
  }
  return std::unexpected(unplaceable(target, on_screen));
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
