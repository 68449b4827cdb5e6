/*
 * Reads a PNG's rows one at a time through libpng, from an open file or from bytes held in memory.
 * Each open first resets everything with close(); start() then builds libpng's read and info
 * structs, picks file or memory input, reads the header with its transforms and sizes the single
 * row buffer. next_row() fills that buffer once per call, and finish() reads the rest of the file.
 * PngRowsAccess makes every call into libpng, so each such call catches libpng's long jump itself
 * and leaves the failure's text in error_.
 */
#include "png_rows.hpp"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace nrv::picture_detail {

// libpng reports errors by a long jump back to the call that set it: every function below that
// calls into libpng sets its own, and keeps no object with a destructor across the calls.
struct PngRowsAccess {
  static png_structp png(PngRows& rows) { return static_cast<png_structp>(rows.png_); }
  static png_infop info(PngRows& rows) { return static_cast<png_infop>(rows.info_); }

  // libpng's error callback must not return: the message is stored in error_, or "damaged" when it
  // is null, before jumping back to the setjmp of whichever reader call is running.
  [[noreturn]] static void on_error(png_structp png, png_const_charp message) {
    auto* rows = static_cast<PngRows*>(png_get_error_ptr(png));
    rows->error_ = message != nullptr ? message : "damaged";
    png_longjmp(png, 1);
  }
  // Warnings are swallowed rather than printed, and they do not end the read.
  static void on_warning(png_structp, png_const_charp) {}

  static void read_bytes(png_structp png, png_bytep data, png_size_t size) {
    auto* rows = static_cast<PngRows*>(png_get_io_ptr(png));
    // The check compares the remaining bytes with the request instead of adding read_ and size, so
    // the sum cannot overflow: with 100 bytes, 96 already read and 8 asked for, 4 < 8 and the read
    // fails.
    if (rows->bytes_.size() - rows->read_ < size) {
      png_error(png, "the file ends early");
    }
    std::memcpy(data, rows->bytes_.data() + rows->read_, size);
    rows->read_ += size;
  }

  static PngRows::Opened read_header(PngRows& rows) {
    png_structp png = PngRowsAccess::png(rows);
    png_infop info = PngRowsAccess::info(rows);
    if (setjmp(png_jmpbuf(png)) != 0) {
      return PngRows::Opened::Failed;
    }
    png_read_info(png, info);
    // An interlaced file returns before any transform is set, and start() then leaves the row
    // buffer unsized.
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
      return PngRows::Opened::Interlaced;
    }
    const int colour = png_get_color_type(png, info);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
    }
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
      png_set_tRNS_to_alpha(png);
    }
    // The transforms above are only requested at this point, so this is still the file's own
    // depth; png_set_swap turns its big-endian 16-bit samples into little-endian ones.
    if (png_get_bit_depth(png, info) == 16) {
      png_set_swap(png);
    }
    // After this update, info describes the transformed rows, so the sizes read below match what
    // next_row returns: a paletted file with tRNS reads as 4 bands of 8 bits.
    png_read_update_info(png, info);
    rows.width_ = png_get_image_width(png, info);
    rows.height_ = png_get_image_height(png, info);
    rows.bands_ = png_get_channels(png, info);
    rows.bit_depth_ = png_get_bit_depth(png, info);
    return PngRows::Opened::Rows;
  }

  static bool read_row(PngRows& rows, unsigned char* row) {
    png_structp png = PngRowsAccess::png(rows);
    if (setjmp(png_jmpbuf(png)) != 0) {
      return false;
    }
    png_read_row(png, row, nullptr);
    return true;
  }

  static bool read_end(PngRows& rows) {
    png_structp png = PngRowsAccess::png(rows);
    if (setjmp(png_jmpbuf(png)) != 0) {
      return false;
    }
    png_read_end(png, nullptr);
    return true;
  }
};

PngRows::~PngRows() { close(); }

// The info struct is passed only when it exists, because start() can fail after creating the read
// struct and before creating the info struct.
void PngRows::close() {
  if (png_ != nullptr) {
    auto* png = static_cast<png_structp>(png_);
    auto* info = static_cast<png_infop>(info_);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  png_ = nullptr;
  info_ = nullptr;
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // bytes_ is only a view, so the caller's bytes must outlive the read; clearing it keeps
  // read_bytes from reaching them after close.
  bytes_ = {};
  read_ = 0;
  error_.clear();
}

PngRows::Opened PngRows::start() {
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngRowsAccess::on_error,
                                &PngRowsAccess::on_warning);
  if (png_ == nullptr) {
    error_ = "the PNG reader couldn't start";
    return Opened::Failed;
  }
  info_ = png_create_info_struct(static_cast<png_structp>(png_));
  if (info_ == nullptr) {
    error_ = "the PNG reader couldn't start";
    return Opened::Failed;
  }
  // The picture library's loader skips the zlib stream's own checksum too: each chunk's CRC
  // already covers the same bytes, and summing them again cost a third of inflating them.
  png_set_option(static_cast<png_structp>(png_), PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  if (file_ != nullptr) {
    png_init_io(static_cast<png_structp>(png_), file_);
  } else {
    // Memory input: read_bytes copies from bytes_ starting at read_, which close() has set back to
    // 0.
    png_set_read_fn(static_cast<png_structp>(png_), this, &PngRowsAccess::read_bytes);
  }
  const Opened opened = PngRowsAccess::read_header(*this);
  if (opened == Opened::Rows) {
    // The row size is taken after the transforms, for example 400 bytes for 100 RGBA pixels of 8
    // bits.
    row_.resize(png_get_rowbytes(static_cast<png_structp>(png_), static_cast<png_infop>(info_)));
  }
  return opened;
}

PngRows::Opened PngRows::open(const std::filesystem::path& path) {
  close();
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    error_ = std::string("the file couldn't be opened: ") + std::strerror(errno);
    return Opened::Failed;
  }
  return start();
}

PngRows::Opened PngRows::open(std::string_view bytes) {
  close();
  bytes_ = bytes;
  return start();
}

const unsigned char* PngRows::next_row() {
  // Each call overwrites the same buffer, so a returned row is valid only until the next call.
  return PngRowsAccess::read_row(*this, row_.data()) ? row_.data() : nullptr;
}

bool PngRows::finish() { return PngRowsAccess::read_end(*this); }

}  // namespace nrv::picture_detail
