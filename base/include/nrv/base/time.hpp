#pragma once

#include <cstdint>
#include <string>

namespace nrv {

// Unix time in milliseconds as an ISO-8601 UTC text with milliseconds and a trailing "Z".
std::string iso_timestamp(std::int64_t unix_millis);

// Now, in Unix milliseconds.
std::int64_t unix_millis_now();

// Civil (proleptic Gregorian) date of a day count since 1970-01-01.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace nrv
