#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "nrv/computer/output_capture.hpp"

namespace nrv {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

// Character starts are the bytes outside 0x80 to 0xBF; counting them is counting characters.
// Sixteen bytes at a time with SSE2 (every x86-64 has it), a byte at a time elsewhere.
#if defined(__SSE2__) && defined(__x86_64__)
constexpr std::size_t kBlock = 16;

__m128i load_block(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// 0xFF in each lane holding a continuation byte (-128 to -65 as signed bytes).
__m128i continuation_lanes(__m128i block) { return _mm_cmplt_epi8(block, _mm_set1_epi8(-64)); }

// The sum of the sixteen byte lanes.
std::size_t lane_sum(__m128i lanes) {
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Character starts in whole blocks from `at`, up to `to`; moves `at` past them.
std::size_t count_block_starts(const char* text, std::size_t& at, std::size_t to) {
  std::size_t continuation = 0;
  const std::size_t begin = at;
  while (at + kBlock <= to) {
    // Byte counters of one lane overflow after 255 blocks.
    __m128i counters = _mm_setzero_si128();
    for (int round = 0; round < 255 && at + kBlock <= to; ++round, at += kBlock) {
      counters = _mm_sub_epi8(counters, continuation_lanes(load_block(text + at)));
    }
    continuation += lane_sum(counters);
  }
  return at - begin - continuation;
}

// Starts in one block.
std::size_t block_starts(const char* at) {
  const __m128i lanes = continuation_lanes(load_block(at));
  if (_mm_movemask_epi8(lanes) == 0) {
    return kBlock;
  }
  return kBlock - lane_sum(_mm_and_si128(lanes, _mm_set1_epi8(1)));
}
#else
constexpr std::size_t kBlock = 1;

std::size_t count_block_starts(const char* text, std::size_t& at, std::size_t to) {
  std::size_t starts = 0;
  for (; at < to; ++at) {
    starts += is_continuation(text[at]) ? 0 : 1;
  }
  return starts;
}

std::size_t block_starts(const char* at) { return is_continuation(*at) ? 0 : 1; }
#endif

std::size_t count_starts(std::string_view text) {
  std::size_t at = 0;
  std::size_t count = count_block_starts(text.data(), at, text.size());
  for (; at < text.size(); ++at) {
    count += is_continuation(text[at]) ? 0 : 1;
  }
  return count;
}

// Byte offset of the start of character n (the text's size when it has n characters or fewer).
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  std::size_t i = 0;
  // Whole blocks while character n cannot begin inside them.
  while (i + kBlock <= text.size()) {
    const std::size_t starts = block_starts(text.data() + i);
    if (seen + starts > n) {
      break;
    }
    seen += starts;
    i += kBlock;
  }
  for (; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (seen == n) {
        return i;
      }
      ++seen;
    }
  }
  return text.size();
}

enum class Fault { None, Incomplete, IllFormed };

struct Scan {
  std::size_t valid = 0;  // bytes of well-formed UTF-8 from the start
  Fault fault = Fault::None;
  std::size_t bad_bytes = 0;  // the ill-formed sequence's length (its maximal subpart)
};

// A UTF-8 validator as a shift-based state machine: each state is a bit offset into a 64-bit row
// per byte value, and the row holds every state's successor. Error is offset 0, whose successor
// is always 0, so an error sticks. One table look-up and one shift per byte, no branches.
namespace dfa {
constexpr unsigned kError = 0;
constexpr unsigned kAccept = 6;
constexpr unsigned kNeed1 = 12;
constexpr unsigned kNeed2 = 18;
constexpr unsigned kNeed3 = 24;
constexpr unsigned kAfterE0 = 30;  // second byte A0..BF
constexpr unsigned kAfterED = 36;  // second byte 80..9F
constexpr unsigned kAfterF0 = 42;  // second byte 90..BF
constexpr unsigned kAfterF4 = 48;  // second byte 80..8F

constexpr std::uint64_t edge(unsigned from, unsigned to) {
  return static_cast<std::uint64_t>(to) << from;
}

constexpr std::array<std::uint64_t, 256> make_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint64_t row = 0;
    if (b < 0x80) {
      row |= edge(kAccept, kAccept);
    } else if (b >= 0xC2 && b <= 0xDF) {
      row |= edge(kAccept, kNeed1);
    } else if (b == 0xE0) {
      row |= edge(kAccept, kAfterE0);
    } else if (b == 0xED) {
      row |= edge(kAccept, kAfterED);
    } else if (b >= 0xE1 && b <= 0xEF) {
      row |= edge(kAccept, kNeed2);
    } else if (b == 0xF0) {
      row |= edge(kAccept, kAfterF0);
    } else if (b >= 0xF1 && b <= 0xF3) {
      row |= edge(kAccept, kNeed3);
    } else if (b == 0xF4) {
      row |= edge(kAccept, kAfterF4);
    }
    if (b >= 0x80 && b <= 0xBF) {
      row |= edge(kNeed1, kAccept) | edge(kNeed2, kNeed1) | edge(kNeed3, kNeed2);
      if (b >= 0xA0) {
        row |= edge(kAfterE0, kNeed1);
      } else {
        row |= edge(kAfterED, kNeed1);
      }
      if (b >= 0x90) {
        row |= edge(kAfterF0, kNeed2);
      } else {
        row |= edge(kAfterF4, kNeed2);
      }
    }
    rows[b] = row;
  }
  return rows;
}

constexpr std::array<std::uint64_t, 256> kRows = make_rows();
}  // namespace dfa

// Moves the machine over the next block of up to sixteen bytes of [at, to); a block of plain
// ASCII between characters is passed at once.
inline std::uint64_t step_block(const char* text, std::size_t& at, std::size_t to,
                                std::uint64_t state) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text + at);
  // Only the low six bits of the state are its offset; the bits above are left over from the
  // row and are ignored.
  if (at + 16 <= to) {
    if ((state & 63U) != dfa::kAccept ||
        ((load_word(text + at) | load_word(text + at + 8)) & kHighBits) != 0) {
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) {
        state = dfa::kRows[bytes[k]] >> (state & 63U);
      }
    }
    at += 16;
    return state;
  }
  for (; at < to; ++at, ++bytes) {
    state = dfa::kRows[*bytes] >> (state & 63U);
  }
  return state;
}

// The quick answer for the common case: all well-formed, or well-formed but for an unfinished
// sequence at the very end. Nothing when the text holds an ill-formed sequence. Built twice, the
// second for processors with BMI2, whose shifts by a register are single instructions; the
// loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("default", "bmi2")))
#endif
std::optional<Scan>
quick_scan(std::string_view text) {
  const std::size_t n = text.size();
  // Two halves, split where a character begins, so the two machines' chains of dependent
  // look-ups run side by side. Well-formed text leaves the first half accepted.
  std::size_t middle = n / 2;
  while (middle < n && is_continuation(text[middle])) {
    ++middle;
  }
  std::uint64_t first = dfa::kAccept;
  std::uint64_t state = dfa::kAccept;
  std::size_t a = 0;
  std::size_t b = middle;
  while (a < middle || b < n) {
    first = step_block(text.data(), a, middle, first);
    state = step_block(text.data(), b, n, state);
  }
  first &= 63U;
  state &= 63U;
  if (first != dfa::kAccept || state == dfa::kError) {
    return std::nullopt;
  }
  if (state == dfa::kAccept) {
    return Scan{n, Fault::None, 0};
  }
  // Unfinished at the end: before its first byte the machine was at a character boundary.
  std::size_t start = n - 1;
  while (start > 0 && is_continuation(text[start])) {
    --start;
  }
  return Scan{start, Fault::Incomplete, 0};
}

Scan scan_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && (load_word(text.data() + i) & kHighBits) == 0) {
      i += 8;
    }
    if (i >= n) {
      break;
    }
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return {i, Fault::IllFormed, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) {
        return {i, Fault::Incomplete, 0};
      }
      const unsigned char next = bytes[i + k];
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) {
        return {i, Fault::IllFormed, k};
      }
    }
    i += length;
  }
  return {n, Fault::None, 0};
}

}  // namespace

std::pair<std::string_view, std::string_view> split_at_chars(std::string_view text, std::size_t n) {
  const std::size_t at = offset_of_char(text, n);
  return {text.substr(0, at), text.substr(at)};
}

std::string decode_utf8_chunk(std::string& carry, std::string_view chunk) {
  std::string joined;
  std::string_view input = chunk;
  if (!carry.empty()) {
    carry.append(chunk);
    joined.swap(carry);
    input = joined;
  }
  std::string out;
  if (const auto quick = quick_scan(input)) {
    out.assign(input.substr(0, quick->valid));
    carry.assign(input.substr(quick->valid));
    return out;
  }
  // Ill-formed bytes: the exact scan, which stops at each fault and goes on after it.
  out.reserve(input.size());
  for (;;) {
    const Scan scan = scan_utf8(input);
    out.append(input.substr(0, scan.valid));
    if (scan.fault == Fault::None) {
      carry.clear();
      return out;
    }
    if (scan.fault == Fault::Incomplete) {
      carry.assign(input.substr(scan.valid));
      return out;
    }
    out.append(kReplacement);
    input.remove_prefix(scan.valid + scan.bad_bytes);
  }
}

void capture_push(OutputCapture& capture, std::string_view text) {
  const std::uint64_t chars = count_starts(text);
  capture.total_chars += chars;
  std::uint64_t rest_chars = chars;
  if (capture.head_chars < capture.head_cap) {
    const std::uint64_t room = capture.head_cap - capture.head_chars;
    const std::uint64_t take = std::min(room, chars);
    const auto [first, rest] =
        take == chars ? std::pair{text, std::string_view{}} : split_at_chars(text, take);
    capture.head.append(first);
    capture.head_chars += take;
    rest_chars -= take;
    text = rest;
  }
  if (text.empty()) {
    return;
  }
  capture.tail.append(text);
  capture.tail_chars += rest_chars;
  const std::uint64_t budget = capture.tail_budget();
  if (capture.tail_chars <= 2 * budget) {
    return;
  }
  // tail_chars is exact (every push adds the count of what it appended, every cut sets the
  // count it leaves), so it serves as the fresh count without another pass over the tail.
  capture.tail.erase(0, offset_of_char(capture.tail, capture.tail_chars - budget));
  capture.tail_chars = budget;
}

std::string finish_capture(const OutputCapture& capture) {
  if (capture.total_chars <= capture.cap) {
    return capture.head + capture.tail;
  }
  const std::uint64_t budget = capture.tail_budget();
  const std::uint64_t tail_chars = count_starts(capture.tail);
  std::string_view tail = capture.tail;
  if (tail_chars > budget) {
    tail.remove_prefix(offset_of_char(tail, tail_chars - budget));
  }
  std::string text = capture.head;
  text += fmt::format("\n\u2026 ({} characters cut) \u2026\n", capture.total_chars - capture.cap);
  text += tail;
  return text;
}

}  // namespace nrv
