/*
 * Builds a PNG in memory. `start` writes the signature and IHDR chunk and sizes a buffer for the
 * raw image. Each `add_row` copies one row behind a filter byte of zero. `finish` deflates the
 * whole image in one zlib stream with libdeflate, splits it into IDAT chunks and ends with IEND.
 * Chunks go into one growing output whose used length is kept apart from its size, so buffers are
 * reused by the next `start`.
 */
#include "png_encoder.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nrv::picture_detail {

namespace {

// Level 2 rather than 1: on five desktop screenshots (flat areas, long runs; 1280x800 as they
// were, 1920x1080 fitted to 1280x720) it took 10-60% less time for 3-11% fewer bytes; on the
// bench's made-up screen with its noisy photo, about the same time for 13% fewer.
constexpr int kLevel = 2;
// One IDAT chunk holds at most this much compressed data.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20U;

// Big-endian, as PNG's chunk lengths, sizes and CRCs are.
void put_u32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24U);
  at[1] = static_cast<unsigned char>(value >> 16U);
  at[2] = static_cast<unsigned char>(value >> 8U);
  at[3] = static_cast<unsigned char>(value);
}

// Band count to PNG colour type: 1 is grey (0), 2 grey with alpha (4), 3 RGB (2), anything else
// RGBA (6).
int colour_type(int bands) {
  switch (bands) {
    case 1:
      return 0;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return 6;
  }
}

}  // namespace

PngEncoder::PngEncoder() : compressor_(libdeflate_alloc_compressor(kLevel)) {}

PngEncoder::~PngEncoder() { libdeflate_free_compressor(compressor_); }

unsigned char* PngEncoder::room(std::size_t size) {
  // Growing to at least double keeps repeated appends linear overall; e.g. size 100, 90 used, 30
  // asked gives 200.
  if (out_.size() - used_ < size) {
    out_.resize(std::max(out_.size() * 2, used_ + size));
  }
  return out_.data() + used_;
}

void PngEncoder::append_chunk(const char* type, const unsigned char* data, std::size_t size) {
  // A chunk is length, type, data and CRC: 12 bytes around the data.
  unsigned char* at = room(12 + size);
  put_u32(at, static_cast<std::uint32_t>(size));
  std::memcpy(at + 4, type, 4);
  if (size > 0) {
    std::memcpy(at + 8, data, size);
  }
  // The CRC covers type and data but not the length, hence it starts at `at + 4`.
  put_u32(at + 8 + size,
          static_cast<std::uint32_t>(crc32(0L, at + 4, static_cast<uInt>(4 + size))));
  used_ += 12 + size;
}

bool PngEncoder::start(const PngLayout& layout) {
  if (compressor_ == nullptr) {
    return false;
  }
  layout_ = layout;
  used_ = 0;
  rows_ = 0;
  // Bytes per row without its filter byte; e.g. 1280 wide, 3 bands, 8 bits gives 3840.
  row_bytes_ =
      std::size_t{layout.width} * static_cast<std::size_t>(layout.bands * layout.bit_depth / 8);
  // Each row carries one leading filter byte, so the raw stream is (row_bytes_ + 1) × height.
  raw_.resize((row_bytes_ + 1) * layout.height);
  static constexpr std::array<unsigned char, 8> kSignature{0x89, 'P',  'N',  'G',
                                                           '\r', '\n', 0x1a, '\n'};
  std::memcpy(room(kSignature.size()), kSignature.data(), kSignature.size());
  used_ += kSignature.size();
  std::array<unsigned char, 13> header{};
  put_u32(header.data(), layout.width);
  put_u32(header.data() + 4, layout.height);
  header[8] = static_cast<unsigned char>(layout.bit_depth);
  header[9] = static_cast<unsigned char>(colour_type(layout.bands));
  // compression 0 (deflate), filter method 0, no interlace
  append_chunk("IHDR", header.data(), header.size());
  return true;
}

bool PngEncoder::add_row(const void* samples) {
  if (rows_ >= layout_.height) {
    return false;
  }
  unsigned char* row = raw_.data() + (row_bytes_ + 1) * rows_++;
  row[0] = 0;  // the row's filter: none
  if (layout_.bit_depth == 16) {
    // PNG's samples are big-endian.
    const auto* from = static_cast<const unsigned char*>(samples);
    std::uint16_t value = 0;
    for (std::size_t at = 0; at < row_bytes_; at += 2) {
      // Copied rather than cast, so the caller's row needs no 16-bit alignment.
      std::memcpy(&value, from + at, 2);
      row[1 + at] = static_cast<unsigned char>(value >> 8U);
      row[2 + at] = static_cast<unsigned char>(value);
    }
  } else {
    std::memcpy(row + 1, samples, row_bytes_);
  }
  return true;
}

bool PngEncoder::finish() {
  if (rows_ != layout_.height) {
    return false;
  }
  // Sized to the compressor's bound so output cannot run out of room; a result of 0 means failure.
  packed_.resize(libdeflate_zlib_compress_bound(compressor_, raw_.size()));
  const std::size_t size = libdeflate_zlib_compress(compressor_, raw_.data(), raw_.size(),
                                                    packed_.data(), packed_.size());
  if (size == 0) {
    return false;
  }
  // E.g. 2.5 MiB compressed makes chunks of 1 MiB, 1 MiB and 0.5 MiB.
  for (std::size_t at = 0; at < size; at += kChunkBytes) {
    append_chunk("IDAT", packed_.data() + at, std::min(kChunkBytes, size - at));
  }
  append_chunk("IEND", nullptr, 0);
  return true;
}

std::string_view PngEncoder::bytes() const {
  // Points into `out_`, so a later `start` or append that grows it leaves this view dangling.
  return {reinterpret_cast<const char*>(out_.data()), used_};
}

}  // namespace nrv::picture_detail
