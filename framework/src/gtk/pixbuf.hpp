#pragma once

// The framework's RGBA pictures as GDK pixbufs (window and tray icons).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gtk/gobject_ptr.hpp"
#include "nrv/framework/geometry.hpp"

namespace nrv::framework::gtk {

// Null when the picture's size and pixels do not agree.
GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image);

}  // namespace nrv::framework::gtk
