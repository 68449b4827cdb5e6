#pragma once

// A PNG file's rows, top to bottom, straight from libpng into one row buffer kept from one
// picture to the next. The picture library's own loader hands rows through its caches and fresh
// region buffers: on a screenshot that copying and clearing cost about a third of the decode.
// Interlaced files come in passes, not rows; they are left to the picture library.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::picture_detail {

class PngRows {
 public:
  PngRows() = default;
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  enum class Opened { Rows, Interlaced, Failed };
  // The samples come as the picture library's loader gives them: palettes as RGB, transparency
  // as an alpha band, grey of fewer bits as 8, 16-bit samples in the machine's byte order.
  Opened open(const std::filesystem::path& path);
  Opened open(std::string_view bytes);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int bands() const { return bands_; }
  int bit_depth() const { return bit_depth_; }

  // The next row, valid until the next call; nullptr when the file is damaged (see error()).
  const unsigned char* next_row();
  // After the last row: the rest of the file read and checked.
  bool finish();
  const std::string& error() const { return error_; }
  // The file and the decoder's state let go; the row buffer is kept for the next picture.
  void close();

 private:
  friend struct PngRowsAccess;
  Opened start();

  void* png_ = nullptr;
  void* info_ = nullptr;
  std::FILE* file_ = nullptr;
  std::string_view bytes_;
  std::size_t read_ = 0;
  std::vector<unsigned char> row_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int bands_ = 0;
  int bit_depth_ = 0;
  std::string error_;
};

}  // namespace nrv::picture_detail
