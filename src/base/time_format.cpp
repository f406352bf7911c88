/*
 * Formats a time point as an RFC 3339 date-time in the local zone, taking the calendar fields and
 * the UTC offset from localtime_r.
 */
#include "base/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace vesk {

std::string Rfc3339Local(std::chrono::system_clock::time_point t, bool fraction) {
  auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before the epoch give negative nanos; borrowing a
  // second brings them into 0..999999999, e.g. -1 ns becomes second -1 with 999999999.
  long long secs = ns_total / 1000000000;
  long long nanos = ns_total % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // tm_gmtoff is seconds east of UTC; e.g. -19800 writes "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace vesk
