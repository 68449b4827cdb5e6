#pragma once

// Shrinking a picture with the triangle filter (the linear kernel stretched to the shrink, so
// every source pixel counts), one source row at a time as the decoder hands the rows over, on
// the calling thread. The source is read once, top to bottom, and nothing of it is kept but the
// few output rows still being summed; the buffers stay for the next picture.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nrv::picture_detail {

// For each output pixel of one axis: the first source pixel it takes and its weights (summing
// to one), source pixels past an edge counted as the edge's own.
struct AxisWeights {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
  void build(std::uint32_t from, std::uint32_t to);
};

class TriangleShrink {
 public:
  // A picture of from_width × from_height to to_width × to_height (neither side larger), with
  // `bands` samples a pixel.
  void start(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t to_width,
             std::uint32_t to_height, int bands);
  // The next source row: from_width × bands samples. Each output row it completes must be
  // taken before the next source row comes.
  template <typename Sample>
  void add_row(const Sample* row);
  bool has_row() const { return taken_ < completed_; }
  // The next completed output row (to_width × bands samples), rounded and kept in the sample's
  // range; valid until the next call.
  template <typename Sample>
  const Sample* take_row();

 private:
  float* sums_of(int out_row) {
    return sums_.data() + static_cast<std::size_t>(out_row % ring_) * source_samples_;
  }

  AxisWeights across_;
  AxisWeights down_;
  int bands_ = 0;
  std::size_t source_samples_ = 0;
  std::size_t out_samples_ = 0;
  int out_rows_ = 0;
  // Output rows being summed at once, at most: their sums live in a ring of that many rows.
  int ring_ = 1;
  std::vector<float> sums_;
  std::vector<std::uint8_t> out8_;
  std::vector<std::uint16_t> out16_;
  int next_source_ = 0;
  int completed_ = 0;
  int taken_ = 0;
};

}  // namespace nrv::picture_detail
