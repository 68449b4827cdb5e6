/*
 * Takes screenshots through the helper, loads them fitted to a size, and records how picture
 * pixels map back to screen points. take_desktop_screenshot makes a temporary folder, has the
 * helper write the shot into it, and loads and fits the file on the blocking pool. It then stores
 * or clears the frame under frame_key in the helper's tables, under tables_mutex. list_displays
 * and primary_display give the primary display's bounds to callers that size the screen.
 */
#include "engine/desktop_screenshots.hpp"

#include <cmath>
#include <fstream>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/temp_folder.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// The fitted picture, or its load error, together with the file's own width.
struct LoadedShot {
  std::expected<EnginePicture, std::string> picture;
  std::optional<std::uint32_t> shot_width;  // before fitting, when the file says it
};

// The width in a PNG file's header chunk.
std::optional<std::uint32_t> png_width(const std::filesystem::path& path) {
  // The first 24 bytes cover the 8-byte signature, the first chunk's length and type, and the
  // 4-byte width at offset 16; a shorter file gives nothing.
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
    return std::nullopt;
  }
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(std::begin(kSignature), std::end(kSignature), head) ||
      std::string_view(reinterpret_cast<const char*>(head + 12), 4) != "IHDR") {
    return std::nullopt;
  }
  // The width is stored big-endian, so the first of the four bytes is the most significant.
  return (std::uint32_t{head[16]} << 24) | (std::uint32_t{head[17]} << 16) |
         (std::uint32_t{head[18]} << 8) | std::uint32_t{head[19]};
}

// Decoding and encoding a screenshot blocks for tens of milliseconds: it runs on the blocking
// pool, off the relay's threads.
asio::awaitable<std::optional<LoadedShot>> load_on_pool(std::filesystem::path path,
                                                        std::uint32_t side) {
  // Any exception from loading or from the pool is swallowed and returns nullopt, which the caller
  // treats as a failed shot.
  try {
    auto load = [path = std::move(path), side] {
      return LoadedShot{load_picture_fit_png(path, side), png_width(path)};
    };
    co_return co_await run_blocking(std::move(load));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

// The first object with a truthy "is_primary" wins; if its bounds don't read, found is true with
// no bounds. The whole reply is kept so the caller can check ok and error.
DisplayAnswer primary_display(Envelope reply) {
  DisplayAnswer answer;
  if (reply.data.is_array()) {
    for (const Json& item : reply.data) {
      if (item.is_object() && is_truthy(json_map_get(item, "is_primary"))) {
        answer.found = true;
        answer.bounds = read_rect(json_map_get(item, "bounds"));
        break;
      }
    }
  }
  answer.reply = std::move(reply);
  return answer;
}

asio::awaitable<DisplayAnswer> list_displays(SharedHelperRunner runner, CancellationToken cancel) {
  std::vector<std::string> command;
  command.emplace_back("list-displays");
  Envelope reply =
      co_await run_helper_plain(std::move(runner), std::move(command), std::move(cancel));
  co_return primary_display(std::move(reply));
}

// With an area the frame starts at its corner, and the scale is area width over fitted width: 2000
// over 1000 gives 2. Without one it starts at 0, 0 and uses the file's width: 2880 fitted to 1440
// gives 2.
std::optional<PictureFrame> shot_frame(const std::optional<ScreenRect>& area,
                                       const EnginePicture& picture,
                                       std::optional<std::uint32_t> shot_width) {
  const std::uint32_t fitted_width = picture.width.value_or(0);
  if (fitted_width == 0 || picture.height.value_or(0) == 0) {
    return std::nullopt;
  }
  if (area) {
    return PictureFrame{area->x, area->y, area->width / static_cast<double>(fitted_width)};
  }
  if (!shot_width || *shot_width == 0) {
    return std::nullopt;
  }
  return PictureFrame{0, 0, static_cast<double>(*shot_width) / static_cast<double>(fitted_width)};
}

// A side that is not finite or is below 1 gives the maximum, fractions are cut (800.7 gives 800),
// and anything at or above the maximum is capped.
std::uint32_t requested_shot_side(double requested) {
  if (!std::isfinite(requested) || requested < 1) {
    return kMaxShotSide;
  }
  const double whole = std::trunc(requested);
  return whole >= kMaxShotSide ? kMaxShotSide : static_cast<std::uint32_t>(whole);
}

asio::awaitable<std::optional<EnginePicture>> take_desktop_screenshot(
    std::vector<std::string> extra_arguments, std::string frame_key, double requested_side,
    std::optional<ScreenRect> area, std::shared_ptr<DesktopHelper> helper,
    CancellationToken cancel) {
  // If the folder can't be made, the helper is never called.
  auto folder = TempFolder::create(kShotFolderPrefix);
  if (!folder) {
    co_return std::nullopt;
  }
  const std::filesystem::path file = folder->path() / kShotFileName;
  std::vector<std::string> arguments;
  arguments.emplace_back("screenshot");
  for (std::string& extra : extra_arguments) {
    arguments.push_back(std::move(extra));
  }
  // The output file is the last argument, after any extra arguments.
  arguments.push_back(file.string());
  Envelope reply =
      co_await run_helper_plain(helper->runner, std::move(arguments), std::move(cancel));
  if (!is_truthy(reply.ok)) {
    co_return std::nullopt;  // `folder` drops: removed
  }
  std::optional<LoadedShot> loaded =
      co_await load_on_pool(file, requested_shot_side(requested_side));
  if (!loaded || !loaded->picture) {
    co_return std::nullopt;
  }
  EnginePicture picture = std::move(*loaded->picture);
  const std::optional<PictureFrame> frame = shot_frame(area, picture, loaded->shot_width);
  {
    std::lock_guard lock(helper->tables_mutex);
    auto& frames = helper->tables.picture_frames;
    // A new frame replaces the old one; with no frame and no area the old entry is erased, while
    // with an area and no frame the old entry stays.
    if (frame) {
      frames.insert_or_assign(frame_key, *frame);
    } else if (!area) {
      // A stale frame would send later clicks to where an earlier picture had them.
      if (auto old = frames.find(frame_key); old != frames.end()) {
        frames.erase(old);
      }
    }
  }
  co_return picture;
}

}  // namespace nrv::desktop_detail
