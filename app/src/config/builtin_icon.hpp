#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "nrv/framework/geometry.hpp"

namespace nrv::app {

// A PNG as RGBA pixels; a picture without alpha comes out opaque.
std::expected<framework::RgbaImage, std::string> decode_png_rgba(
    std::span<const unsigned char> png);

// The application icon built into the program, for windows that set none of their own. A
// failure is logged as a warning and leaves windows without an icon.
std::optional<framework::RgbaImage> load_default_window_icon();

}  // namespace nrv::app
