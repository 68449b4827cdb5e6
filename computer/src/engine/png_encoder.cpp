#include "png_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nrv::picture_detail {

namespace {

// One IDAT chunk holds at most this much compressed data.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20U;

void put_u32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24U);
  at[1] = static_cast<unsigned char>(value >> 16U);
  at[2] = static_cast<unsigned char>(value >> 8U);
  at[3] = static_cast<unsigned char>(value);
}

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

PngEncoder::PngEncoder() {
  stream_ready_ =
      deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PngEncoder::~PngEncoder() {
  if (stream_ready_) {
    deflateEnd(&stream_);
  }
}

unsigned char* PngEncoder::room(std::size_t size) {
  if (out_.size() - used_ < size) {
    out_.resize(std::max(out_.size() * 2, used_ + size));
  }
  return out_.data() + used_;
}

void PngEncoder::append_chunk(const char* type, const unsigned char* data, std::size_t size) {
  unsigned char* at = room(12 + size);
  put_u32(at, static_cast<std::uint32_t>(size));
  std::memcpy(at + 4, type, 4);
  if (size > 0) {
    std::memcpy(at + 8, data, size);
  }
  put_u32(at + 8 + size,
          static_cast<std::uint32_t>(crc32(0L, at + 4, static_cast<uInt>(4 + size))));
  used_ += 12 + size;
}

void PngEncoder::open_chunk() {
  chunk_start_ = used_;
  unsigned char* at = room(8);
  std::memcpy(at + 4, "IDAT", 4);
  used_ += 8;
  chunk_open_ = true;
}

void PngEncoder::close_chunk() {
  const std::size_t size = used_ - chunk_start_ - 8;
  put_u32(out_.data() + chunk_start_, static_cast<std::uint32_t>(size));
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, out_.data() + chunk_start_ + 4, static_cast<uInt>(4 + size)));
  put_u32(room(4), crc);
  used_ += 4;
  chunk_open_ = false;
}

bool PngEncoder::start(const PngLayout& layout) {
  if (!stream_ready_ || deflateReset(&stream_) != Z_OK) {
    return false;
  }
  layout_ = layout;
  used_ = 0;
  chunk_open_ = false;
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
  const std::size_t row_bytes =
      std::size_t{layout.width} * static_cast<std::size_t>(layout.bands * layout.bit_depth / 8);
  row_.resize(row_bytes + 1);
  row_[0] = 0;  // the row's filter: none
  return true;
}

bool PngEncoder::compress(const unsigned char* data, std::size_t size, int flush) {
  // zlib does not write to its input.
  stream_.next_in = const_cast<unsigned char*>(data);
  stream_.avail_in = static_cast<uInt>(size);
  for (;;) {
    if (!chunk_open_) {
      open_chunk();
    }
    const std::size_t in_chunk = used_ - chunk_start_ - 8;
    const std::size_t space = kChunkBytes - in_chunk;
    stream_.next_out = room(space);
    stream_.avail_out = static_cast<uInt>(space);
    const int result = deflate(&stream_, flush);
    used_ += space - stream_.avail_out;
    if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) {
      return false;
    }
    if (stream_.avail_out == 0) {
      close_chunk();
      continue;
    }
    if (flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_in == 0) {
      return true;
    }
  }
}

bool PngEncoder::add_row(const void* samples) {
  const std::size_t size = row_.size() - 1;
  if (layout_.bit_depth == 16) {
    // PNG's samples are big-endian.
    const auto* from = static_cast<const unsigned char*>(samples);
    std::uint16_t value = 0;
    for (std::size_t at = 0; at < size; at += 2) {
      std::memcpy(&value, from + at, 2);
      row_[1 + at] = static_cast<unsigned char>(value >> 8U);
      row_[2 + at] = static_cast<unsigned char>(value);
    }
  } else {
    std::memcpy(row_.data() + 1, samples, size);
  }
  return compress(row_.data(), row_.size(), Z_NO_FLUSH);
}

bool PngEncoder::finish() {
  if (!compress(nullptr, 0, Z_FINISH)) {
    return false;
  }
  if (chunk_open_) {
    close_chunk();
  }
  append_chunk("IEND", nullptr, 0);
  return true;
}

std::string_view PngEncoder::bytes() const {
  return {reinterpret_cast<const char*>(out_.data()), used_};
}

}  // namespace nrv::picture_detail
