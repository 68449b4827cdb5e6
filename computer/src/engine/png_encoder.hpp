#pragma once

// PNG files written row by row: no row filter, the fastest zlib level, no metadata. A fitted
// screenshot is read once by the assistant's service and thrown away: the time to write it
// counts for more than its size. The encoder keeps its zlib stream and its output's memory from
// one picture to the next.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nrv::picture_detail {

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bands = 3;      // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int bit_depth = 8;  // 8 or 16
};

class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Starts a file; false when zlib could not start.
  bool start(const PngLayout& layout);
  // The next row, top to bottom: width × bands samples, 16-bit ones in the machine's byte order.
  bool add_row(const void* samples);
  // Ends the file; the bytes stay valid until the next start.
  bool finish();
  std::string_view bytes() const;

 private:
  bool compress(const unsigned char* data, std::size_t size, int flush);
  void open_chunk();
  void close_chunk();
  void append_chunk(const char* type, const unsigned char* data, std::size_t size);
  unsigned char* room(std::size_t size);

  z_stream stream_{};
  bool stream_ready_ = false;
  PngLayout layout_;
  std::vector<unsigned char> row_;
  // The file so far: out_ is grown and never shrunk, used_ bytes of it are the file.
  std::vector<unsigned char> out_;
  std::size_t used_ = 0;
  // Where the open IDAT chunk's length field lies.
  std::size_t chunk_start_ = 0;
  bool chunk_open_ = false;
};

}  // namespace nrv::picture_detail
