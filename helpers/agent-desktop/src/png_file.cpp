#include "png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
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

// libpng reports errors by a long jump: each call into it is made from a function of its own
// that sets the jump's target and holds nothing that needs a destructor, so a jump never crosses
// C++ frames.
bool start_png(png_structp png, png_infop info, std::FILE* file, png_uint_32 width,
               png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_init_io(png, file);
  // Only the engine reads this file, and it re-encodes the picture: the fastest zlib level and no
  // row filter write a full screen quickest, and a desktop still shrinks well at them (better
  // than with the SUB filter, which also costs time to undo when the file is read).
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool write_row(png_structp png, const unsigned char* rgb) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_write_row(png, rgb);
  return true;
}

bool end_png(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_write_end(png, info);
  return true;
}

// One PNG stream, written row by row.
class PngWriter {
 public:
  PngWriter() : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) {
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  bool start(std::FILE* file, long width, long height) {
    ok_ = png_ != nullptr && info_ != nullptr &&
          start_png(png_, info_, file, static_cast<png_uint_32>(width),
                    static_cast<png_uint_32>(height));
    return ok_;
  }
  bool row(const unsigned char* rgb) {
    ok_ = ok_ && write_row(png_, rgb);
    return ok_;
  }
  bool end() {
    ok_ = ok_ && end_png(png_, info_);
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  png_structp png_;
  png_infop info_ = nullptr;
  bool ok_ = false;
};

// The picture takes the place of what the path names only when that is nothing, or a file of
// this user's own: never a device, a folder, a link or another user's file.
std::expected<void, HelperError> may_replace(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(
        path_error(fmt::format("The path {} can't be looked at.", path.string())));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(path_error(fmt::format(
        "The path {} names something other than a file of this user's own, so it was left as it "
        "is.",
        path.string())));
  }
  return {};
}

}  // namespace

std::expected<void, HelperError> write_png_file(const std::filesystem::path& path, long width,
                                                long height, const RowSource& rows) {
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
  if (auto replaceable = may_replace(path); !replaceable) {
    return std::unexpected(replaceable.error());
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
  PngWriter png;
  long written_rows = 0;
  bool writer_stopped = false;
  // The writing starts with the first row, so that a source that cannot give any (an area that
  // cannot be pictured) says why.
  const auto read = rows([&](const unsigned char* rgb) {
    const bool taken = written_rows < height &&
                       (written_rows > 0 || png.start(file.get(), width, height)) && png.row(rgb);
    ++written_rows;
    writer_stopped = !taken;
    return taken;
  });
  const bool encoded = read && written_rows == height && png.end();
  const bool flushed = encoded && std::fflush(file.get()) == 0;
  file.reset();
  // Looked at again just before the rename: something else may have taken the path meanwhile.
  if (auto replaceable = flushed ? may_replace(path) : std::expected<void, HelperError>();
      !replaceable) {
    ::unlink(temp.c_str());
    return std::unexpected(replaceable.error());
  }
  if (!flushed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    if (!read && !writer_stopped) {
      return std::unexpected(read.error());
    }
    return std::unexpected(helper_error(
        "SCREENSHOT_FAILED", fmt::format("Couldn't write the picture to {}.", path.string())));
  }
  return {};
}

}  // namespace nrv::desktop
