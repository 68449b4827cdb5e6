// Picture fitting and re-encoding, on pictures made here with the picture library itself.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "engine_printers.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using vips::VImage;

class PictureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("picture_test"), 0); }

  // A picture with different values in every band, so layouts and channels can be told apart.
  static VImage make(int width, int height, int bands, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    // The extremes too: a filter whose weights do not sum to one shows at full scale.
    const std::vector<double> wide = {65535, 10000, 30000, 50000};
    const std::vector<double> narrow = {255, 40, 120, 200};
    std::vector<double> values(
        format == VIPS_FORMAT_USHORT ? wide.begin() : narrow.begin(),
        (format == VIPS_FORMAT_USHORT ? wide.begin() : narrow.begin()) + bands);
    VImage image = VImage::black(width, height, VImage::option()->set("bands", bands))
                       .linear(std::vector<double>(static_cast<std::size_t>(bands), 1.0), values)
                       .cast(format);
    VipsInterpretation interpretation =
        bands <= 2
            ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
            : (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    return image.copy(VImage::option()->set("interpretation", interpretation));
  }

  static std::string encode(const VImage& image, const char* suffix,
                            vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size, options);
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
  }

  static std::string png(const VImage& image) { return encode(image, ".png"); }

  // The encoded file of a picture answer, and the picture read back from it.
  static std::string bytes_of(const EnginePicture& picture) {
    auto bytes = base64_decode(picture.base64);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  // Decoded into memory at once: the loader reads lazily from bytes it does not own.
  static VImage read_back(const std::string& bytes) {
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
  }

  test::TempDir dir_;
};

TEST(FitSize, FollowsTheFittingRule) {
  struct Case {
    PictureSize from;
    std::uint32_t side;
    PictureSize to;
  };
  const std::vector<Case> cases = {
      {{2560, 1440}, 1280, {1280, 720}},
      {{1280, 2000}, 1280, {819, 1280}},  // 1280 × 0.64 = 819.2
      {{10000, 1}, 1280, {1280, 1}},      // never below 1
      {{1, 10000}, 1280, {1, 1280}},
      {{100, 100}, 1280, {100, 100}},  // inside the square: unchanged
      {{1280, 1280}, 1280, {1280, 1280}},
      {{1281, 10}, 1280, {1280, 10}},  // 10 × 1280 / 1281 = 9.992
      {{10, 5}, 5, {5, 3}},            // 2.5: halves away from zero
      {{3840, 2160}, 1280, {1280, 720}},
      {{100, 100}, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_size(c.from, c.side), c.to)
        << c.from.width << "x" << c.from.height << " in " << c.side;
  }
}

TEST_F(PictureTest, FitsToTheSquareAndEncodesPng) {
  struct Case {
    int width, height;
    std::uint32_t side;
    std::uint32_t out_width, out_height;
  };
  const std::vector<Case> cases = {
      {2560, 1440, 1280, 1280, 720}, {1280, 2000, 1280, 819, 1280}, {10000, 1, 1280, 1280, 1},
      {100, 100, 1280, 100, 100},    {100, 100, 0, 1, 1},           {7, 3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    auto decoded = decode_picture(png(make(c.width, c.height, 3)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->size(), (PictureSize{static_cast<std::uint32_t>(c.width),
                                            static_cast<std::uint32_t>(c.height)}));
    auto picture = fit_picture_png(*decoded, c.side);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    EXPECT_EQ(picture->mime_type, "image/png");
    EXPECT_EQ(picture->width, c.out_width);
    EXPECT_EQ(picture->height, c.out_height);
    VImage back = read_back(bytes_of(*picture));
    EXPECT_EQ(back.width(), static_cast<int>(c.out_width));
    EXPECT_EQ(back.height(), static_cast<int>(c.out_height));
  }
}

TEST_F(PictureTest, PicturesAreWorkedOnTwoThreads) {
  // More workers made a screen's fit slower, not faster: each fills fresh buffers of its own.
  ASSERT_TRUE(decode_picture(png(make(64, 48, 3))).has_value());
  EXPECT_EQ(vips_concurrency_get(), 2);
}

TEST_F(PictureTest, PngKeepsThePixelLayout) {
  struct Case {
    int bands;
    VipsBandFormat format;
  };
  const std::vector<Case> cases = {
      {1, VIPS_FORMAT_UCHAR},  {2, VIPS_FORMAT_UCHAR},  {3, VIPS_FORMAT_UCHAR},
      {4, VIPS_FORMAT_UCHAR},  {1, VIPS_FORMAT_USHORT}, {2, VIPS_FORMAT_USHORT},
      {3, VIPS_FORMAT_USHORT}, {4, VIPS_FORMAT_USHORT},
  };
  for (const Case& c : cases) {
    for (std::uint32_t side : {1280u, 50u}) {  // kept and resized
      VImage source = make(300, 200, c.bands, c.format);
      auto picture = fit_picture_png(*decode_picture(png(source)), side);
      ASSERT_TRUE(picture.has_value()) << picture.error();
      VImage back = read_back(bytes_of(*picture));
      SCOPED_TRACE(::testing::Message()
                   << c.bands << " bands, format " << c.format << ", side " << side);
      EXPECT_EQ(back.bands(), c.bands);
      EXPECT_EQ(back.format(), c.format);
      // Flat pictures keep their values through the filter, band by band.
      std::vector<double> pixel = back.getpoint(back.width() / 2, back.height() / 2);
      std::vector<double> expected = source.getpoint(0, 0);
      ASSERT_EQ(pixel.size(), expected.size());
      for (std::size_t b = 0; b < pixel.size(); ++b) {
        EXPECT_NEAR(pixel[b], expected[b], 1.0);
      }
    }
  }
}

// A picture whose every pixel differs: diagonal ramps in each band, and a fine checkerboard
// that a filter of the wrong reach or a shifted one blurs or moves visibly.
VImage busy(int width, int height, int bands, VipsBandFormat format) {
  VImage x = VImage::xyz(width, height);
  const double full = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  VImage ramp = (x[0] * (0.5 * full / width) + x[1] * (0.3 * full / height));
  VImage checks = (((x[0] / 7).floor() + (x[1] / 5).floor()) % 2) * (0.2 * full);
  std::vector<VImage> each;
  for (int b = 0; b < bands; ++b) {
    each.push_back(b % 2 == 0 ? ramp + checks : full - ramp - checks * 0.5);
  }
  VImage image = VImage::bandjoin(each).cast(format);
  const bool grey = bands <= 2;
  return image.copy(VImage::option()->set(
      "interpretation",
      grey
          ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
          : (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)));
}

// The fit's triangle filter gives the picture library's linear-kernel resize, pixel by pixel,
// within rounding, whatever the bands and the depth: at shrinks under 4, where the library
// applies the kernel alone (beyond, it averages boxes of pixels first).
TEST_F(PictureTest, FitMatchesTheLibrarysLinearResize) {
  struct Case {
    int width, height, bands;
    VipsBandFormat format;
    std::uint32_t side;
  };
  const std::vector<Case> cases = {
      {3840, 2160, 3, VIPS_FORMAT_UCHAR, 1280}, {1920, 1080, 4, VIPS_FORMAT_UCHAR, 1280},
      {1000, 700, 1, VIPS_FORMAT_UCHAR, 333},   {640, 480, 2, VIPS_FORMAT_USHORT, 500},
      {1281, 10, 3, VIPS_FORMAT_UCHAR, 1280},   {900, 1700, 3, VIPS_FORMAT_USHORT, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << ", " << c.bands
                                      << " bands, format " << c.format << ", side " << c.side);
    VImage source = busy(c.width, c.height, c.bands, c.format);
    auto picture = fit_picture_png(*decode_picture(png(source)), c.side);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    VImage back = read_back(bytes_of(*picture));
    ASSERT_EQ(back.width(), static_cast<int>(picture->width.value_or(0)));
    ASSERT_EQ(back.height(), static_cast<int>(picture->height.value_or(0)));
    VImage expected = source.cast(VIPS_FORMAT_FLOAT)
                          .resize(static_cast<double>(back.width()) / c.width,
                                  VImage::option()
                                      ->set("vscale", static_cast<double>(back.height()) / c.height)
                                      ->set("kernel", VIPS_KERNEL_LINEAR));
    ASSERT_EQ(expected.width(), back.width());
    ASSERT_EQ(expected.height(), back.height());
    const double full = c.format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    const double worst = (back.cast(VIPS_FORMAT_FLOAT) - expected).abs().max();
    // One level in 8 bits: the rounding of two filters that sum in different orders.
    EXPECT_LE(worst, full / 255.0 * 1.5);
  }
}

// A fit works in buffers kept from the one before: a picture fitted after others of other
// sizes, bands and depths comes out as it did the first time, byte for byte.
TEST_F(PictureTest, FitsAfterOtherPicturesComeOutTheSame) {
  const std::string first = png(busy(1500, 900, 3, VIPS_FORMAT_UCHAR));
  auto before = fit_picture_png(*decode_picture(first), 640);
  ASSERT_TRUE(before.has_value()) << before.error();
  for (const auto& [width, height, bands, format, side] :
       std::vector<std::tuple<int, int, int, VipsBandFormat, std::uint32_t>>{
           {3000, 2000, 4, VIPS_FORMAT_USHORT, 1280},
           {200, 100, 1, VIPS_FORMAT_UCHAR, 1280},
           {5000, 300, 2, VIPS_FORMAT_UCHAR, 100}}) {
    ASSERT_TRUE(fit_picture_png(*decode_picture(png(busy(width, height, bands, format))), side)
                    .has_value());
  }
  auto after = fit_picture_png(*decode_picture(first), 640);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->base64, before->base64);
}

// The fit reads a PNG's rows itself: whatever the file's form (palette with or without
// transparency, grey of fewer bits, 16 bits, interlaced, filtered rows), the fit's samples are
// the picture library's own decode of the file, kept at its size or shrunk, from a file and
// from bytes alike.
TEST_F(PictureTest, FitReadsEveryFormOfPngAsTheLibraryDoes) {
  struct Case {
    const char* name;
    int bands;
    VipsBandFormat format;
    vips::VOption* (*options)();
  };
  const std::vector<Case> cases = {
      {"rgb", 3, VIPS_FORMAT_UCHAR, [] { return VImage::option()->set("compression", 1); }},
      {"rgba filtered", 4, VIPS_FORMAT_UCHAR,
       [] { return VImage::option()->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL); }},
      {"palette", 3, VIPS_FORMAT_UCHAR, [] { return VImage::option()->set("palette", true); }},
      {"palette with alpha", 4, VIPS_FORMAT_UCHAR,
       [] { return VImage::option()->set("palette", true); }},
      {"grey of 2 bits", 1, VIPS_FORMAT_UCHAR, [] { return VImage::option()->set("bitdepth", 2); }},
      {"grey and alpha 16", 2, VIPS_FORMAT_USHORT, [] { return VImage::option(); }},
      {"rgb 16", 3, VIPS_FORMAT_USHORT, [] { return VImage::option(); }},
      {"interlaced", 3, VIPS_FORMAT_UCHAR, [] { return VImage::option()->set("interlace", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VImage source = busy(300, 200, c.bands, c.format);
    const std::filesystem::path file = dir_ / (std::string(c.name) + ".png");
    source.pngsave(file.c_str(), c.options()->set("strip", true));
    VImage decoded = VImage::pngload(file.c_str()).copy_memory();
    const std::string bytes = test::read_file(file);
    for (std::uint32_t side : {1280u, 120u}) {
      SCOPED_TRACE(side);
      auto from_file = load_picture_fit_png(file, side);
      ASSERT_TRUE(from_file.has_value()) << from_file.error();
      auto from_bytes = fit_picture_png(*decode_picture(bytes), side);
      ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
      EXPECT_EQ(from_bytes->base64, from_file->base64);
      VImage back = read_back(bytes_of(*from_file));
      ASSERT_EQ(back.bands(), decoded.bands());
      ASSERT_EQ(back.format(), decoded.format());
      VImage expected = side >= 300
                            ? decoded
                            : decoded.cast(VIPS_FORMAT_FLOAT)
                                  .resize(static_cast<double>(back.width()) / decoded.width(),
                                          VImage::option()
                                              ->set("vscale", static_cast<double>(back.height()) /
                                                                  decoded.height())
                                              ->set("kernel", VIPS_KERNEL_LINEAR));
      ASSERT_EQ(back.width(), expected.width());
      ASSERT_EQ(back.height(), expected.height());
      const double full = c.format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
      const double worst = (back.cast(VIPS_FORMAT_FLOAT) - expected).abs().max();
      EXPECT_LE(worst, side >= 300 ? 0.0 : full / 255.0 * 1.5);
    }
  }
}

// A damaged PNG is an error, never a picture with made-up rows: a changed byte in the pixels'
// data (its chunk's check fails) and a file cut short, from a file and from bytes.
TEST_F(PictureTest, FitRefusesADamagedPng) {
  std::string bytes = png(busy(400, 300, 3, VIPS_FORMAT_UCHAR));
  std::string changed = bytes;
  const std::size_t data = changed.find("IDAT");
  ASSERT_NE(data, std::string::npos);
  changed[data + 200] = static_cast<char>(changed[data + 200] ^ 0x55);
  for (const std::string& damaged : {changed, bytes.substr(0, bytes.size() * 2 / 3)}) {
    const std::filesystem::path file = dir_ / "damaged.png";
    test::write_file(file, damaged);
    auto from_file = load_picture_fit_png(file, 100);
    ASSERT_FALSE(from_file.has_value());
    EXPECT_NE(from_file.error().find("PNG"), std::string::npos) << from_file.error();
    auto decoded = decode_picture(damaged);
    if (decoded) {
      EXPECT_FALSE(fit_picture_png(*decoded, 100).has_value());
    }
  }
}

// A fitted file is let go once its picture is made, whether it fitted or was damaged: a
// screenshot deleted afterwards gives its space back.
TEST_F(PictureTest, AFittedFileIsNotHeldOpen) {
  const std::string bytes = png(busy(400, 300, 3, VIPS_FORMAT_UCHAR));
  const auto held = [](const std::filesystem::path& file) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      count += std::filesystem::read_symlink(entry.path(), error) == file;
    }
    return count;
  };
  for (const std::string& contents : {bytes, bytes.substr(0, bytes.size() / 2)}) {
    const std::filesystem::path file = dir_ / "held.png";
    test::write_file(file, contents);
    (void)load_picture_fit_png(file, 100);
    EXPECT_EQ(held(file), 0U) << contents.size();
  }
}

// Every pixel a box touches takes the cover, scaled from the view's units to the picture's;
// the rest of the picture keeps its colour, whatever its bands.
TEST_F(PictureTest, CoveredBoxesHideEveryPixelTheyTouch) {
  for (const int bands : {1, 2, 3, 4}) {
    SCOPED_TRACE(bands);
    const std::filesystem::path file = dir_ / ("covered-" + std::to_string(bands) + ".png");
    const VImage source = make(400, 300, bands);
    source.write_to_file(file.c_str());
    const double alpha = source.getpoint(0, 0).back();
    // A view 200 units wide: each unit is two pixels. The box spans x 20.5..60.75, y 10..30.25.
    auto picture = load_picture_cover_fit_png(file, {{10.25, 5, 20.125, 10.125}}, 200, 1280);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    VImage back = read_back(bytes_of(*picture));
    ASSERT_EQ(back.width(), 400);
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 100; ++x) {
        const bool covered = x >= 20 && x <= 60 && y >= 10 && y <= 30;
        const std::vector<double> pixel = back.getpoint(x, y);
        const bool black = pixel[0] == kCoverLevel &&
                           (bands < 3 || (pixel[1] == kCoverLevel && pixel[2] == kCoverLevel));
        ASSERT_EQ(black, covered) << x << "," << y;
        if (bands == 2 || bands == 4) {
          // The cover is opaque; outside it the source's own alpha stays.
          ASSERT_EQ(pixel.back(), covered ? 255 : alpha) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(PictureTest, JpegDecodesToo) {
  auto picture = fit_picture_png(*decode_picture(encode(make(2000, 1000, 3), ".jpg")), 1000);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->width, 1000u);
  EXPECT_EQ(picture->height, 500u);
  EXPECT_EQ(read_back(bytes_of(*picture)).bands(), 3);
}

TEST_F(PictureTest, DecodeRefusesWhatIsNotPngOrJpeg) {
  EXPECT_FALSE(decode_picture("").has_value());
  EXPECT_FALSE(decode_picture("GIF89a....").has_value());
  EXPECT_FALSE(decode_picture(encode(make(8, 8, 3), ".webp")).has_value());
  EXPECT_FALSE(decode_picture("\x89PNG\r\n\x1a\n but no more").has_value());
  EXPECT_FALSE(decode_picture_base64("not base64").has_value());
  EXPECT_TRUE(
      decode_picture_base64(" \n" + base64_encode(png(make(3, 2, 3))) + "\r\n").has_value());
}

TEST_F(PictureTest, LoadChoosesTheDecoderByExtension) {
  std::string png_bytes = png(make(2560, 1440, 4));
  std::string jpeg_bytes = encode(make(640, 480, 3), ".jpg");
  test::write_file(dir_ / "upper.PNG", png_bytes);
  test::write_file(dir_ / "photo.JPeG", jpeg_bytes);
  test::write_file(dir_ / "photo.jpg", jpeg_bytes);
  test::write_file(dir_ / "png-named.jpg", png_bytes);
  test::write_file(dir_ / "jpeg-named.png", jpeg_bytes);
  test::write_file(dir_ / "no-extension", png_bytes);
  test::write_file(dir_ / "other.gif", png_bytes);
  test::write_file(dir_ / "truncated.png", png_bytes.substr(0, png_bytes.size() / 2));

  auto upper = load_picture_fit_png(dir_ / "upper.PNG", 1280);
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(upper->width, 1280u);
  EXPECT_EQ(upper->height, 720u);
  EXPECT_EQ(read_back(bytes_of(*upper)).bands(), 4);

  for (const char* name : {"photo.JPeG", "photo.jpg"}) {
    auto photo = load_picture_fit_png(dir_ / name, 320);
    ASSERT_TRUE(photo.has_value()) << name << ": " << photo.error();
    EXPECT_EQ(photo->width, 320u);
    EXPECT_EQ(photo->height, 240u);
    EXPECT_EQ(photo->mime_type, "image/png");
  }

  for (const char* name : {"png-named.jpg", "jpeg-named.png", "no-extension", "other.gif",
                           "truncated.png", "missing.png"}) {
    auto failed = load_picture_fit_png(dir_ / name, 1280);
    ASSERT_FALSE(failed.has_value()) << name;
    EXPECT_FALSE(failed.error().empty()) << name;
  }
}

// The JPEG's start-of-frame segment: baseline (SOF0), never progressive, three components.
void expect_baseline_rgb(const std::string& jpeg) {
  std::size_t sof0 = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof0, std::string::npos);
  EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos);
  // marker (2), length (2), precision (1), height (2), width (2), components (1)
  ASSERT_GT(jpeg.size(), sof0 + 9);
  EXPECT_EQ(static_cast<int>(jpeg[sof0 + 9]), 3);
}

TEST_F(PictureTest, CompactFitsTo1280AsBaselineRgbJpeg) {
  struct Case {
    int width, height, bands;
    VipsBandFormat format;
    std::uint32_t out_width, out_height;
  };
  const std::vector<Case> cases = {
      {1280, 1280, 3, VIPS_FORMAT_UCHAR, 1280, 1280}, {1281, 10, 3, VIPS_FORMAT_UCHAR, 1280, 10},
      {2560, 1440, 4, VIPS_FORMAT_UCHAR, 1280, 720},  {300, 200, 1, VIPS_FORMAT_UCHAR, 300, 200},
      {300, 200, 2, VIPS_FORMAT_UCHAR, 300, 200},     {300, 200, 3, VIPS_FORMAT_USHORT, 300, 200},
      {300, 200, 2, VIPS_FORMAT_USHORT, 300, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << ", " << c.bands << " bands, format " << c.format);
    auto picture =
        compact_picture_jpeg(base64_encode(png(make(c.width, c.height, c.bands, c.format))));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->mime_type, "image/jpeg");
    EXPECT_EQ(picture->width, c.out_width);
    EXPECT_EQ(picture->height, c.out_height);
    std::string jpeg = bytes_of(*picture);
    expect_baseline_rgb(jpeg);
    VImage back = read_back(jpeg);
    EXPECT_EQ(back.bands(), 3);
    EXPECT_EQ(back.width(), static_cast<int>(c.out_width));
  }
  // JPEG in, JPEG out.
  auto from_jpeg = compact_picture_jpeg(base64_encode(encode(make(1600, 900, 3), ".jpg")));
  ASSERT_TRUE(from_jpeg.has_value());
  EXPECT_EQ(from_jpeg->width, 1280u);
  EXPECT_EQ(from_jpeg->height, 720u);
}

TEST_F(PictureTest, CompactDropsAlphaWithoutBlending) {
  // Fully transparent: blending over any background would change the colour.
  VImage transparent = VImage::black(64, 64, VImage::option()->set("bands", 4))
                           .linear({1, 1, 1, 1}, {200, 100, 50, 0})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  auto picture = compact_picture_jpeg(base64_encode(png(transparent)));
  ASSERT_TRUE(picture.has_value());
  VImage back = read_back(bytes_of(*picture));
  ASSERT_EQ(back.bands(), 3);
  std::vector<double> pixel = back.getpoint(32, 32);
  EXPECT_NEAR(pixel[0], 200, 3);
  EXPECT_NEAR(pixel[1], 100, 3);
  EXPECT_NEAR(pixel[2], 50, 3);
}

TEST_F(PictureTest, CompactRefusesWhatItCannotRead) {
  for (std::string text : {std::string(""), std::string("###"), std::string("Zg"),
                           base64_encode("plain text"), base64_encode("\x89PNG\r\n\x1a\nbroken")}) {
    EXPECT_FALSE(compact_picture_jpeg(text).has_value()) << text;
  }
  // White space around the text is trimmed.
  EXPECT_TRUE(compact_picture_jpeg("\n " + base64_encode(png(make(4, 4, 3))) + " \n").has_value());
}

TEST_F(PictureTest, CompactTriesLowerQualitiesUnderTheByteLimit) {
  // Noise compresses badly, so the three qualities give clearly different sizes.
  std::mt19937 random(7);
  std::string noise(400 * 300 * 3, '\0');
  for (char& byte : noise) {
    byte = static_cast<char>(random());
  }
  VImage source =
      VImage::new_from_memory(noise.data(), noise.size(), 400, 300, 3, VIPS_FORMAT_UCHAR)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  std::string text = base64_encode(png(source));
  auto reference = [&](int quality) {
    return encode(source, ".jpg",
                  VImage::option()
                      ->set("Q", quality)
                      ->set("optimize_coding", false)
                      ->set("interlace", false)
                      ->set("strip", true));
  };
  std::string q72 = reference(72), q50 = reference(50), q35 = reference(35);
  ASSERT_GT(q72.size(), q50.size());
  ASSERT_GT(q50.size(), q35.size());

  struct Case {
    std::size_t limit;
    const std::string* expected;  // nullptr: no picture
  };
  const std::vector<Case> cases = {
      {kJpegMaxBytes, &q72},  {q72.size(), &q72}, {q72.size() - 1, &q50},    {q50.size(), &q50},
      {q50.size() - 1, &q35}, {q35.size(), &q35}, {q35.size() - 1, nullptr},
  };
  for (const Case& c : cases) {
    auto picture = compact_picture_jpeg(text, c.limit);
    if (c.expected == nullptr) {
      EXPECT_FALSE(picture.has_value()) << c.limit;
      continue;
    }
    ASSERT_TRUE(picture.has_value()) << c.limit;
    EXPECT_EQ(bytes_of(*picture), *c.expected) << c.limit;
    EXPECT_EQ(picture->width, 400u);
    EXPECT_EQ(picture->height, 300u);
  }
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "-_-_",
                          "====", "Z===", "Zm8=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  std::mt19937 random(3);
  for (std::size_t length = 0; length < 64; ++length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(random());
    }
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace nrv
