#include "png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "nrv/base/unique_fd.hpp"

namespace nrv::desktop {

namespace {

HelperError path_error(std::string message) {
  return helper_error("INVALID_PATH", std::move(message),
                      "Give a file path in an existing folder of this user's own.");
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by a long jump: this function holds nothing that needs a destructor
// between the jump's target and the calls that may jump. The fastest zlib level keeps a full
// screen's encoding short; pictures of a desktop still shrink well at it.
bool encode(std::FILE* file, const Picture& picture, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<void, HelperError> write_png_file(const std::filesystem::path& path,
                                                const Picture& picture) {
  if (!path.is_absolute() || !path.has_filename()) {
    return std::unexpected(path_error(
        fmt::format("The picture's path \"{}\" is not a full file path.", path.string())));
  }
  const auto folder = path.parent_path();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(
        path_error(fmt::format("The folder {} does not exist.", folder.string())));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        path_error(fmt::format("The folder {} does not belong to this user.", folder.string())));
  }
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        path_error(fmt::format("Couldn't write into the folder {}.", folder.string())));
  }
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd.get(), "wb"));
  if (file) {
    fd.release();  // the stream owns it now
  } else {
    ::unlink(temp.c_str());
    return std::unexpected(path_error("Couldn't open the picture file."));
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
  for (long row = 0; row < picture.height; ++row) {
    rows[static_cast<std::size_t>(row)] = picture.rgb.get() + row * picture.width * 3;
  }
  const bool encoded = encode(file.get(), picture, rows);
  const bool flushed = encoded && std::fflush(file.get()) == 0;
  file.reset();
  if (!encoded || !flushed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(helper_error(
        "SCREENSHOT_FAILED", fmt::format("Couldn't write the picture to {}.", path.string())));
  }
  return {};
}

}  // namespace nrv::desktop
