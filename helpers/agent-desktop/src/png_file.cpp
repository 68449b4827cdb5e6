#include "png_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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

// The path of a named file the picture is being written to, for the alarm to remove: a fixed
// buffer, as only that is safe to read in a signal handler. Empty while there is none.
char g_unfinished[PATH_MAX] = {};

void note_unfinished(const std::string& path) {
  if (path.size() < sizeof g_unfinished) {
    std::memcpy(g_unfinished, path.c_str(), path.size() + 1);
  }
}

// Holds back the alarm that ends an overrunning command while the picture gets its name, so that
// it never ends the helper between the two steps that give it one.
class AlarmHeld {
 public:
  AlarmHeld() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_BLOCK, &alarm, &before_);
  }
  ~AlarmHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  AlarmHeld(const AlarmHeld&) = delete;
  AlarmHeld& operator=(const AlarmHeld&) = delete;

 private:
  sigset_t before_{};
};

// The file the picture is written to. Where the file system allows, it has no name in the folder
// until it is whole, so that the helper ended at any moment (by its budget's alarm, or killed by
// its runner) leaves nothing there; elsewhere it has a name beside the target, which the alarm
// removes.
struct PictureFile {
  UniqueFd fd;
  std::string named;  // empty while the file has no name

  static std::optional<PictureFile> open(const std::filesystem::path& path) {
    PictureFile file;
    file.fd.reset(::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.fd) {
      return file;
    }
    std::string temp = path.string() + ".XXXXXX";
    file.fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.fd) {
      return std::nullopt;
    }
    file.named = std::move(temp);
    note_unfinished(file.named);
    return file;
  }

  // Gives the whole file the target's name, in place of what was there.
  bool name_as(const std::filesystem::path& path) {
    const AlarmHeld held;
    if (named.empty()) {
      const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
      for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
        std::string candidate = fmt::format("{}.{}-{}", path.string(), ::getpid(), attempt);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT &&
             ::linkat(fd.get(), "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0)) {
          named = std::move(candidate);
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (named.empty()) {
        return false;
      }
    }
    if (::rename(named.c_str(), path.c_str()) != 0) {
      return false;
    }
    named.clear();
    g_unfinished[0] = '\0';
    return true;
  }

  void discard() {
    if (!named.empty()) {
      const AlarmHeld held;
      ::unlink(named.c_str());
      named.clear();
      g_unfinished[0] = '\0';
    }
  }
};

}  // namespace

void forget_unfinished_picture_now() {
  if (g_unfinished[0] != '\0') {
    ::unlink(g_unfinished);
  }
}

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
  auto picture = PictureFile::open(path);
  if (!picture) {
    return std::unexpected(
        path_error(fmt::format("Couldn't write into the folder {}.", folder.string())));
  }
  // The stream writes through a descriptor of its own: the picture's stays open to name it.
  UniqueFd stream_fd(::fcntl(picture->fd.get(), F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<std::FILE, FileClose> file(stream_fd ? ::fdopen(stream_fd.get(), "wb") : nullptr);
  if (file) {
    stream_fd.release();  // the stream owns it now
  } else {
    picture->discard();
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
    picture->discard();
    return std::unexpected(replaceable.error());
  }
  if (!flushed || !picture->name_as(path)) {
    picture->discard();
    if (!read && !writer_stopped) {
      return std::unexpected(read.error());
    }
    return std::unexpected(helper_error(
        "SCREENSHOT_FAILED", fmt::format("Couldn't write the picture to {}.", path.string())));
  }
  return {};
}

}  // namespace nrv::desktop
