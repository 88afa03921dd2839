// Local-time texts of the documents and the log.
#pragma once
#include <cstdint>
#include <string>

#include "base/time_point.h"

namespace tl {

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
