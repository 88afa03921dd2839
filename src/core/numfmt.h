// Number forms of the documents the mod reads.
#pragma once
#include <cstdint>
#include <string>

namespace tl {

// Shortest form that reads back exactly; exponent form when the decimal exponent is below -4
// or at least 6 ("1e+06", "1.5e-05", "123456").
std::string formatNumber(double v);
std::string formatInt(int64_t v);
inline const char* formatBool(bool b) { return b ? "true" : "false"; }

}  // namespace tl
