/*
 * Checks Rfc3339Local's zone suffix and fractional seconds by switching the process time zone
 * through TZ before each formatting call.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vesk {
namespace {

class TimeFormatTest : public ::testing::Test {
 protected:
  // tzset must follow setenv, or local-time conversion keeps the zone it read earlier.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Drops the override so later tests see the default zone again.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(TimeFormatTest, ZoneIsZForUtcElseSignedHoursAndMinutes) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1767322800));  // 2026-01-02T03:00:00Z
  SetZone("UTC0");
  EXPECT_EQ(Rfc3339Local(t, false), "2026-01-02T03:00:00Z");
  // POSIX TZ offsets are positive west of UTC: XYZ-05:30 is 5 h 30 min east, so 03:00Z reads
  // 08:30+05:30, and ABC3 reads 00:00-03:00.
  SetZone("XYZ-05:30");
  EXPECT_EQ(Rfc3339Local(t, false), "2026-01-02T08:30:00+05:30");
  SetZone("ABC3");
  EXPECT_EQ(Rfc3339Local(t, false), "2026-01-02T00:00:00-03:00");
}

TEST_F(TimeFormatTest, FractionKeepsUpToNineDigitsWithoutTrailingZeros) {
  using namespace std::chrono;
  SetZone("UTC0");
  auto base = system_clock::time_point(seconds(1767322800));
  EXPECT_EQ(Rfc3339Local(base, true), "2026-01-02T03:00:00Z");
  // 250 ms prints as ".25", with trailing zeros dropped; a whole second prints no fraction at all.
  EXPECT_EQ(Rfc3339Local(base + milliseconds(250), true), "2026-01-02T03:00:00.25Z");
  EXPECT_EQ(Rfc3339Local(base + nanoseconds(123456789), true), "2026-01-02T03:00:00.123456789Z");
  EXPECT_EQ(Rfc3339Local(base + nanoseconds(123456789), false), "2026-01-02T03:00:00Z");
}

}  // namespace
}  // namespace vesk
