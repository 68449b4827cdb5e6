#pragma once

// PNG files written row by row: no row filter, a fast deflate level, no metadata. A fitted
// screenshot is read once by the assistant's service and thrown away: the time to write it
// counts for more than its size. The rows are gathered and deflated at once with libdeflate,
// which at its fast levels takes well under half zlib's time on a screen's rows for about the
// same size; the encoder keeps its compressor and its memory from one picture to the next.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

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

  // Starts a file; false when the compressor could not start.
  bool start(const PngLayout& layout);
  // The next row, top to bottom: width × bands samples, 16-bit ones in the machine's byte order.
  bool add_row(const void* samples);
  // Ends the file; the bytes stay valid until the next start.
  bool finish();
  std::string_view bytes() const;

 private:
  void append_chunk(const char* type, const unsigned char* data, std::size_t size);
  unsigned char* room(std::size_t size);

  libdeflate_compressor* compressor_ = nullptr;
  PngLayout layout_;
  std::size_t row_bytes_ = 0;
  std::uint32_t rows_ = 0;
  // The rows as the file holds them before deflating: each its filter byte, then its samples.
  std::vector<unsigned char> raw_;
  std::vector<unsigned char> packed_;
  // The file so far: out_ is grown and never shrunk, used_ bytes of it are the file.
  std::vector<unsigned char> out_;
  std::size_t used_ = 0;
};

}  // namespace nrv::picture_detail
