#include "core/timefmt.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/timeconv.h"

namespace tl {

namespace {

std::tm localTm(TimePoint t) {
  return platform::localTime(Clock::to_time_t(t)).value_or(std::tm{});
}

}  // namespace

std::string localClock(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string localDateTime(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string localDateMinutes(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Times come from servers and files: a count beyond what the clock holds is cut to its ends
// rather than overflowing.
TimePoint fromUnixSeconds(int64_t s) {
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  return TimePoint(std::chrono::seconds(std::clamp<int64_t>(s, -kMax, kMax)));
}
TimePoint fromUnixMillis(int64_t ms) {
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(std::clamp<int64_t>(ms, -kMax, kMax))));
}

}  // namespace tl
