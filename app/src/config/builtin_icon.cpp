/*
 * Decodes the built-in window icon with libvips into the framework's RGBA pixel buffer. The
 * library is started once per process, on the first decode. A failed start is remembered and
 * returned by every later decode. load_default_window_icon turns any failure into one warning and
 * no icon.
 */
#include "config/builtin_icon.hpp"

#include <cstring>
#include <mutex>

#include <glib.h>
#include <vips/vips8>

#include "config/builtin_embedded.hpp"
#include "nrv/base/log.hpp"

namespace nrv::app {
namespace {

// Null on success, else the remembered failure text; call_once makes concurrent first callers wait
// for the single initialisation.
const std::string* start_vips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("norvessa") != 0) {
      failure = std::string("the picture library couldn't start: ") + vips_error_buffer();
      vips_error_clear();
    }
  });
  return failure.empty() ? nullptr : &failure;
}

}  // namespace

std::expected<framework::RgbaImage, std::string> decode_png_rgba(
    std::span<const unsigned char> png) {
  if (const auto* failure = start_vips()) {
    return std::unexpected(*failure);
  }
  try {
    vips::VImage image = vips::VImage::new_from_buffer(
        png.data(), png.size(), "", vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() == 3) {
      image = image.bandjoin_const({255});
    }
    image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() != 4) {
      return std::unexpected(std::string("the icon is not an RGB picture"));
    }
    std::size_t size = 0;
    // write_to_memory hands back a glib allocation of width × height × 4 bytes, so a 32×32 icon
    // gives 4096 bytes. The bytes are copied into the vector and the allocation is freed with
    // g_free.
    void* memory = image.write_to_memory(&size);
    framework::RgbaImage rgba;
    rgba.width = static_cast<std::uint32_t>(image.width());
    rgba.height = static_cast<std::uint32_t>(image.height());
    rgba.pixels.resize(size);
    std::memcpy(rgba.pixels.data(), memory, size);
    g_free(memory);
    return rgba;
  } catch (const vips::VError& error) {
    std::string text = error.what();
    // Trailing newlines and spaces are cut from the library's message so it fits on one log line.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return std::unexpected(text);
  }
}

std::optional<framework::RgbaImage> load_default_window_icon() {
  const auto& icon = embedded::window_icon();
  auto decoded = icon.empty() ? std::expected<framework::RgbaImage, std::string>(
                                    std::unexpected(std::string("no icon is built in")))
                              : decode_png_rgba(icon.front().bytes);
  if (!decoded) {
    nrv::log_warn("norvessa_desktop_lib",
                  "failed to load the default window icon from the application icon resource: {}",
                  decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace nrv::app
