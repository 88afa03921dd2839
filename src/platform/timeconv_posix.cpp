#include "platform/timeconv.h"

#include <time.h>

namespace tl::platform {

std::optional<std::tm> localTime(std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

std::optional<std::tm> utcTime(std::time_t t) {
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace tl::platform
