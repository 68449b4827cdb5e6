#pragma once

// Writes a picture as a PNG file the engine asked for. The file's folder must exist and be the
// user's own; the file appears whole or not at all, even when the helper is ended meanwhile.

#include <expected>
#include <filesystem>
#include <functional>

#include "envelope.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

// Gives the picture's rows, top to bottom, to the sink it is handed.
using RowSource = std::function<std::expected<void, HelperError>(const RowSink& sink)>;

// The folder is checked before `rows` is asked for anything. Nothing but the whole picture is ever
// left in the folder.
std::expected<void, HelperError> write_png_file(const std::filesystem::path& path, long width,
                                                long height, const RowSource& rows);

// Removes at once the named file of a picture being written, for the alarm that ends an
// overrunning command. Safe in a signal handler; does nothing when there is none.
void forget_unfinished_picture_now();

}  // namespace nrv::desktop
