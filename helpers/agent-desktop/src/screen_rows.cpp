/*
 * Sends a screen area to a sink as 8-bit RGB rows. read_screen_rows clips the area to the screen
 * and writes black rows above and below it. It asks fetch for the on-screen band a strip at a
 * time, and convert_row writes each strip row into one reused row buffer. strip_rows sizes strips
 * from kStripBytes. Channel scales a channel of any mask to 0–255.
 */
#include "screen_rows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace nrv::desktop {

namespace {

// One colour channel of a pixel: where its mask lies, and how to bring its value to 8 bits (a
// 16-bit screen keeps 5 or 6 bits a channel, a deep one 10).
struct Channel {
  // The bits of this channel within a pixel value.
  unsigned long mask;
  // The number of zero bits below the mask, found by the constructor's loop.
  int shift = 0;
  // For example, a 16-bit red mask of 0xf800 gives shift 11 and top 31. A zero mask gives top 0,
  // and the channel then always reads 0.
  unsigned long top = 0;  // the channel's largest value

  explicit Channel(unsigned long channel_mask) : mask(channel_mask) {
    while (channel_mask != 0 && (channel_mask & 1UL) == 0) {
      channel_mask >>= 1;
      ++shift;
    }
    top = channel_mask;
  }

  unsigned char of(unsigned long pixel) const {
    if (top == 0) {
      return 0;
    }
    const unsigned long value = (pixel & mask) >> shift;
    // Scales to 0–255, rounding to the nearest value. A 5-bit value of 31 gives (7905+15)/31 =
    // 255, and 16 gives 4095/31 = 132.
    return static_cast<unsigned char>((value * 255 + top / 2) / top);
  }
};

// One row of a fetched strip into RGB bytes.
void convert_row(XImage& image, long row, long count, unsigned char* out) {
  // Rows are bytes_per_line apart, which may exceed the pixels' own bytes when the server pads
  // rows.
  const auto* in = reinterpret_cast<const unsigned char*>(image.data) + row * image.bytes_per_line;
  // A fast path for the common 32-bit little-endian layout, whose bytes in memory run blue, green,
  // red, pad. Every other layout goes through XGetPixel one pixel at a time.
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
      image.green_mask == 0xff00 && image.blue_mask == 0xff) {
    for (long column = 0; column < count; ++column) {
      out[0] = in[column * 4 + 2];
      out[1] = in[column * 4 + 1];
      out[2] = in[column * 4];
      out += 3;
    }
    return;
  }
  const Channel red(image.red_mask);
  const Channel green(image.green_mask);
  const Channel blue(image.blue_mask);
  for (long column = 0; column < count; ++column) {
    const unsigned long pixel = XGetPixel(&image, static_cast<int>(column), static_cast<int>(row));
    out[0] = red.of(pixel);
    out[1] = green.of(pixel);
    out[2] = blue.of(pixel);
    out += 3;
  }
}

HelperError not_read() {
  return helper_error("SCREENSHOT_FAILED", "The picture's rows couldn't be passed on.");
}

}  // namespace

// Assumes 4 bytes a pixel. A width below 1 counts as 1, so the division never divides by zero. A
// width of 1920 gives 524288/7680 = 68 rows.
long strip_rows(long width) {
  const long bytes_per_row = std::max(width, 1L) * 4;
  return std::max(1L, static_cast<long>(kStripBytes) / bytes_per_row);
}

std::expected<void, HelperError> read_screen_rows(const Rect& area, long screen_width,
                                                  long screen_height, long rows_per_strip,
                                                  const StripFetch& fetch, const RowSink& sink) {
  // Clips the area to the screen. When nothing is left, on_screen is false and every row is black.
  const long left = std::max(area.x, 0L);
  const long top = std::max(area.y, 0L);
  const long right = std::min(area.x + area.width, screen_width);
  const long bottom = std::min(area.y + area.height, screen_height);
  const bool on_screen = right > left && bottom > top;
  // One row for the whole area, reused: each call of the sink sees the same buffer, overwritten by
  // the next row.
  std::vector<unsigned char> row(static_cast<std::size_t>(area.width) * 3);
  const auto black_row = [&] {
    std::fill(row.begin(), row.end(), 0);
    return sink(row.data());
  };
  long y = area.y;
  // Rows above the screen. With nothing on screen this loop covers the whole area, and the later
  // loops do nothing.
  for (; y < area.y + area.height && (!on_screen || y < top); ++y) {
    if (!black_row()) {
      return std::unexpected(not_read());
    }
  }
  if (on_screen) {
    // Columns off the screen stay black: only the on-screen ones are ever written.
    std::fill(row.begin(), row.end(), 0);
    // Where the first on-screen column lands in the row. The columns before it and after right
    // stay zero from the fill above.
    unsigned char* const first = row.data() + (left - area.x) * 3;
    // The last strip may be shorter: with 30 rows left and 68 a strip, it fetches 30.
    for (; y < bottom; y += std::min(rows_per_strip, bottom - y)) {
      const long rows = std::min(rows_per_strip, bottom - y);
      // The image stays valid only until fetch's next call, so all its rows are converted before
      // the loop fetches again.
      XImage* strip = fetch(left, y, right - left, rows);
      if (strip == nullptr) {
        return std::unexpected(
            helper_error("SCREENSHOT_FAILED",
                         fmt::format("The X server gave no pixels for the rows from {}.", y)));
      }
      for (long r = 0; r < rows; ++r) {
        convert_row(*strip, r, right - left, first);
        if (!sink(row.data())) {
          return std::unexpected(not_read());
        }
      }
    }
  }
  // Rows below the screen's bottom. A sink that refuses any row stops the whole read with an
  // error.
  for (; y < area.y + area.height; ++y) {
    if (!black_row()) {
      return std::unexpected(not_read());
    }
  }
  return {};
}

}  // namespace nrv::desktop
