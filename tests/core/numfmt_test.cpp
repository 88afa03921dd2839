/*
 * Checks formatNumber from both sides: the exact text it gives for chosen doubles, and that
 * std::stod turns its text back into the same double.
 */
#include "core/numfmt.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

// 999999 stays plain but 1e6 becomes 1e+06; 0.0001 stays plain but 0.00001 becomes 1e-05.
TEST(FormatNumber, ShortestFormWithExponentOutsideTheRange) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},           {-2.5, "-2.5"},        {0.1, "0.1"},
      {123456, "123456"}, {999999, "999999"}, {1e6, "1e+06"},        {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.000015, "1.5e-05"}, {35.2148, "35.2148"},
      {-99.8665, "-99.8665"}, {1e21, "1e+21"}, {1.0 / 3, "0.3333333333333333"}, {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.want) << c.v;
}

TEST(FormatNumber, ReadsBackExactly) {
  for (double v : {0.1 + 0.2, 12345.678901234567, 6.02214076e23, 2.2250738585072014e-308}) {
    EXPECT_EQ(std::stod(formatNumber(v)), v);
  }
}

}  // namespace
}  // namespace tl
