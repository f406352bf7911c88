// RFC 3339 date-time texts in the local zone.
#pragma once

#include <chrono>
#include <string>

namespace vesk {

// "2026-01-02T03:04:05+01:00" (or "...Z" for a zero offset). With `fraction`,
// the nanoseconds follow the seconds as up to nine digits, trailing zeros dropped
// (no point when the fraction is zero).
std::string Rfc3339Local(std::chrono::system_clock::time_point t, bool fraction);

}  // namespace vesk
