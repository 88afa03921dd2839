#include "core/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tl {

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits that read back exactly, in scientific form: d.ddde±x.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21 || (exp >= 6)) {
    // Exponent form with a sign and at least two digits.
    std::string mant = sci.substr(0, e);
    char eb[16];
    int a = exp < 0 ? -exp : exp;
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', a);
    return mant + eb;
  }
  auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, q);
}

std::string formatInt(int64_t v) { return std::to_string(v); }

}  // namespace tl
