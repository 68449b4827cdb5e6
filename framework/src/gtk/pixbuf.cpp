/*
 * Turns an RGBA picture into a GDK pixbuf with 8-bit channels and alpha, rows packed at four bytes
 * per pixel.
 */
#include "gtk/pixbuf.hpp"

namespace nrv::framework::gtk {

GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  // A 2×3 picture must carry exactly 24 bytes; a zero side or any other count gives null.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  const GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

}  // namespace nrv::framework::gtk
