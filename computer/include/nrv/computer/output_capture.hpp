#pragma once

// The capture of a command's output stream: the first and the last characters within a fixed
// budget, whatever the command prints. Lengths are characters (Unicode scalar values), never
// bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace nrv {

// Bytes per read of a command's output pipe.
inline constexpr std::size_t kPipeReadSize = 16'384;

struct OutputCapture {
  std::string head;               // the first characters, at most head_cap of them
  std::string tail;               // the characters after the head, cut back now and then
  std::uint64_t cap = 0;          // characters kept in all
  std::uint64_t head_cap = 0;     // characters kept from the start
  std::uint64_t head_chars = 0;   // characters now in head
  std::uint64_t tail_chars = 0;   // characters now in tail
  std::uint64_t total_chars = 0;  // characters pushed since creation

  std::uint64_t tail_budget() const { return cap - head_cap; }
};

// A capture shared between a run and the task that reads its pipe; every push and the final read
// hold the mutex.
struct SharedOutputCapture {
  SharedOutputCapture(std::uint64_t cap, std::uint64_t head_cap) {
    capture.cap = cap;
    capture.head_cap = head_cap;
  }
  std::mutex mutex;
  OutputCapture capture;
};

// Decodes a chunk of UTF-8 that continues the bytes held in `carry`: each ill-formed sequence
// (measured as maximal subparts) becomes one U+FFFD; an unfinished sequence at the end stays in
// `carry` for the next chunk.
std::string decode_utf8_chunk(std::string& carry, std::string_view chunk);

// Appends text to the capture; the tail grows to twice its budget before it is cut back.
void capture_push(OutputCapture& capture, std::string_view text);

// The captured text: all of it when nothing was lost, else the head, the notice
// "\n… ({} characters cut) …\n" and the last tail-budget characters. Leaves the capture as is.
std::string finish_capture(const OutputCapture& capture);

// The first n characters of a text and the rest.
std::pair<std::string_view, std::string_view> split_at_chars(std::string_view text, std::size_t n);

}  // namespace nrv
