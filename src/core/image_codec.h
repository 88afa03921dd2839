// Small helpers shared by the picture codecs (core/png.cpp, core/jpeg.cpp, core/gif.cpp and
// core/image.cpp); not meant for use outside them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tl::codec {

inline const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline Error errNoMemory() { return Error("not enough memory for the picture"); }

// Library messages start with a capital letter; ours are lower-case sentences.
inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

}  // namespace tl::codec
