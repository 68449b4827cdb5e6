/*
 * Tests the pieces that turn a program's output bytes into bounded text. split_at_chars cuts by
 * characters, and decode_utf8_chunk decodes one chunk at a time: a sequence left unfinished at a
 * chunk's end is held in the caller's carry string and finished by the next call. capture_push
 * feeds decoded text into an OutputCapture, which keeps the first head_cap characters and a tail,
 * and counts every character. finish_capture joins head, a notice of the characters cut, and the
 * last cap minus head_cap characters. read_pipe drives all of this from a pipe into a capture
 * shared under a mutex.
 */
#include "nrv/computer/output_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/terminal_asio.hpp"

namespace nrv {
namespace {

// The replacement sequence that every expected decode below uses for a bad byte run.
const std::string kFffd = "\xEF\xBF\xBD";

// Builds the notice that finish_capture puts between head and tail, with newlines on both sides;
// it matches the literal spelled out in NoticeCountsCharactersCut.
std::string notice(std::uint64_t cut) {
  return "\n\xE2\x80\xA6 (" + std::to_string(cut) + " characters cut) \xE2\x80\xA6\n";
}

// A text of n characters of mixed byte lengths; character i depends on i, so cuts show.
std::vector<std::string> mixed_chars(std::size_t n) {
  // Entries are 1, 2, 3, 4, 1 and 1 bytes long, so byte counts and character counts differ. The
  // newline checks that cuts do not treat lines specially.
  static const std::vector<std::string> alphabet = {
      "a", "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "b", "\n"};
  std::vector<std::string> chars;
  chars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each index maps to one entry: i=1 gives 7 % 6 = 1, a two-byte entry; i=5 gives (35 + 1) % 6
    // = 0, "a". Because i / 5 shifts the pattern, a cut that is off by a few characters changes
    // the text and the test notices.
    chars.push_back(alphabet[(i * 7 + i / 5) % alphabet.size()]);
  }
  return chars;
}

// Joins characters [from, to). Expected heads and tails are built from the same character list, so
// their cut points are counted in characters, not bytes.
std::string join(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    text += chars[i];
  }
  return text;
}

// A default capture with its two budgets set; the tail budget is cap minus head_cap.
OutputCapture new_capture(std::uint64_t cap, std::uint64_t head_cap) {
  OutputCapture capture;
  capture.cap = cap;
  capture.head_cap = head_cap;
  return capture;
}

TEST(SplitAtChars, CutsByCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string first;
    std::string rest;
  };
  // Cases cover an empty text, n of zero, n past the end (the whole text goes to first),
  // multi-byte characters, and a run of sixteen ASCII bytes with a cut at or just after the
  // four-byte character that follows it.
  const std::vector<Case> cases = {
      {"", 0, "", ""},
      {"", 3, "", ""},
      {"abc", 0, "", "abc"},
      {"abc", 2, "ab", "c"},
      {"abc", 3, "abc", ""},
      {"abc", 9, "abc", ""},
      {"\xC3\xA9\xE2\x9C\x93z", 1, "\xC3\xA9", "\xE2\x9C\x93z"},
      {"\xC3\xA9\xE2\x9C\x93z", 2, "\xC3\xA9\xE2\x9C\x93", "z"},
      {"0123456789abcdef\xF0\x9F\x98\x80xyz", 17, "0123456789abcdef\xF0\x9F\x98\x80", "xyz"},
      {"0123456789abcdef\xF0\x9F\x98\x80xyz", 16, "0123456789abcdef", "\xF0\x9F\x98\x80xyz"},
  };
  for (const auto& c : cases) {
    const auto [first, rest] = split_at_chars(c.text, c.n);
    EXPECT_EQ(first, c.first) << c.text << " at " << c.n;
    EXPECT_EQ(rest, c.rest) << c.text << " at " << c.n;
  }
}

TEST(DecodeUtf8Chunk, OneChunk) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string carry;
  };
  // Each case starts from an empty carry. The cases check how bad bytes are replaced and what is
  // left in carry when a chunk ends inside a sequence.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain ascii", "plain ascii", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"\xFF", kFffd, ""},
      {"a\xFF"
       "b",
       "a" + kFffd + "b", ""},
      // Maximal subparts: a good start of a sequence cut short is one replacement.
      {"\xF0\x9F\x98"
       "A",
       kFffd + "A", ""},
      {"\xE2\x82"
       "A",
       kFffd + "A", ""},
      // Bytes that cannot continue their lead are replaced one by one.
      {"\xE0\x80\x80", kFffd + kFffd + kFffd, ""},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd, ""},
      {"\xC0\xAF", kFffd + kFffd, ""},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, ""},
      {"\x80\xBF", kFffd + kFffd, ""},
      // An unfinished sequence at the end waits for the next chunk.
      {"ab\xE2\x82", "ab", "\xE2\x82"},
      {"\xF0", "", "\xF0"},
      {"x\xF0\x9F\x98", "x", "\xF0\x9F\x98"},
      {"\xFF\xE2", kFffd, "\xE2"},
  };
  for (const auto& c : cases) {
    std::string carry;
    // A bad byte and then an unfinished start, as in the last case, gives one replacement and
    // leaves only the start in carry.
    EXPECT_EQ(decode_utf8_chunk(carry, c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(carry, c.carry) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeUtf8Chunk, CharacterSplitAcrossChunksDecodesOnce) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::vector<std::string> chunks;
    std::string text;
  };
  // Chunks may be empty, as in the fourth case, and a character may be split over four calls; the
  // carry must come back empty once the character is finished.
  const std::vector<Case> cases = {
      {{"a\xE2",
        "\x82\xAC"
        "b"},
       "a" + euro + "b"},
      {{"a\xE2\x82",
        "\xAC"
        "b"},
       "a" + euro + "b"},
      {{"\xF0", "\x9F", "\x98", "\x80"}, smile},
      {{"\xF0\x9F", "", "\x98\x80!"}, smile + "!"},
      // A carried start that the next chunk does not continue is replaced, once.
      {{"\xE2\x82", "A"}, kFffd + "A"},
      {{"\xE2", "\xFF"}, kFffd + kFffd},
  };
  for (const auto& c : cases) {
    std::string carry;
    std::string text;
    for (const auto& chunk : c.chunks) {
      text += decode_utf8_chunk(carry, chunk);
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(carry, "");
  }
}

// A plain decoder written from the Unicode Standard's rule of maximal subparts, to check the
// fast one against: the text, and the unfinished sequence left at the end.
std::pair<std::string, std::string> reference_decode(const std::string& bytes) {
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Leads below 0x80 are ASCII. C2 to DF start a two-byte sequence, E0 to EF a three-byte one,
    // and F0 to F4 a four-byte one. Any other lead (80 to C1, F5 to FF) is replaced alone.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 1;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) {
      text += bytes[i++];
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // These are the standard UTF-8 limits on the second byte. After E0 it must be at least A0,
      // which rules out overlong forms; after ED at most 9F, which rules out surrogates; after F0
      // at least 90; after F4 at most 8F, which keeps the value at or below U+10FFFF.
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      text += kFffd;
      ++i;
      continue;
    }
    // k counts the bytes accepted so far. Only the second byte has the narrowed range; every later
    // byte must be 80 to BF.
    std::size_t k = 1;
    while (k < length && i + k < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? low : 0x80U) || next > (k == 1 ? high : 0xBFU)) {
        break;
      }
      ++k;
    }
    if (k == length) {
      text += bytes.substr(i, length);
    } else if (i + k == bytes.size()) {
      return {text, bytes.substr(i)};
    } else {
      // One replacement stands for the whole maximal subpart. i then moves only past the k
      // accepted bytes, so the byte that broke the sequence is read again as a lead. For E0 80 80:
      // 80 is below A0, so k=1 and one replacement is added, then each 80 is a bad lead, three
      // replacements in all.
      text += kFffd;
    }
    i += k;
  }
  return {text, ""};
}

TEST(DecodeUtf8Chunk, AgreesWithAPlainDecoderInWholeAndInPieces) {
  std::mt19937 random(11);
  // Bytes drawn to make well-formed characters most of the time, and every kind of fault.
  const std::vector<std::string> pieces = {"a",
                                           "0123456789abcdefghij",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xED\x9F\xBF",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xFF",
                                           "\x80",
                                           "\xC0",
                                           "\xE0\x80",
                                           "\xED\xA0",
                                           "\xF4\x90",
                                           "\xE2",
                                           "\xF0\x9F",
                                           "\xC2"};
  for (int round = 0; round < 3'000; ++round) {
    std::string bytes;
    const int count = static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      const std::size_t pick = random() % 100;
      // 70 of every 100 picks take one of the first seven pieces, which are well formed, chosen
      // evenly by pick % 7. The other 30 take one of the nine faulty or unfinished pieces, at 7 +
      // pick % 9.
      bytes += pieces[pick < 70 ? pick % 7 : 7 + pick % (pieces.size() - 7)];
    }
    const auto [expected_text, expected_carry] = reference_decode(bytes);

    std::string carry;
    EXPECT_EQ(decode_utf8_chunk(carry, bytes), expected_text) << testing::PrintToString(bytes);
    EXPECT_EQ(carry, expected_carry) << testing::PrintToString(bytes);

    std::string pieced;
    carry.clear();
    for (std::size_t at = 0; at < bytes.size();) {
      // Chunks of 1 to 40 bytes split characters at random points. Carry must make the pieced
      // result match the whole decode, including the unfinished end.
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 40);
      pieced += decode_utf8_chunk(carry, std::string_view(bytes).substr(at, n));
      at += n;
    }
    EXPECT_EQ(pieced, expected_text) << testing::PrintToString(bytes);
    EXPECT_EQ(carry, expected_carry) << testing::PrintToString(bytes);
  }
}

TEST(OutputCapture, KeepsHeadAndTailWithNotice) {
  struct Case {
    std::uint64_t cap;
    std::uint64_t head_cap;
    std::size_t chars;
  };
  // The cases cover empty input, exactly at the head budget, exactly at cap (no notice), one past
  // cap, and far past cap. {10, 0, 25} has no head: the notice says 15 cut and the last 10
  // characters follow.
  const std::vector<Case> cases = {
      {60'000, 18'000, 0},
      {60'000, 18'000, 1},
      {60'000, 18'000, 17'999},
      {60'000, 18'000, 18'000},
      {60'000, 18'000, 60'000},
      {60'000, 18'000, 60'001},
      {60'000, 18'000, 200'000},
      {12'000, 3'600, 12'000},
      {12'000, 3'600, 12'001},
      {12'000, 3'600, 50'000},
      {10, 3, 11},
      {10, 0, 25},
  };
  for (const auto& c : cases) {
    const auto chars = mixed_chars(c.chars);
    auto capture = new_capture(c.cap, c.head_cap);
    capture_push(capture, join(chars, 0, chars.size()));
    std::string expected;
    if (c.chars <= c.cap) {
      expected = join(chars, 0, chars.size());
    } else {
      // With {10, 3, 11}: the head is characters 0 to 2, the notice counts 11 - 10 = 1, and the
      // tail is characters 4 to 10, which is 10 - 3 = 7 of them.
      expected = join(chars, 0, c.head_cap) + notice(c.chars - c.cap) +
                 join(chars, c.chars - (c.cap - c.head_cap), c.chars);
    }
    EXPECT_EQ(finish_capture(capture), expected) << c.cap << "/" << c.head_cap << " " << c.chars;
    EXPECT_EQ(capture.total_chars, c.chars);
  }
}

TEST(OutputCapture, NoticeCountsCharactersCut) {
  auto capture = new_capture(60'000, 18'000);
  capture_push(capture, std::string(60'001, 'x'));
  const std::string text = finish_capture(capture);
  // 60'001 characters against a cap of 60'000: 18'000 are kept in front, 42'000 behind, and 1 is
  // cut.
  EXPECT_EQ(text, std::string(18'000, 'x') + "\n\u2026 (1 characters cut) \u2026\n" +
                      std::string(42'000, 'x'));
  // Finishing leaves the capture as it was.
  EXPECT_EQ(finish_capture(capture), text);
}

TEST(OutputCapture, FirstPushLongerThanHeadFillsHeadExactly) {
  auto capture = new_capture(60'000, 18'000);
  const auto chars = mixed_chars(20'000);
  capture_push(capture, join(chars, 0, chars.size()));
  // The head stops at exactly 18'000 characters even in the middle of one push, and the rest of
  // that push starts the tail.
  EXPECT_EQ(capture.head, join(chars, 0, 18'000));
  EXPECT_EQ(capture.head_chars, 18'000U);
  EXPECT_EQ(capture.tail, join(chars, 18'000, 20'000));
  EXPECT_EQ(capture.tail_chars, 2'000U);
}

TEST(OutputCapture, ManySmallPushesMatchOneLargePush) {
  std::mt19937 random(7);
  for (const std::size_t total : {0UL, 5'000UL, 60'000UL, 60'001UL, 150'000UL, 400'000UL}) {
    const auto chars = mixed_chars(total);
    auto whole = new_capture(60'000, 18'000);
    capture_push(whole, join(chars, 0, total));
    auto pieces = new_capture(60'000, 18'000);
    for (std::size_t at = 0; at < total;) {
      // Sizes run from 0 to 4'999, so some pushes are empty. Those must leave the result
      // unchanged.
      const std::size_t n = std::min<std::size_t>(total - at, random() % 5'000);
      capture_push(pieces, join(chars, at, at + n));
      at += n;
    }
    EXPECT_EQ(finish_capture(pieces), finish_capture(whole)) << total;
    EXPECT_EQ(pieces.total_chars, total);
  }
}

TEST(OutputCapture, TailIsCutBackToItsBudgetAfterTwiceIt) {
  // After "abc" the head is full, so everything after it goes to the tail. The tail is trimmed
  // only when it grows past 2 × 7 = 14 characters, and then back to the last 7.
  auto capture = new_capture(10, 3);  // tail budget 7
  capture_push(capture, "abc");
  capture_push(capture, "0123456789abcd");  // tail 14: not yet cut
  EXPECT_EQ(capture.tail, "0123456789abcd");
  capture_push(capture, "X");  // tail 15 > 14: cut to the last 7
  EXPECT_EQ(capture.tail, "89abcdX");
  EXPECT_EQ(capture.tail_chars, 7U);
  // 18 characters were pushed and 10 are kept, so the notice counts 8.
  EXPECT_EQ(finish_capture(capture), "abc" + notice(8) + "89abcdX");
}

TEST(OutputCapture, MemoryStaysBoundedWhateverIsPushed) {
  auto capture = new_capture(60'000, 18'000);
  const std::string piece = join(mixed_chars(16'384), 0, 16'384);
  for (int i = 0; i < 200; ++i) {
    capture_push(capture, piece);
  }
  // At most twice the tail budget plus one push, four bytes a character at most.
  EXPECT_LE(capture.tail.size(), (2 * 42'000 + 16'384) * 4U);
  EXPECT_EQ(capture.head_chars, 18'000U);
  EXPECT_EQ(capture.total_chars, 200U * 16'384U);
}

TEST(OutputCapture, EmptyStreamFinishesEmpty) {
  auto capture = new_capture(60'000, 18'000);
  EXPECT_EQ(finish_capture(capture), "");
  capture_push(capture, "");
  EXPECT_EQ(finish_capture(capture), "");
}

// read_pipe on a pipe this test writes: a character split between two writes arrives in two
// reads and is decoded once; an unfinished sequence at the end is dropped.
TEST(ReadPipe, DecodesAcrossReadsAndDropsAnUnfinishedEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The capture is shared with the read_pipe coroutine, so every read of it below takes
  // capture->mutex.
  auto capture = std::make_shared<SharedOutputCapture>(60'000, 18'000);
  boost::asio::io_context io;
  bool finished = false;
  // The completion handler ignores any exception and only records that the coroutine ended.
  boost::asio::co_spawn(io, read_pipe(std::move(read_end), capture),
                        [&](std::exception_ptr) { finished = true; });
  auto pushed_chars = [&] {
    std::lock_guard lock(capture->mutex);
    return capture->capture.total_chars;
  };

  // The write ends inside a character, so only "ab" can be counted until the next write arrives.
  // The loop runs one handler at a time until that count is seen.
  ASSERT_EQ(write(write_end.get(), "ab\xE2\x82", 4), 4);
  while (pushed_chars() < 2) {
    io.run_one();
  }
  // These bytes finish the held character (3), then add "c" (4), a replacement for the bad byte
  // (5) and "d" (6). The last two bytes start a sequence that stays in carry.
  ASSERT_EQ(write(write_end.get(),
                  "\xAC"
                  "c\xFF"
                  "d\xF0\x9F",
                  6),
            6);
  while (pushed_chars() < 6) {
    io.run_one();
  }
  // Closing the write end gives read_pipe end of file, so the coroutine finishes. The unfinished
  // sequence is dropped, as the expected text shows.
  write_end.reset();
  while (!finished) {
    io.run_one();
  }
  std::lock_guard lock(capture->mutex);
  EXPECT_EQ(finish_capture(capture->capture),
            "ab\xE2\x82\xAC"
            "c" +
                kFffd + "d");
}

}  // namespace
}  // namespace nrv
