#pragma once

// What the stand-in helper programs share: whole reads and writes of a descriptor, the JSON
// they print, and a small PNG picture with a gradient, so that it is not one flat colour.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <zlib.h>

namespace nrv::test::fake_program {

inline std::string read_fd_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

inline void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// An exclusive lock on a file (created when missing), held until dropped.
class UniqueFileLock {
 public:
  UniqueFileLock() = default;
  explicit UniqueFileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  UniqueFileLock(UniqueFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFileLock& operator=(UniqueFileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFileLock(const UniqueFileLock&) = delete;
  UniqueFileLock& operator=(const UniqueFileLock&) = delete;
  ~UniqueFileLock() {
    if (fd_ >= 0) {
      ::close(fd_);  // releases the lock
    }
  }

 private:
  int fd_ = -1;
};

inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit RGB picture, or RGBA with `alpha` (fully opaque).
inline std::string make_png(std::uint32_t width, std::uint32_t height, bool alpha) {
  const std::size_t channels = alpha ? 4 : 3;
  std::string raw;
  raw.reserve((static_cast<std::size_t>(width) * channels + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(x * 255 / (width > 1 ? width - 1 : 1)));
      raw.push_back(static_cast<char>(y * 255 / (height > 1 ? height - 1 : 1)));
      raw.push_back(static_cast<char>(128));
      if (alpha) {
        raw.push_back(static_cast<char>(255));
      }
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 1);
  packed.resize(packed_size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // 8 bits, RGB or RGBA, deflate, no filter, no interlace.
  header += std::string(alpha ? "\x08\x06\x00\x00\x00" : "\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace nrv::test::fake_program
