/*
 * Pins down the small text helpers by exact input and output: clipping, folding and trimming
 * blanks, quoting for the log, parsing numbers, escaping for URLs and repairing UTF-8. The
 * functions are called directly and share no state, so the tests can run in any order.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

// The limit includes the ellipsis: six letters clipped to 4 give three letters and the mark, and a
// limit of 1 leaves the mark alone.
TEST(Clip, CountsCodePointsNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc\u2026"},
      {"abcd", 4, "abcd"},
      {"\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},  // eight bytes, four letters
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u2026"},
      {"", 3, ""},
      {"ab", 1, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Clip, LongErrorKeeps299AndEllipsis) {
  std::string s(400, 'x');
  std::string got = clip(s, 300);
  EXPECT_EQ(runeCount(got), 300u);
  EXPECT_EQ(got.substr(0, 299), std::string(299, 'x'));
  // A byte offset works here because each x is one byte; the ellipsis after them is one code point
  // in three bytes.
  EXPECT_EQ(got.substr(299), "\u2026");
}

TEST(OneLine, FoldsEveryKindOfWhiteSpace) {
  EXPECT_EQ(oneLine("  a\n\tb   c "), "a b c");
  EXPECT_EQ(oneLine(" \t\n "), "");
  EXPECT_EQ(oneLine("x\u00a0\u2003y\u3000z"), "x y z");
  EXPECT_EQ(oneLine("\u00e9t\u00e9"), "\u00e9t\u00e9");
}

TEST(QuoteGo, EscapesLikeTheLogExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\u00e9 \u2603", "\"caf\u00e9 \u2603\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.want);
}

TEST(TrimSpace, TrimsUnicodeBlanksOnly) {
  EXPECT_EQ(trimSpace("  key \t\n"), "key");
  EXPECT_EQ(trimSpace("\u00a0x y\u3000"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\u00e9"), "\u00e9");
}

TEST(Numbers, WholeFieldMustParse) {
  struct Case {
    std::string in;
    int64_t i;
    double f;
  } cases[] = {
      {"42", 42, 42},        {"-7", -7, -7},        {"+3", 3, 3},     {" 5", 0, 0},       {"5 ", 0, 0},
      {"", 0, 0},            {"1.5", 0, 1.5},       {"abc", 0, 0},    {"12abc", 0, 0},    {"1e3", 0, 1000},
      {"-0.25", 0, -0.25},   {"0x10", 0, 0},        {"inf", 0, 0},    {"+-1", 0, 0},      {"-", 0, 0},
      {"99999999999999999999", 0, 1e20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIntOr0(c.in), c.i) << c.in;
    EXPECT_DOUBLE_EQ(parseFloatOr0(c.in), c.f) << c.in;
  }
}

TEST(Escaping, QueryAndPathForms) {
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
}

TEST(UTF8, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(validUTF8("ok\xc3"), "ok\uFFFD");
  EXPECT_EQ(validUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  EXPECT_EQ(validUTF8("\uFFFD"), "\uFFFD");
}

}  // namespace
}  // namespace tl
