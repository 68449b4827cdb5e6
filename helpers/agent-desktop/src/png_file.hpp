#pragma once

// Writes a picture as a PNG file the engine asked for. The file's folder must exist and be the
// user's own; the file appears whole or not at all.

#include <expected>
#include <filesystem>
#include <functional>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// Gives the picture's rows, top to bottom, to the sink it is handed.
using RowSource = std::function<std::expected<void, HelperError>(const RowSink& sink)>;

// The folder is checked before `rows` is asked for anything.
std::expected<void, HelperError> write_png_file(const std::filesystem::path& path, long width,
                                                long height, const RowSource& rows);

}  // namespace nrv::desktop
