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
//
// An open popup (a menu bar's menu, a context menu) is another window than the one its items are
// read with, and one its app places on the screen itself: its items are placed from the screen's
// corner, in the app's pixels, which its top-level window tells.

#include <expected>
#include <optional>

#include "element_target.hpp"
#include "envelope.hpp"
#include "pointer_arguments.hpp"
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

// How many of X's pixels one of the toolkit's makes, from a top-level window as the toolkit places
// it (`frame`) and as X does: 1 where the toolkit's window is the window's own area or the framed
// window; X's size over the toolkit's where one scale fits both ways, within a pixel of rounding
// over the window; nothing where none does (a window of another size than X's).
std::optional<double> pixel_scale(const Rect& frame, const Rect& client, const Rect& outer);

// What the toolkit and X say of an item of an open popup of its app.
struct PopupFacts {
  Rect on_screen;            // the item, as the toolkit places it
  std::optional<Rect> menu;  // the menu that holds it, as the toolkit places it
  double scale = 1.0;        // X's pixels per pixel of the toolkit's (pixel_scale)
  Rect popup;                // X: the popup that shows where the item is placed
};

// The toolkit's box counted from the screen's corner in pixels `scale` times X's.
Rect scaled_from_corner(const Rect& box, double scale);

// The item's box on the screen: the toolkit's own where its pixels are X's; else scaled from the
// screen's corner, where the menu that holds it, scaled alike, is the popup window X shows (which
// bears out that the app counts its popups so). Nothing where it is not: nobody can tell where
// the item shows.
std::optional<Rect> popup_box(const PopupFacts& facts);

// The box of the menu that holds the element, when the element is a menu's and the menu shows
// with a box of its own; nothing otherwise.
std::optional<Rect> holding_menu_box(AtspiAccessible* element);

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

// The box of an element of `target`'s app believed to show in an open popup of that app, at its
// point either as the toolkit gives it or as scaled by its top-level window: nothing when it
// shows in no popup of its app (its window's place counts then), an error when it does but
// cannot be placed.
std::optional<std::expected<Rect, HelperError>> popup_place(XDesktop& desktop,
                                                            ElementTarget& target,
                                                            const Rect& on_screen);

// The error of an element whose place the two roads do not agree on, where nobody can tell which
// is right (its toolkit puts it inside its window, its place within the toolkit's window outside
// it): nothing is done.
HelperError unplaceable(const ElementTarget& target, const Rect& on_screen);

}  // namespace nrv::desktop
