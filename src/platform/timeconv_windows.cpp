#include "platform/timeconv.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace tl::platform {

std::optional<std::tm> localTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

std::optional<std::tm> utcTime(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

std::optional<std::time_t> parseHTTPDate(const std::string& s) {
  // No strptime here: the classic locale reads the same English day and month names.
  std::tm tm{};
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::time_t out = _mkgmtime(&tm);
  if (out == std::time_t(-1)) return std::nullopt;
  return out;
}

}  // namespace tl::platform
