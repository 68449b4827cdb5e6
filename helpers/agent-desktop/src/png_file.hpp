#pragma once

// Writes a picture as a PNG file the engine asked for. The file's folder must exist and be the
// user's own; the file appears whole or not at all.

#include <expected>
#include <filesystem>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

std::expected<void, HelperError> write_png_file(const std::filesystem::path& path,
                                                const Picture& picture);

}  // namespace nrv::desktop
