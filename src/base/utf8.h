// UTF-8 code points one at a time, shared by every layer (the platform's path conversions, the
// text helpers).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tl {

// Decodes one code point at i, advancing i; invalid bytes give U+FFFD and advance by one.
inline char32_t decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
    char32_t r = (char32_t(b0 & 0x1F) << 6) | byte(i + 1);
    i += 2;
    return r;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(i + 1)) << 6) | byte(i + 2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(i + 1)) << 12) | (char32_t(byte(i + 2)) << 6) |
                 byte(i + 3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  ++i;
  return 0xFFFD;
}

// Appends r as UTF-8.
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace tl
