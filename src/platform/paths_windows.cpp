// Paths as text on Windows. Names are UTF-16 and may hold unpaired surrogates, and outside text
// may be invalid UTF-8; the library's conversions throw on both, these replace the bad parts
// with U+FFFD.
#include "platform/paths.h"

#include "base/utf8.h"

namespace tl::platform {

namespace fs = std::filesystem;

namespace {

std::string utf8FromWide(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); i++) {
    char32_t c = char16_t(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && char16_t(w[i + 1]) >= 0xDC00 &&
        char16_t(w[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(w[i + 1]) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendRune(out, c);
  }
  return out;
}

}  // namespace

std::string slashPath(const fs::path& p) { return utf8FromWide(p.generic_wstring()); }

fs::path pathFromUTF8(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeRune(s, i);
    if (c >= 0x10000) {
      w.push_back(wchar_t(0xD800 + ((c - 0x10000) >> 10)));
      w.push_back(wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      w.push_back(wchar_t(c));
    }
  }
  return fs::path(std::move(w));
}

std::string pathToUTF8(const fs::path& p) { return utf8FromWide(p.native()); }

bool namesIgnoreCase() { return true; }
bool filesHaveModes() { return false; }

}  // namespace tl::platform
