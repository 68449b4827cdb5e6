#include "picture_shrink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nrv::picture_detail {

void AxisWeights::build(std::uint32_t from, std::uint32_t to) {
  first.clear();
  count.clear();
  offset.clear();
  weights.clear();
  const double scale = static_cast<double>(from) / to;
  // The triangle reaches one output pixel's width to either side: `scale` source pixels.
  const double reach = std::max(1.0, scale);
  const int last = static_cast<int>(from) - 1;
  std::vector<double> each;
  for (std::uint32_t out = 0; out < to; ++out) {
    const double centre = (out + 0.5) * scale - 0.5;
    const int low = static_cast<int>(std::ceil(centre - reach));
    const int high = static_cast<int>(std::floor(centre + reach));
    each.assign(static_cast<std::size_t>(high - low + 1), 0.0);
    double total = 0;
    // Source pixels past an edge count as the edge's own.
    int start = last;
    int end = 0;
    for (int source = low; source <= high; ++source) {
      const double weight = 1.0 - std::abs(source - centre) / reach;
      if (weight <= 0) {
        continue;
      }
      const int at = std::clamp(source, 0, last);
      each[static_cast<std::size_t>(at - low)] += weight;
      total += weight;
      start = std::min(start, at);
      end = std::max(end, at);
    }
    // Only the pixels of some weight: the triangle's ends weigh nothing, and each tap costs a
    // pass over a row.
    first.push_back(start);
    count.push_back(end - start + 1);
    offset.push_back(weights.size());
    for (int at = start; at <= end; ++at) {
      weights.push_back(static_cast<float>(each[static_cast<std::size_t>(at - low)] / total));
    }
  }
}

void TriangleShrink::start(std::uint32_t from_width, std::uint32_t from_height,
                           std::uint32_t to_width, std::uint32_t to_height, int bands) {
  across_.build(from_width, to_width);
  down_.build(from_height, to_height);
  bands_ = bands;
  source_samples_ = std::size_t{from_width} * static_cast<std::size_t>(bands);
  out_samples_ = std::size_t{to_width} * static_cast<std::size_t>(bands);
  out_rows_ = static_cast<int>(to_height);
  // The most output rows one source row falls in: first and last source rows rise with the
  // output row, so those rows are consecutive.
  ring_ = 1;
  int opened = 0;
  int closed = 0;
  for (int source = 0; source < static_cast<int>(from_height); ++source) {
    while (opened < out_rows_ && down_.first[static_cast<std::size_t>(opened)] <= source) {
      ++opened;
    }
    while (closed < opened && down_.first[static_cast<std::size_t>(closed)] +
                                      down_.count[static_cast<std::size_t>(closed)] - 1 <
                                  source) {
      ++closed;
    }
    ring_ = std::max(ring_, opened - closed);
  }
  sums_.resize(static_cast<std::size_t>(ring_) * source_samples_);
  next_source_ = 0;
  completed_ = 0;
  taken_ = 0;
}

template <typename Sample>
void TriangleShrink::add_row(const Sample* row) {
  const int source = next_source_++;
  for (int out = completed_; out < out_rows_; ++out) {
    const auto index = static_cast<std::size_t>(out);
    const int first = down_.first[index];
    if (first > source) {
      break;
    }
    const float weight =
        down_.weights[down_.offset[index] + static_cast<std::size_t>(source - first)];
    float* sums = sums_of(out);
    const std::size_t n = source_samples_;
    if (source == first) {
      for (std::size_t i = 0; i < n; ++i) {
        sums[i] = weight * static_cast<float>(row[i]);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        sums[i] += weight * static_cast<float>(row[i]);
      }
    }
    if (source == first + down_.count[index] - 1) {
      completed_ = out + 1;
    }
  }
}

namespace {

template <typename Sample>
Sample rounded(float value) {
  constexpr float kMost = std::numeric_limits<Sample>::max();
  return static_cast<Sample>(std::clamp(value, 0.0F, kMost) + 0.5F);
}

template <int Bands, typename Sample>
void shrink_across(const AxisWeights& across, const float* sums, Sample* out) {
  const std::size_t width = across.first.size();
  for (std::size_t x = 0; x < width; ++x) {
    const float* from = sums + static_cast<std::size_t>(across.first[x]) * Bands;
    const float* weight = across.weights.data() + across.offset[x];
    const int taps = across.count[x];
    float total[Bands] = {};
    for (int t = 0; t < taps; ++t) {
      for (int b = 0; b < Bands; ++b) {
        total[b] += weight[t] * from[t * Bands + b];
      }
    }
    for (int b = 0; b < Bands; ++b) {
      out[x * Bands + b] = rounded<Sample>(total[b]);
    }
  }
}

}  // namespace

template <typename Sample>
const Sample* TriangleShrink::take_row() {
  const float* sums = sums_of(taken_++);
  std::vector<Sample>* samples = nullptr;
  if constexpr (sizeof(Sample) == 1) {
    samples = &out8_;
  } else {
    samples = &out16_;
  }
  samples->resize(out_samples_);
  switch (bands_) {
    case 1:
      shrink_across<1>(across_, sums, samples->data());
      break;
    case 2:
      shrink_across<2>(across_, sums, samples->data());
      break;
    case 3:
      shrink_across<3>(across_, sums, samples->data());
      break;
    default:
      shrink_across<4>(across_, sums, samples->data());
      break;
  }
  return samples->data();
}

template void TriangleShrink::add_row<std::uint8_t>(const std::uint8_t*);
template void TriangleShrink::add_row<std::uint16_t>(const std::uint16_t*);
template const std::uint8_t* TriangleShrink::take_row<std::uint8_t>();
template const std::uint16_t* TriangleShrink::take_row<std::uint16_t>();

}  // namespace nrv::picture_detail
