// The desktop helper's screen pictures without a display: an area's rows read from strips of a
// made-up screen, and the PNG file written from rows.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "png_file.hpp"
#include "screen_rows.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nrv::desktop {
namespace {

using Rgb = std::array<unsigned char, 3>;

// Every pixel of the made-up screen differs from its neighbours.
Rgb screen_pixel(long x, long y) {
  // Red follows the column and green the row, each cut to a byte, while blue mixes both modulo
  // 256. For example, pixel (2, 3) is {21, 32, 28}, with blue being 14 + 9 + 5. The casts wrap
  // larger values, so column 30 gives red 301 - 256 = 45.
  return {static_cast<unsigned char>(x * 10 + 1), static_cast<unsigned char>(y * 10 + 2),
          static_cast<unsigned char>((x * 7 + y * 3 + 5) % 256)};
}

// How the server lays out a pixel: little-endian 32-bit words with the given masks.
struct PixelLayout {
  unsigned long red_mask;
  unsigned long green_mask;
  unsigned long blue_mask;
};
// kUsual puts red in bits 16 to 23 and blue in the low byte. kBlueHigh swaps the two, so a reader
// that ignored the masks would hand back red and blue exchanged.
constexpr PixelLayout kUsual{0xff0000, 0xff00, 0xff};
constexpr PixelLayout kBlueHigh{0xff, 0xff00, 0xff0000};

// Counts the zero bits below the mask's lowest set bit: 16 for 0xff0000, 8 for 0xff00 and 0 for
// 0xff. The loop ends only on a mask with a set bit, as every mask given here has.
int shift(unsigned long mask) {
  int bits = 0;
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++bits;
  }
  return bits;
}

// The pixels in `data` as the X server lays them out in little-endian words, before XInitImage.
XImage little_endian_image(std::vector<unsigned char>& data, int width, int height, int depth,
                           int bits_per_pixel, int bytes_per_line, const PixelLayout& layout) {
  // Value-initialised, so the fields not set below (offset, per-image functions) start at zero.
  // XInitImage, called on the result, fills the functions in.
  XImage image{};
  image.width = width;
  image.height = height;
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(data.data());
  // Least significant byte first, matching the order in which FakeScreen::fetch and the depth test
  // write each word's bytes.
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = depth;
  image.bytes_per_line = bytes_per_line;
  image.bits_per_pixel = bits_per_pixel;
  image.red_mask = layout.red_mask;
  image.green_mask = layout.green_mask;
  image.blue_mask = layout.blue_mask;
  return image;
}

// A screen that hands out strips as the X server does, with rows padded beyond their pixels, and
// remembers what it was asked for.
class FakeScreen {
 public:
  // One fetch as the reader asked for it: the left column, first row, width and row count of the
  // strip.
  struct Request {
    long x, y, width, rows;
  };

  FakeScreen(long width, long height, PixelLayout layout)
      : width_(width), height_(height), layout_(layout) {}

  // The request is recorded before the failure check, so refused fetches count too. data_ and
  // image_ are overwritten on each call, so a returned image stays good only until the next fetch.
  XImage* fetch(long x, long y, long width, long rows) {
    requests_.push_back({x, y, width, rows});
    if (failing_from_ && y >= *failing_from_) {
      return nullptr;
    }
    // Two spare words per row, filled with 0xee, stand in for the server's padding. For width 9
    // that is 44 bytes per line for 36 bytes of pixels, so a reader stepping by width * 4 would
    // read padding as pixels.
    const int bytes_per_line = static_cast<int>(width) * 4 + 8;
    data_.assign(static_cast<std::size_t>(bytes_per_line * rows), 0xee);
    for (long row = 0; row < rows; ++row) {
      for (long column = 0; column < width; ++column) {
        const Rgb rgb = screen_pixel(x + column, y + row);
        // Each 8-bit channel goes to the low bit of its mask. Under kUsual, {21, 32, 28} becomes
        // 0x15201c.
        const std::uint32_t word = (std::uint32_t{rgb[0]} << shift(layout_.red_mask)) |
                                   (std::uint32_t{rgb[1]} << shift(layout_.green_mask)) |
                                   (std::uint32_t{rgb[2]} << shift(layout_.blue_mask));
        unsigned char* out = data_.data() + row * bytes_per_line + column * 4;
        for (int byte = 0; byte < 4; ++byte) {
          out[byte] = static_cast<unsigned char>(word >> (8 * byte));
        }
      }
    }
    // Depth 24 in 32 bits per pixel, as a usual true-colour server hands out.
    image_ = little_endian_image(data_, static_cast<int>(width), static_cast<int>(rows), 24, 32,
                                 bytes_per_line, layout_);
    // XInitImage gives 0 when it rejects the layout; fetch then answers like a server that gave no
    // pixels.
    if (XInitImage(&image_) == 0) {
      return nullptr;
    }
    return &image_;
  }

  // The fetcher captures this, so the FakeScreen must outlive every read that uses it.
  StripFetch fetcher() {
    return [this](long x, long y, long width, long rows) { return fetch(x, y, width, rows); };
  }
  long width() const { return width_; }
  long height() const { return height_; }
  const std::vector<Request>& requests() const { return requests_; }
  // From then on, any fetch whose first row is y or later gives nullptr.
  void fail_from_row(long y) { failing_from_ = y; }

 private:
  long width_;
  long height_;
  PixelLayout layout_;
  std::vector<unsigned char> data_;
  XImage image_{};
  std::vector<Request> requests_;
  std::optional<long> failing_from_;
};

// What the area should look like: the screen's pixels, black off the screen.
Rgb expected_pixel(const FakeScreen& screen, long x, long y) {
  if (x < 0 || y < 0 || x >= screen.width() || y >= screen.height()) {
    return {0, 0, 0};
  }
  return screen_pixel(x, y);
}

// For example, "over the top left corner" {-3, -2, 6, 5} has only columns 0 to 2 and rows 0 to 2
// on screen. With strips of 2 that makes requests at x 0 and width 3 for rows 0 to 1 and then row
// 2, and every other pixel is black.
TEST(ScreenRows, AreasComeWholeFromStripsAndBlackOffTheScreen) {
  struct Case {
    std::string name;
    Rect area;
    long strip;
    PixelLayout layout;
  };
  const std::vector<Case> cases = {
      {"the whole screen in one strip", {0, 0, 9, 7}, 100, kUsual},
      {"the whole screen a row at a time", {0, 0, 9, 7}, 1, kUsual},
      {"strips that do not divide the rows", {0, 0, 9, 7}, 3, kUsual},
      {"inside", {2, 1, 4, 5}, 2, kUsual},
      {"over the top left corner", {-3, -2, 6, 5}, 2, kUsual},
      {"over the bottom right corner", {6, 4, 6, 6}, 4, kUsual},
      {"wider and taller than the screen", {-1, -1, 12, 10}, 3, kUsual},
      {"beside the screen", {20, 0, 3, 3}, 2, kUsual},
      {"below the screen", {0, 30, 3, 3}, 2, kUsual},
      {"another pixel layout", {-1, 2, 5, 6}, 2, kBlueHigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreen screen(9, 7, c.layout);
    std::vector<std::vector<unsigned char>> rows;
    // The sink copies each row of width * 3 RGB bytes and returns true to go on reading.
    const auto read = read_screen_rows(c.area, screen.width(), screen.height(), c.strip,
                                       screen.fetcher(), [&](const unsigned char* rgb) {
                                         rows.emplace_back(rgb, rgb + c.area.width * 3);
                                         return true;
                                       });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.area.height));
    for (long y = 0; y < c.area.height; ++y) {
      for (long x = 0; x < c.area.width; ++x) {
        const auto* got = rows[static_cast<std::size_t>(y)].data() + x * 3;
        EXPECT_EQ((Rgb{got[0], got[1], got[2]}), expected_pixel(screen, c.area.x + x, c.area.y + y))
            << "at " << x << "," << y;
      }
    }
    // Each on-screen row is asked for once, within the screen and a strip at most.
    long next_row = std::max(c.area.y, 0L);
    // The requests must follow one another without gaps or overlaps and cover exactly the
    // on-screen columns.
    for (const auto& request : screen.requests()) {
      EXPECT_EQ(request.x, std::max(c.area.x, 0L));
      EXPECT_EQ(request.x + request.width, std::min(c.area.x + c.area.width, screen.width()));
      EXPECT_EQ(request.y, next_row);
      EXPECT_GE(request.rows, 1);
      EXPECT_LE(request.rows, c.strip);
      next_row += request.rows;
    }
    // The area's rows clipped to the screen. For "below the screen" {0, 30, 3, 3} this is min(33,
    // 7) - 30 = -23, so 0.
    const long visible_rows =
        std::max(0L, std::min(c.area.y + c.area.height, screen.height()) - std::max(c.area.y, 0L));
    // An area wholly to the left or right of the screen must cause no fetch at all, even when its
    // rows lie on screen, as with "beside the screen".
    const bool visible = c.area.x < screen.width() && c.area.x + c.area.width > 0;
    EXPECT_EQ(next_row - std::max(c.area.y, 0L), visible ? visible_rows : 0);
  }
}

// Each channel is scaled to 0..255 and rounded. 16 of 31 red gives 16 * 255 / 31 = 131.6, so 132;
// 32 of 63 green gives 129.5, so 130; 512 of 1023 at 10 bits gives 127.6, so 128.
TEST(ScreenRows, ChannelsOfAnyDepthComeOutInEightBits) {
  struct Case {
    std::string name;
    int depth;
    int bits_per_pixel;
    PixelLayout layout;
    std::uint32_t pixel;
    Rgb expected;
  };
  constexpr PixelLayout k16{0xf800, 0x07e0, 0x001f};      // 5, 6 and 5 bits
  constexpr PixelLayout k30{0x3ff00000, 0xffc00, 0x3ff};  // 10 bits each
  const std::vector<Case> cases = {
      {"16-bit white", 16, 16, k16, 0xffff, {255, 255, 255}},
      {"16-bit mid grey", 16, 16, k16, (16U << 11) | (32U << 5) | 16U, {132, 130, 132}},
      {"16-bit pure red", 16, 16, k16, 0xf800, {255, 0, 0}},
      {"30-bit white", 30, 32, k30, 0x3fffffff, {255, 255, 255}},
      {"30-bit mid grey", 30, 32, k30, (512U << 20) | (512U << 10) | 512U, {128, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pixel in a 4-byte line, written least significant byte first over bits_per_pixel / 8
    // bytes: two for 16 bits, four for 30.
    std::vector<unsigned char> data(8, 0);
    for (int byte = 0; byte < c.bits_per_pixel / 8; ++byte) {
      data[static_cast<std::size_t>(byte)] = static_cast<unsigned char>(c.pixel >> (8 * byte));
    }
    XImage image = little_endian_image(data, 1, 1, c.depth, c.bits_per_pixel, 4, c.layout);
    ASSERT_NE(XInitImage(&image), 0);
    Rgb got{};
    // The fetch ignores its arguments and always hands back the one prepared image.
    const auto read = read_screen_rows(
        {0, 0, 1, 1}, 1, 1, 1, [&](long, long, long, long) { return &image; },
        [&](const unsigned char* rgb) {
          got = {rgb[0], rgb[1], rgb[2]};
          return true;
        });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(got, c.expected);
  }
}

// Rows 0 to 1 and 2 to 3 come in strips of 2 and reach the sink, making 4. The fetch at row 4
// gives nullptr, which must end the read with SCREENSHOT_FAILED.
TEST(ScreenRows, StopsWhenTheServerGivesNoPixelsOrTheRowsAreRefused) {
  FakeScreen failing(9, 7, kUsual);
  failing.fail_from_row(4);
  long taken = 0;
  const auto no_pixels = read_screen_rows({0, 0, 9, 7}, 9, 7, 2, failing.fetcher(),
                                          [&](const unsigned char*) { return ++taken, true; });
  ASSERT_FALSE(no_pixels.has_value());
  EXPECT_EQ(no_pixels.error().code, "SCREENSHOT_FAILED");
  EXPECT_EQ(taken, 4);

  // The sink refuses the first row, so reading must stop after the first strip's fetch.
  FakeScreen screen(9, 7, kUsual);
  const auto refused = read_screen_rows({0, 0, 9, 7}, 9, 7, 2, screen.fetcher(),
                                        [](const unsigned char*) { return false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(screen.requests().size(), 1U) << "nothing more is read once a row is refused";
}

// A strip must fit within kStripBytes unless one row alone is larger, in which case it is one row.
// The last check needs kStripBytes to hold more than 32 rows of 1920 four-byte pixels.
TEST(ScreenRows, StripsStaySmallWhateverTheWidth) {
  for (const long width : {1L, 640L, 1920L, 3840L, 32768L}) {
    const long rows = strip_rows(width);
    EXPECT_GE(rows, 1) << width;
    EXPECT_LE(static_cast<std::size_t>(rows * width * 4),
              std::max(kStripBytes, std::size_t(width) * 4))
        << width;
  }
  EXPECT_GT(strip_rows(1920), 32) << "a full-HD screen takes few round trips";
}

// The pixels of a PNG file as RGB, or nothing when it does not read.
std::optional<std::vector<unsigned char>> read_png(const std::filesystem::path& path, long width,
                                                   long height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return std::nullopt;
  }
  // A file of the wrong size counts as unreadable, so the pixel comparison never indexes past the
  // buffer.
  if (image.width != static_cast<png_uint_32>(width) ||
      image.height != static_cast<png_uint_32>(height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGB;
  // RGB without padding: width * height * 3 bytes, read with stride 0.
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  return pixels;
}

TEST(PngFile, WritesTheRowsItIsGivenAndNothingWhenTheyFail) {
  test::TempDir folder;
  const long width = 37;
  const long height = 23;
  // Makes a RowSource that hands `count` rows of screen_pixel to the sink. It fails with "refused"
  // when the sink says no, then with `then` if given, and otherwise succeeds.
  const auto give_rows = [&](long count, std::optional<HelperError> then) -> RowSource {
    return [=](const RowSink& sink) -> std::expected<void, HelperError> {
      std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
      for (long y = 0; y < count; ++y) {
        for (long x = 0; x < width; ++x) {
          const Rgb rgb = screen_pixel(x, y);
          std::copy(rgb.begin(), rgb.end(), row.begin() + x * 3);
        }
        if (!sink(row.data())) {
          return std::unexpected(helper_error("SCREENSHOT_FAILED", "refused"));
        }
      }
      if (then) {
        return std::unexpected(*then);
      }
      return {};
    };
  };

  const auto whole = folder / "whole.png";
  ASSERT_TRUE(write_png_file(whole, width, height, give_rows(height, std::nullopt)).has_value());
  const auto pixels = read_png(whole, width, height);
  ASSERT_TRUE(pixels.has_value());
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      const auto* got = pixels->data() + (y * width + x) * 3;
      ASSERT_EQ((Rgb{got[0], got[1], got[2]}), screen_pixel(x, y)) << "at " << x << "," << y;
    }
  }

  struct Failure {
    std::string name;
    long rows;
    std::optional<HelperError> then;
    std::string code;
    std::string message;  // part of it
  };
  // "too few rows" and "too many rows" come from a source that reports success, so the write
  // itself must notice that 22 or 24 rows do not fill a 23-row picture.
  const std::vector<Failure> failures = {
      {"the source fails before a row", 0,
       helper_error("SCREENSHOT_FAILED", "The area 0x0 cannot be pictured."), "SCREENSHOT_FAILED",
       "cannot be pictured"},
      {"the source fails half-way", 9,
       helper_error("SCREENSHOT_FAILED", "The X server gave no pixels for the rows from 9."),
       "SCREENSHOT_FAILED", "no pixels"},
      {"too few rows", height - 1, std::nullopt, "SCREENSHOT_FAILED", "Couldn't write"},
      {"too many rows", height + 1, std::nullopt, "SCREENSHOT_FAILED", "Couldn't write"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Every failure writes to the same name; the listing below checks that none of them leaves
    // that file or any other behind.
    const auto path = folder / "failed.png";
    const auto written = write_png_file(path, width, height, give_rows(failure.rows, failure.then));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, failure.code);
    EXPECT_NE(written.error().message.find(failure.message), std::string::npos)
        << written.error().message;
  }
  // Only the whole picture is left: no half-written file, no temporary one.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"whole.png"});
}

}  // namespace
}  // namespace nrv::desktop
