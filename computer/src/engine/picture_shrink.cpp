#include "picture_shrink.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
  // One sample more than the rows: the last pixel of three bands is read as four.
  sums_.resize(static_cast<std::size_t>(ring_) * source_samples_ + 1);
  next_source_ = 0;
  completed_ = 0;
  taken_ = 0;
}

namespace {

// The sums along a column, for one or two output rows a source row falls in: each sum is kept
// (keep 1) or started afresh (keep 0) and takes the row's samples at its weight. The sums are
// finite, so a start is a multiplication by zero. On processors with AVX2 and FMA a clone of
// each loop takes eight samples at once; elsewhere the baseline's four.
#define NRV_SUM_DOWN(Sample)                                                                \
  __attribute__((target_clones("arch=x86-64-v3", "default"))) void sum_down(                \
      const Sample* row, std::size_t n, float* sums, float weight, float keep) {            \
    for (std::size_t i = 0; i < n; ++i) {                                                   \
      sums[i] = sums[i] * keep + weight * static_cast<float>(row[i]);                       \
    }                                                                                       \
  }                                                                                         \
  __attribute__((target_clones("arch=x86-64-v3", "default"))) void sum_down(                \
      const Sample* row, std::size_t n, float* sums, float weight, float keep, float* more, \
      float more_weight, float more_keep) {                                                 \
    for (std::size_t i = 0; i < n; ++i) {                                                   \
      const auto value = static_cast<float>(row[i]);                                        \
      sums[i] = sums[i] * keep + weight * value;                                            \
      more[i] = more[i] * more_keep + more_weight * value;                                  \
    }                                                                                       \
  }
NRV_SUM_DOWN(std::uint8_t)
NRV_SUM_DOWN(std::uint16_t)
#undef NRV_SUM_DOWN

}  // namespace

template <typename Sample>
void TriangleShrink::add_row(const Sample* row) {
  const int source = next_source_++;
  // The output rows this source row falls in, each with its weight and whether it starts there.
  struct Target {
    float* sums;
    float weight;
    float keep;
  };
  Target targets[2];
  int found = 0;
  for (int out = completed_; out < out_rows_; ++out) {
    const auto index = static_cast<std::size_t>(out);
    const int first = down_.first[index];
    if (first > source) {
      break;
    }
    targets[found++] = {
        sums_of(out), down_.weights[down_.offset[index] + static_cast<std::size_t>(source - first)],
        source == first ? 0.0F : 1.0F};
    if (source == first + down_.count[index] - 1) {
      completed_ = out + 1;
    }
    if (found == 2) {
      sum_down(row, source_samples_, targets[0].sums, targets[0].weight, targets[0].keep,
               targets[1].sums, targets[1].weight, targets[1].keep);
      found = 0;
    }
  }
  if (found == 1) {
    sum_down(row, source_samples_, targets[0].sums, targets[0].weight, targets[0].keep);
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

// Three or four bands: a pixel's sums are one vector of four, read four at a time whatever the
// bands (the sums' row has room for the fourth of the last pixel), its spare lane dropped.
using Four = float __attribute__((vector_size(16)));
using Whole = std::int32_t __attribute__((vector_size(16)));
template <typename Sample>
struct FourSamples;
template <>
struct FourSamples<std::uint8_t> {
  using Type = std::uint8_t __attribute__((vector_size(4)));
};
template <>
struct FourSamples<std::uint16_t> {
  using Type = std::uint16_t __attribute__((vector_size(8)));
};

template <int Bands, typename Sample>
void shrink_across_four(const AxisWeights& across, const float* sums, Sample* out) {
  const std::size_t width = across.first.size();
  for (std::size_t x = 0; x < width; ++x) {
    const float* from = sums + static_cast<std::size_t>(across.first[x]) * Bands;
    const float* weight = across.weights.data() + across.offset[x];
    const int taps = across.count[x];
    Four total = {};
    for (int t = 0; t < taps; ++t) {
      Four pixel;
      std::memcpy(&pixel, from + t * Bands, sizeof pixel);
      total += weight[t] * pixel;
    }
    using Samples = typename FourSamples<Sample>::Type;
    Samples samples;
#ifdef __SSE2__
    if constexpr (sizeof(Sample) == 1) {
      // Rounded, then narrowed with saturation: the packs keep each lane in 0-255, two
      // instructions where the plain conversion takes each lane out on its own.
      const __m128i whole = _mm_cvttps_epi32(static_cast<__m128>(total + 0.5F));
      const __m128i narrow = _mm_packus_epi16(_mm_packs_epi32(whole, whole), whole);
      const int packed = _mm_cvtsi128_si32(narrow);
      std::memcpy(&samples, &packed, sizeof samples);
    } else
#endif
    {
      // Kept in the sample's range and rounded, the four lanes at once.
      constexpr float kMost = std::numeric_limits<Sample>::max();
      total = total < 0.0F ? Four{} : total;
      total = total > kMost ? Four{} + kMost : total;
      samples = __builtin_convertvector(__builtin_convertvector(total + 0.5F, Whole), Samples);
    }
    // All four written: of three bands, the spare lands where the next pixel's first goes (the
    // output row has room for the last one's).
    std::memcpy(out + x * Bands, &samples, sizeof samples);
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
  samples->resize(out_samples_ + 1);
  switch (bands_) {
    case 1:
      shrink_across<1>(across_, sums, samples->data());
      break;
    case 2:
      shrink_across<2>(across_, sums, samples->data());
      break;
    case 3:
      shrink_across_four<3>(across_, sums, samples->data());
      break;
    default:
      shrink_across_four<4>(across_, sums, samples->data());
      break;
  }
  return samples->data();
}

template void TriangleShrink::add_row<std::uint8_t>(const std::uint8_t*);
template void TriangleShrink::add_row<std::uint16_t>(const std::uint16_t*);
template const std::uint8_t* TriangleShrink::take_row<std::uint8_t>();
template const std::uint16_t* TriangleShrink::take_row<std::uint16_t>();

}  // namespace nrv::picture_detail
