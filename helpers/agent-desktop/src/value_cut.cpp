/*
 * Cuts an over-long text to a character limit and says so: keep_start keeps the beginning followed
 * by "… " and a mark giving the whole length, and keep_end puts the mark and " …" before the
 * text's last characters. Both measure in characters through count_chars, and the mark groups the
 * length's digits with commas.
 */
#include "value_cut.hpp"

#include <fmt/format.h>

#include "nrv/base/text.hpp"

namespace nrv::desktop {

namespace {

std::string thousands(std::size_t number) {
  std::string digits = std::to_string(number);
  // Commas go in from the right: "1234567" gets one at 4 giving "1234,567", then one at 1 giving
  // "1,234,567", and stops once three or fewer digits lead.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

}  // namespace

std::string cut_mark(std::size_t whole_chars) {
  return fmt::format("[cut short: {} characters in all]", thousands(whole_chars));
}

std::string keep_start(std::string_view text, std::size_t whole_chars, std::size_t limit) {
  if (whole_chars <= limit && count_chars(text) <= limit) {
    return std::string(text);
  }
  const std::string tail = "… " + cut_mark(whole_chars);
  const std::size_t tail_chars = count_chars(tail);
  if (tail_chars >= limit) {
    return truncate_chars(tail, limit);
  }
  return truncate_chars(text, limit - tail_chars) + tail;
}

std::string keep_end(std::string_view text, std::size_t whole_chars, std::size_t limit) {
  if (whole_chars <= limit && count_chars(text) <= limit) {
    return std::string(text);
  }
  const std::string head = cut_mark(whole_chars) + " …";
  const std::size_t head_chars = count_chars(head);
  if (head_chars >= limit) {
    return truncate_chars(head, limit);
  }
  return head + nrv::last_chars(text, limit - head_chars);
}

}  // namespace nrv::desktop
