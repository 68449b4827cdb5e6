#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nrv::test {

// The text of `levels` arrays nested around `inner`: "[[1]]" for two levels. Written as text so
// that a test of a depth no value may reach builds no such value itself.
inline std::string nested_arrays(std::size_t levels, std::string_view inner = "1") {
  std::string text;
  text.reserve(2 * levels + inner.size());
  text.append(levels, '[');
  text.append(inner);
  text.append(levels, ']');
  return text;
}

}  // namespace nrv::test
