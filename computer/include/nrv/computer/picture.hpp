#pragma once

// Fitting screenshots for the assistant: shrink to a square of a given side and encode as PNG,
// or re-encode as a JPEG small enough for a result. Plain blocking functions: callers run them
// on the blocking pool, never on the relay's threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// Side of the square compact_picture_jpeg fits pictures to.
inline constexpr std::uint32_t kCompactPictureSide = 1280;
// JPEG qualities tried, in order, and the largest JPEG accepted.
inline constexpr std::array<int, 3> kJpegQualities{72, 50, 35};
inline constexpr std::size_t kJpegMaxBytes = 3'000'000;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The fitting rule: f = min(side / w, side / h); each side w × f, h × f rounded to the nearest
// integer (halves away from zero) and at least 1. Pictures already inside the square keep
// their size.
PictureSize fit_size(PictureSize size, std::uint32_t side);

// A decoded picture (grey, grey with alpha, RGB or RGBA; 8 or 16 bits per channel).
class DecodedPicture {
 public:
  struct Data;
  explicit DecodedPicture(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  PictureSize size() const;
  std::uint32_t width() const { return size().width; }
  std::uint32_t height() const { return size().height; }
  const Data& data() const { return *data_; }

 private:
  std::shared_ptr<const Data> data_;
};

// Decodes PNG or JPEG bytes, the format recognised from the content; the library's error text
// otherwise.
std::expected<DecodedPicture, std::string> decode_picture(std::string_view bytes);
// Trims white space, decodes standard base64 (padding required), then decode_picture.
std::optional<DecodedPicture> decode_picture_base64(std::string_view text);

// Shrinks the picture to fit a square of `max_side` (0 counts as 1) when it is larger, and
// encodes it as PNG keeping its pixel layout.
std::expected<EnginePicture, std::string> fit_picture_png(const DecodedPicture& picture,
                                                          std::uint32_t max_side);

// Decodes a PNG or JPEG file, the format chosen from the name's extension alone (any letter
// case), then fit_picture_png.
std::expected<EnginePicture, std::string> load_picture_fit_png(const std::filesystem::path& path,
                                                               std::uint32_t max_side);

// A box of what a picture shows, in the units of the view it shows (a page's CSS pixels).
struct PictureBox {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PictureBox&) const = default;
};

// What covers a part of a picture that must not be seen: every channel at 0 (black), fully
// opaque.
inline constexpr std::uint8_t kCoverLevel = 0;

// Decodes a PNG file, covers each box (a view `view_width` wide spans the picture's width; every
// pixel the box touches is covered), then fits and encodes as fit_picture_png does.
std::expected<EnginePicture, std::string> load_picture_cover_fit_png(
    const std::filesystem::path& path, const std::vector<PictureBox>& boxes, double view_width,
    std::uint32_t max_side);

// Re-encodes a base64 PNG or JPEG as a baseline RGB JPEG fitted to 1280, trying the qualities
// 72, 50, 35 until one is at most `max_bytes`. Nothing for bad base64, an undecodable picture,
// an encoder failure or a picture still too large.
std::optional<EnginePicture> compact_picture_jpeg(std::string_view base64,
                                                  std::size_t max_bytes = kJpegMaxBytes);

}  // namespace nrv
