/*
 * Checks iso_timestamp, which turns signed milliseconds since 1970 into UTC text with
 * milliseconds; negative values floor, so -1 is the last millisecond of 1969, across years 1 to
 * 9999 and out to both 64-bit ends.
 */
#include "nrv/base/time.hpp"

#include <gtest/gtest.h>

namespace nrv {
namespace {

TEST(IsoTimestamp, WritesUtcWithMillisecondsAndFloorsBefore1970) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86'400'000, "1969-12-31T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_timestamp(c.ms), c.text) << c.ms;
  }
}

TEST(IsoTimestamp, HandlesTheWhole64BitRangeWithoutOverflow) {
  // At the extremes only a non-empty result is required, not any particular text.
  EXPECT_FALSE(iso_timestamp(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(iso_timestamp(std::numeric_limits<std::int64_t>::min()).empty());
}

}  // namespace
}  // namespace nrv
