#include "nrv/computer/picture.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>
#include <vips/vips8>

#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "picture_shrink.hpp"
#include "png_encoder.hpp"
#include "png_rows.hpp"

namespace nrv {

enum class PictureFormat { Png, Jpeg };

// The encoded bytes and what their header says. Each use decodes afresh and streams from top to
// bottom, which is much faster than decoding the whole picture into memory first.
struct DecodedPicture::Data {
  std::string bytes;
  PictureFormat format;
  PictureSize size;
};

namespace {

using vips::VError;
using vips::VImage;

constexpr int kPictureWorkers = 2;
// Rows pulled from the decoder at once when the library does not say how many suit it.
constexpr int kRowsAtOnce = 16;

// libvips starts once per process, whichever thread needs it first.
const std::string* start_vips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("norvessa") != 0) {
      failure = std::string("The picture library couldn't start: ") + vips_error_buffer();
      vips_error_clear();
      return;
    }
    // Every picture is new; cached operations would only hold memory.
    vips_cache_set_max(0);
    // Each worker thread fills buffers of its own; on pictures of a screen's size (full HD or
    // 4K) the fresh memory of more workers cost more than their share of the work saved: a
    // full-HD fit took about half as long on two workers as on eight.
    vips_concurrency_set(kPictureWorkers);
  });
  return failure.empty() ? nullptr : &failure;
}

// The library keeps one error buffer for the process and appends to it; clear it so that the
// next failure's text is its own.
void clear_errors() { vips_error_clear(); }

std::string error_text(const VError& error) {
  clear_errors();
  // The buffer holds a line for each step that gave up; keep them all, on one line.
  std::string text;
  std::string_view rest = error.what();
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim_unicode(rest.substr(0, end));
    if (!line.empty()) {
      text += text.empty() ? "" : "; ";
      text += line;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return text.empty() ? std::string("The picture couldn't be processed.") : text;
}

vips::VOption* load_options() {
  // Sequential: decode while resizing, top to bottom. Fail on errors, so a damaged file is an
  // error and not a picture with grey rows at the bottom.
  return VImage::option()
      ->set("access", VIPS_ACCESS_SEQUENTIAL)
      ->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// A blob that points at bytes the caller keeps alive for the blob's whole life.
struct BorrowedBlob {
  explicit BorrowedBlob(std::string_view bytes)
      : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BorrowedBlob() { vips_area_unref(VIPS_AREA(blob)); }
  BorrowedBlob(const BorrowedBlob&) = delete;
  BorrowedBlob& operator=(const BorrowedBlob&) = delete;
  VipsBlob* blob;
};

VImage load_buffer(const BorrowedBlob& blob, PictureFormat format) {
  return format == PictureFormat::Png ? VImage::pngload_buffer(blob.blob, load_options())
                                      : VImage::jpegload_buffer(blob.blob, load_options());
}

std::optional<PictureFormat> sniff_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) {
    return PictureFormat::Png;
  }
  if (bytes.starts_with("\xFF\xD8\xFF")) {
    return PictureFormat::Jpeg;
  }
  return std::nullopt;
}

// CMYK JPEGs come out of the decoder as four CMYK bands; everything else here is grey or RGB,
// with or without alpha.
VImage plain_colours(VImage image) {
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  return image;
}

VImage fit_image(VImage image, std::uint32_t side) {
  PictureSize from{static_cast<std::uint32_t>(image.width()),
                   static_cast<std::uint32_t>(image.height())};
  PictureSize to = fit_size(from, side);
  if (to == from) {
    return image;
  }
  VipsBandFormat format = image.format();
  if (format == VIPS_FORMAT_USHORT) {
    // The library's 16-bit resampling works in fixed point and darkens a flat picture by about
    // 0.05 %; floating point keeps the values.
    image = image.cast(VIPS_FORMAT_FLOAT);
  }
  VImage resized = image.resize(static_cast<double>(to.width) / from.width,
                                VImage::option()
                                    ->set("vscale", static_cast<double>(to.height) / from.height)
                                    ->set("kernel", VIPS_KERNEL_LINEAR));
  if (static_cast<std::uint32_t>(resized.width()) != to.width ||
      static_cast<std::uint32_t>(resized.height()) != to.height) {
    // The library rounds its own way; the fitting rule decides the size.
    resized = resized.embed(0, 0, static_cast<int>(to.width), static_cast<int>(to.height),
                            VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  if (format == VIPS_FORMAT_USHORT) {
    resized = resized.rint().cast(VIPS_FORMAT_USHORT);
  }
  return resized;
}

struct GBytes {
  void* data = nullptr;
  std::size_t size = 0;
  GBytes() = default;
  ~GBytes() { g_free(data); }
  GBytes(const GBytes&) = delete;
  GBytes& operator=(const GBytes&) = delete;
  std::string_view view() const { return {static_cast<const char*>(data), size}; }
};

// What a fit works in, kept by each thread that fits pictures for its next one: the memory of a
// screen's rows and of its file would otherwise be fresh pages, cleared by the kernel, each time.
struct FitWork {
  picture_detail::PngRows rows;
  picture_detail::TriangleShrink shrink;
  picture_detail::PngEncoder png;
};

FitWork& fit_work() {
  thread_local FitWork work;
  return work;
}

struct RegionUnref {
  void operator()(VipsRegion* region) const { g_object_unref(region); }
};

// Hands each row of the picture to `each`, top to bottom, decoding as it goes on this thread
// alone: the decoder is sequential anyway, and handing strips between worker threads cost more
// than the work they shared.
template <typename Each>
void each_row(const VImage& image, Each&& each) {
  std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(image.get_image()));
  int tile_width = 0;
  int tile_height = 0;
  int lines = 0;
  vips_get_tile_size(image.get_image(), &tile_width, &tile_height, &lines);
  lines = lines > 0 ? lines : kRowsAtOnce;
  for (int top = 0; top < image.height(); top += lines) {
    VipsRect rows{0, top, image.width(), std::min(lines, image.height() - top)};
    if (vips_region_prepare(region.get(), &rows) != 0) {
      throw VError();
    }
    const VipsPel* row = region->data;
    for (int y = 0; y < rows.height; ++y, row += region->bpl) {
      each(row);
    }
  }
}

// The samples a PNG holds: grey, grey and alpha, RGB or RGBA, of 8 or 16 bits.
VImage png_samples(VImage image) {
  image = plain_colours(image);
  if (image.bands() > 4) {
    image = image.extract_band(0, VImage::option()->set("n", 4));
  }
  if (image.format() != VIPS_FORMAT_UCHAR && image.format() != VIPS_FORMAT_USHORT) {
    image = image.cast(VIPS_FORMAT_UCHAR);
  }
  return image;
}

// Shrinks (with the triangle filter) and encodes in one pass over the decoded rows, which
// `rows` hands over top to bottom; it says false when the decoder failed.
template <typename Sample, typename Rows>
bool shrink_and_encode(PictureSize from, int bands, PictureSize to, FitWork& work, Rows&& rows,
                       bool& written) {
  work.shrink.start(from.width, from.height, to.width, to.height, bands);
  return rows([&](const unsigned char* row) {
    work.shrink.add_row(reinterpret_cast<const Sample*>(row));
    while (work.shrink.has_row()) {
      written = work.png.add_row(work.shrink.take_row<Sample>()) && written;
    }
  });
}

// The fit of any decoder's rows: `rows` as above, and the decoder's error text when it says
// false.
template <typename Rows, typename Failure>
std::expected<EnginePicture, std::string> fit_rows(PictureSize from, int bands, bool sixteen,
                                                   std::uint32_t max_side, Rows&& rows,
                                                   Failure&& failure) {
  const std::uint32_t side = max_side == 0 ? 1 : max_side;
  const PictureSize to = fit_size(from, side);
  FitWork& work = fit_work();
  // The bit depth follows the pixels: 16-bit pictures stay 16-bit.
  bool written = work.png.start(picture_detail::PngLayout{
      .width = to.width, .height = to.height, .bands = bands, .bit_depth = sixteen ? 16 : 8});
  if (!written) {
    return std::unexpected(std::string("The picture couldn't be encoded as PNG."));
  }
  bool decoded = true;
  if (to == from) {
    decoded = rows([&](const unsigned char* row) { written = work.png.add_row(row) && written; });
  } else {
    decoded = sixteen ? shrink_and_encode<std::uint16_t>(from, bands, to, work, rows, written)
                      : shrink_and_encode<std::uint8_t>(from, bands, to, work, rows, written);
  }
  if (!decoded) {
    return std::unexpected(failure());
  }
  if (!written || !work.png.finish()) {
    return std::unexpected(std::string("The picture couldn't be encoded as PNG."));
  }
  EnginePicture picture;
  picture.base64 = base64_encode(work.png.bytes());
  picture.mime_type = "image/png";
  picture.width = to.width;
  picture.height = to.height;
  return picture;
}

std::expected<EnginePicture, std::string> fit_loaded_png(VImage image, std::uint32_t max_side) {
  image = png_samples(image);
  const PictureSize from{static_cast<std::uint32_t>(image.width()),
                         static_cast<std::uint32_t>(image.height())};
  // The library throws on a damaged picture; the caller turns that into the error.
  return fit_rows(
      from, image.bands(), image.format() == VIPS_FORMAT_USHORT, max_side,
      [&](auto&& each) {
        each_row(image, each);
        return true;
      },
      [] { return std::string(); });
}

// A PNG's rows straight from libpng; interlaced files through the picture library.
template <typename Source>
std::expected<EnginePicture, std::string> fit_png(const Source& source, std::uint32_t max_side,
                                                  VImage (*load)(const Source&)) {
  picture_detail::PngRows& rows = fit_work().rows;
  // Not held past this picture: an open file keeps a deleted screenshot's space on the disk.
  struct Closing {
    picture_detail::PngRows& rows;
    ~Closing() { rows.close(); }
  } closing{rows};
  switch (rows.open(source)) {
    case picture_detail::PngRows::Opened::Interlaced:
      return fit_loaded_png(load(source), max_side);
    case picture_detail::PngRows::Opened::Failed:
      return std::unexpected("The PNG couldn't be read: " + rows.error() + ".");
    case picture_detail::PngRows::Opened::Rows:
      break;
  }
  return fit_rows(
      PictureSize{rows.width(), rows.height()}, rows.bands(), rows.bit_depth() == 16, max_side,
      [&](auto&& each) {
        for (std::uint32_t y = 0; y < rows.height(); ++y) {
          const unsigned char* row = rows.next_row();
          if (row == nullptr) {
            return false;
          }
          each(row);
        }
        return rows.finish();
      },
      [&] { return "The PNG couldn't be read: " + rows.error() + "."; });
}

// Eight-bit RGB: alpha dropped without blending, grey spread to three bands.
VImage rgb8(VImage image) {
  image = plain_colours(image);
  if (image.bands() == 2 || image.bands() == 4) {
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) {
    image = image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  }
  if (image.bands() == 1) {
    image = VImage::bandjoin({image, image, image});
  }
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

PictureSize fit_size(PictureSize size, std::uint32_t side) {
  if (size.width <= side && size.height <= side) {
    return size;
  }
  double w = size.width, h = size.height;
  double factor = std::min(side / w, side / h);
  auto scaled = [](double value) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(value)));
  };
  return {scaled(w * factor), scaled(h * factor)};
}

PictureSize DecodedPicture::size() const { return data_->size; }

std::expected<DecodedPicture, std::string> decode_picture(std::string_view bytes) {
  if (const std::string* failure = start_vips()) {
    return std::unexpected(*failure);
  }
  clear_errors();
  std::optional<PictureFormat> format = sniff_format(bytes);
  if (!format) {
    return std::unexpected("The picture is neither PNG nor JPEG.");
  }
  auto data = std::make_shared<DecodedPicture::Data>();
  data->bytes.assign(bytes);
  data->format = *format;
  try {
    BorrowedBlob blob(data->bytes);
    VImage header = load_buffer(blob, data->format);
    data->size = {static_cast<std::uint32_t>(header.width()),
                  static_cast<std::uint32_t>(header.height())};
  } catch (const VError& error) {
    return std::unexpected(error_text(error));
  }
  return DecodedPicture(std::move(data));
}

std::optional<DecodedPicture> decode_picture_base64(std::string_view text) {
  std::optional<std::string> bytes = base64_decode(trim_unicode(text));
  if (!bytes) {
    return std::nullopt;
  }
  auto picture = decode_picture(*bytes);
  if (!picture) {
    return std::nullopt;
  }
  return std::move(*picture);
}

std::expected<EnginePicture, std::string> fit_picture_png(const DecodedPicture& picture,
                                                          std::uint32_t max_side) {
  if (const std::string* failure = start_vips()) {
    return std::unexpected(*failure);
  }
  clear_errors();
  try {
    if (picture.data().format == PictureFormat::Png) {
      // The loader keeps the blob; the bytes live as long as the picture.
      return fit_png<std::string_view>(picture.data().bytes, max_side,
                                       [](const std::string_view& bytes) {
                                         BorrowedBlob blob(bytes);
                                         return VImage::pngload_buffer(blob.blob, load_options());
                                       });
    }
    BorrowedBlob blob(picture.data().bytes);
    return fit_loaded_png(load_buffer(blob, picture.data().format), max_side);
  } catch (const VError& error) {
    return std::unexpected(error_text(error));
  }
}

std::expected<EnginePicture, std::string> load_picture_fit_png(const std::filesystem::path& path,
                                                               std::uint32_t max_side) {
  if (const std::string* failure = start_vips()) {
    return std::unexpected(*failure);
  }
  clear_errors();
  // The name decides the format, never the content.
  const std::string extension = ascii_lower(path.extension().string());
  try {
    if (extension == ".png") {
      return fit_png<std::filesystem::path>(path, max_side, [](const std::filesystem::path& file) {
        return VImage::pngload(file.c_str(), load_options());
      });
    }
    if (extension == ".jpg" || extension == ".jpeg") {
      return fit_loaded_png(VImage::jpegload(path.c_str(), load_options()), max_side);
    }
  } catch (const VError& error) {
    return std::unexpected(error_text(error));
  }
  return std::unexpected(
      fmt::format("\"{}\": the picture format can't be told from the file name.", path.string()));
}

std::expected<EnginePicture, std::string> load_picture_cover_fit_png(
    const std::filesystem::path& path, const std::vector<PictureBox>& boxes, double view_width,
    std::uint32_t max_side) {
  if (const std::string* failure = start_vips()) {
    return std::unexpected(*failure);
  }
  clear_errors();
  try {
    VImage image = plain_colours(VImage::pngload(path.c_str(), load_options())).copy_memory();
    const double scale = view_width > 0 ? image.width() / view_width : 1.0;
    // Colour bands at the cover level; an alpha band (the second of grey, the fourth of RGB) at
    // its fullest, so nothing under it shows through.
    const bool alpha = image.bands() == 2 || image.bands() == 4;
    const double full = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    std::vector<double> ink(static_cast<std::size_t>(image.bands()), kCoverLevel);
    if (alpha) {
      ink.back() = full;
    }
    for (const PictureBox& box : boxes) {
      const double left = std::max(0.0, std::floor(box.left * scale));
      const double top = std::max(0.0, std::floor(box.top * scale));
      const double right =
          std::min<double>(image.width(), std::ceil((box.left + box.width) * scale));
      const double bottom =
          std::min<double>(image.height(), std::ceil((box.top + box.height) * scale));
      if (right <= left || bottom <= top) {
        continue;
      }
      image.draw_rect(ink, static_cast<int>(left), static_cast<int>(top),
                      static_cast<int>(right - left), static_cast<int>(bottom - top),
                      VImage::option()->set("fill", true));
    }
    return fit_loaded_png(image, max_side);
  } catch (const VError& error) {
    return std::unexpected(error_text(error));
  }
}

std::optional<EnginePicture> compact_picture_jpeg(std::string_view base64, std::size_t max_bytes) {
  std::optional<DecodedPicture> picture = decode_picture_base64(base64);
  if (!picture) {
    return std::nullopt;
  }
  try {
    BorrowedBlob blob(picture->data().bytes);
    for (int quality : kJpegQualities) {
      // Each quality decodes and encodes afresh: the first one nearly always fits, and
      // streaming it through is faster than holding the decoded picture in memory.
      VImage rgb = rgb8(fit_image(load_buffer(blob, picture->data().format), kCompactPictureSide));
      GBytes jpeg;
      rgb.write_to_buffer(".jpg", &jpeg.data, &jpeg.size,
                          VImage::option()
                              ->set("Q", quality)
                              ->set("optimize_coding", false)
                              ->set("interlace", false)
                              ->set("strip", true));
      if (jpeg.size <= max_bytes) {
        EnginePicture out;
        out.base64 = base64_encode(jpeg.view());
        out.mime_type = "image/jpeg";
        out.width = static_cast<std::uint32_t>(rgb.width());
        out.height = static_cast<std::uint32_t>(rgb.height());
        return out;
      }
    }
  } catch (const VError&) {
    clear_errors();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nrv
