#pragma once

// Where an element shows, for input at its point. A toolkit's screen positions rest on where it
// believes its window stands, and on its own pixels: a KDE app on a screen of a fractional scale
// (Okular) reports boxes in pixels of its own, 21 px above where it draws a dialog's button. The
// element's place within its window, scaled to the window's size as X knows it, does not. The
// point is placed from that and X's own position of the window.
//
// The place within the window is the element's screen box less its window's, both as the toolkit
// reports them: Qt 5 answers AT-SPI's window coordinates with boxes of no use (a menu bar's "File"
// at y -201, 430 px high).

#include <expected>
#include <optional>

#include "element_target.hpp"
#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// How far, in pixels, two roads to a place may differ and still mean the same place.
inline constexpr long kPlaceTolerance = 4;

// What the toolkit and X say of an element and its window.
struct PlaceFacts {
  Rect on_screen;                       // the element, as the toolkit places it on the screen
  std::optional<Rect> frame_on_screen;  // its top-level window, as the toolkit places it
  Rect client;                          // X: the window's own area
  Rect outer;                           // X: the window with the window manager's frame
};

// The element's box on the screen: its place within the toolkit's window, from the corner of
// the X rectangle that window is (the window's own area, or the framed window where the toolkit
// counts its window with the frame, as Java does), scaled where the toolkit's window is the
// window's own area in pixels of another size. Nothing when the toolkit's window is none of
// these: then nobody can tell where the element shows.
std::optional<Rect> placed_box(const PlaceFacts& facts);

// The element's box on the screen as placed_box finds it, for an element of `target`'s window
// (the toolkit's screen box where it counts positions within the window only, as GTK 4 does).
// An error when it cannot be placed.
std::expected<Rect, HelperError> element_place(ElementTarget& target, const Rect& on_screen);

// The error of an element whose place the two roads do not agree on, where nobody can tell which
// is right (its toolkit puts it inside its window, its place within the toolkit's window outside
// it): nothing is done.
HelperError unplaceable(const ElementTarget& target, const Rect& on_screen);

}  // namespace nrv::desktop
