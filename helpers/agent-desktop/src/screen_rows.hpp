#pragma once

// An area of the screen as RGB rows, top to bottom, read from the X server a strip at a time:
// only a strip's pixels are ever held, whatever the area's size. Parts of the area off the
// screen are black.

#include <cstddef>
#include <expected>
#include <functional>

#include "envelope.hpp"
#include "x_desktop.hpp"

using XImage = struct _XImage;

namespace nrv::desktop {

// The pixels of the screen's rectangle at (x, y), `width` by `rows`, as the server gives them;
// null when it gives none. The image stays the fetcher's until its next call.
using StripFetch = std::function<XImage*(long x, long y, long width, long rows)>;

// Strips of about this many bytes: small enough that fresh memory for them costs little, large
// enough that the round trips to the server stay few.
inline constexpr std::size_t kStripBytes = std::size_t{512} * 1024;

// How many rows of the given width a strip holds; at least one.
long strip_rows(long width);

// Sends the rows of `area` to `sink`. The screen is `screen_width` × `screen_height`; `fetch` is
// asked for the on-screen part of each strip of at most `rows_per_strip` rows.
std::expected<void, HelperError> read_screen_rows(const Rect& area, long screen_width,
                                                  long screen_height, long rows_per_strip,
                                                  const StripFetch& fetch, const RowSink& sink);

}  // namespace nrv::desktop
