#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/temp_dir.h"

namespace tl {
namespace {

TEST(TimeTexts, LocalFormsInThePCsZone) {
  test::LocalZone zone("CST6");  // six hours west of UTC, no summer time
  const TimePoint t = fromUnixSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(localDateTime(t), "2023-11-14 16:13:20");
  EXPECT_EQ(localDateMinutes(t), "2023-11-14 16:13");
  EXPECT_EQ(localClock(t), "16:13:20");
}

// Server-given counts of any size turn into a moment without overflowing; ordinary ones round-trip.
TEST(TimeTexts, UnixCountsOfAnySize) {
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(unixMillis(fromUnixMillis(1700000000123)), 1700000000123);
  EXPECT_EQ(unixSeconds(fromUnixSeconds(-86400)), -86400);
  EXPECT_GT(fromUnixMillis(big), fromUnixMillis(1700000000123));
  EXPECT_LT(fromUnixMillis(small), fromUnixMillis(0));
  EXPECT_GT(fromUnixSeconds(big), fromUnixSeconds(1700000000));
  EXPECT_LT(fromUnixSeconds(small), fromUnixSeconds(0));
}

}  // namespace
}  // namespace tl
