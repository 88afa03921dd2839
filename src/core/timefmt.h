// Local-time texts of the documents and the log.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tl {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "HH:MM:SS" in the PC's time zone.
std::string localClock(TimePoint t);
// "YYYY-MM-DD HH:MM:SS" in the PC's time zone.
std::string localDateTime(TimePoint t);
// "YYYY-MM-DD HH:MM" in the PC's time zone.
std::string localDateMinutes(TimePoint t);
int64_t unixSeconds(TimePoint t);
int64_t unixMillis(TimePoint t);
TimePoint fromUnixSeconds(int64_t s);
TimePoint fromUnixMillis(int64_t ms);

}  // namespace tl
