#include "core/timefmt.h"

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

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint fromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
TimePoint fromUnixMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace tl
