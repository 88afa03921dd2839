#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tl {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    decodeRune(s, i);
    ++n;
  }
  return n;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      appendRune(out, 0xFFFD);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string clip(std::string_view s, size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  if (n == 0) return {};
  size_t i = 0;
  for (size_t k = 0; k + 1 < n && i < s.size(); ++k) decodeRune(s, i);
  return std::string(s.substr(0, i)) + "\u2026";
}

std::string outsideText(std::string_view s) { return clip(oneLine(s), kOutsideTextChars); }

std::string oneLine(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (isSpaceRune(r)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

namespace {

bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (isSpaceRune(r) && r != ' ') return false;
  return true;
}

}  // namespace

std::string quoteGo(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (r == 0xFFFD && i - start == 1) {  // an invalid byte
      unsigned char b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintableRune(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!isSpaceRune(decodeRune(s, i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t i = st;
    char32_t r = decodeRune(s, i);
    if (i != e || !isSpaceRune(r)) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool containsText(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> splitText(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    out.emplace_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  return out;
}

bool parseInt(std::string_view s, int64_t& out) {
  out = 0;
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::string_view digits = (!t.empty() && t.front() == '-' && s.front() != '+') ? t.substr(1) : t;
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  out = v;
  return true;
}

bool parseFloat(std::string_view s, double& out) {
  out = 0;
  if (s.empty()) return false;
  std::string_view t = s;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || (s.front() == '+' && t.front() == '-')) return false;
  // Only decimal forms with an optional exponent: no hex, inf or nan spellings.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return false;
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  out = v;
  return true;
}

int64_t parseIntOr0(std::string_view s) {
  int64_t v = 0;
  return parseInt(s, v) ? v : 0;
}

double parseFloatOr0(std::string_view s) {
  double v = 0;
  return parseFloat(s, v) ? v : 0;
}

namespace {

std::string escapeURL(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' || c == ';'))
      keep = true;
    if (keep) {
      out += char(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escapeURL(s, true); }
std::string pathEscape(std::string_view s) { return escapeURL(s, false); }

}  // namespace tl
