/*
 * Turns Unix milliseconds into UTC ISO-8601 text with millisecond precision. It splits the
 * milliseconds into whole days and a time of day, then turns the days into a proleptic Gregorian
 * date.
 */
#include "nrv/base/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace nrv {
namespace {

// Rounds toward negative infinity, unlike "/": floor_div(-1, 86400000) is -1, so the last
// millisecond before the epoch is 1969-12-31T23:59:59.999Z.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
  // Days to civil date over 400-year eras, valid for the whole 64-bit range we can be given.
  const std::int64_t z = days + 719468;
  // Adding 719468 counts days from a year that starts on 1 March, so the leap day falls last; mp 0
  // is March and mp 11 is February. Each era is 400 years of 146097 days.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string iso_timestamp(std::int64_t unix_millis) {
  constexpr std::int64_t kDayMs = 86'400'000;
  const std::int64_t days = floor_div(unix_millis, kDayMs);
  const std::int64_t ms_of_day = unix_millis - days * kDayMs;
  const CivilDate date = civil_from_days(days);
  const std::int64_t seconds = ms_of_day / 1000;
  const std::string year =
      date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day,
                     seconds / 3600, (seconds / 60) % 60, seconds % 60, ms_of_day % 1000);
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace nrv
