// Text helpers shared by every subsystem. Lengths count Unicode code points, not bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace tl {

// s unchanged when it has at most n code points, else its first n-1 code points and "…".
std::string clip(std::string_view s, size_t n);
// Splits at every run of (Unicode) white space and joins the pieces with single blanks.
std::string oneLine(std::string_view s);
// Longest text of an outside service (an error it sent) the program passes on.
inline constexpr size_t kOutsideTextChars = 300;
// Text from an outside service made fit for a log line, a status or an answer: one line, cut.
std::string outsideText(std::string_view s);
// A double-quoted text with backslash escapes; printable Unicode is kept as is.
std::string quoteGo(std::string_view s);

// Trims Unicode white space at both ends.
std::string trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool containsText(std::string_view s, std::string_view part);
std::vector<std::string> splitText(std::string_view s, char sep);

// Number of code points of a UTF-8 text (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string validUTF8(std::string_view s);
bool isSpaceRune(char32_t r);

// A whole field as a decimal number; anything else (blanks included) gives 0.
int64_t parseIntOr0(std::string_view s);
double parseFloatOr0(std::string_view s);
// The same, but telling whether the text parsed.
bool parseInt(std::string_view s, int64_t& out);
bool parseFloat(std::string_view s, double& out);

// URL escaping of a query value and of a path segment.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

}  // namespace tl
