// Conversions between a moment and calendar fields in the system's time zone or UTC.
#pragma once
#include <ctime>
#include <optional>
#include <string>

namespace tl::platform {

// Calendar fields in the PC's time zone; nothing when the moment cannot be represented.
std::optional<std::tm> localTime(std::time_t t);
// Calendar fields in UTC; nothing when the moment cannot be represented.
std::optional<std::tm> utcTime(std::time_t t);
// Reads an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", English names in any locale).
std::optional<std::time_t> parseHTTPDate(const std::string& s);

}  // namespace tl::platform
