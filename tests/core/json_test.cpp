#include "core/json_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace tl {
namespace {

std::string repeated(const std::string& open, const std::string& item, size_t n, const std::string& close) {
  std::string s = open;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + close;
}

TEST(ParseJSON, KeepsEveryKindOfValueAsTheLibraryReadsIt) {
  const char* text =
      R"({"s":"x\u00e9\n","n":-12,"u":18446744073709551615,"f":1.5e-7,"t":true,"z":null,)"
      R"("a":[[],{},[1,[2,{"k":"v"}]]],"o":{"in":{"deep":[0]}},"dup":1,"dup":2})";
  auto j = parseJSON(text);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, json::parse(text));
  EXPECT_EQ((*j)["dup"], 2);  // a repeated key keeps its last value

  auto o = parseOrderedJSON(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(dumpJSON(*o), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(ParseJSON, StopsListsAndObjectsAtTheirBudget) {
  JSONLimits three{.listItems = 3, .totalItems = 1000};
  struct Case {
    std::string text, kept;
  } cases[] = {
      {"[1,2,3,4,5]", "[1,2,3]"},
      {R"({"a":1,"b":2,"c":3,"d":4})", R"({"a":1,"b":2,"c":3})"},
      {R"({"z":1,"y":2,"x":3,"w":4})", R"({"x":3,"y":2,"z":1})"},  // the first three members read
      // Dropped lists and objects are read past as a whole, whatever they hold.
      {R"([[1],[2],[3],[4,[5,{"a":[6]}]],{"b":7}])", "[[1],[2],[3]]"},
      {R"({"l":[1,2,3,4],"m":{"a":[1,2,3,4,5]}})", R"({"l":[1,2,3],"m":{"a":[1,2,3]}})"},
      {"[[1,2,3,4],[5,6,7,8]]", "[[1,2,3],[5,6,7]]"},
      {"[]", "[]"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto j = parseJSON(c.text, three);
    ASSERT_TRUE(j) << c.text << ": " << j.error().message();
    EXPECT_EQ(dumpJSON(*j), c.kept) << c.text;
  }
}

TEST(ParseJSON, RefusesPastTheItemBudgetAndStaysStrict) {
  JSONLimits small{.listItems = 20, .totalItems = 50};
  struct Case {
    std::string text;
    bool ok;
    ErrKind kind;
  } cases[] = {
      // Ten lists and 39 numbers in them, and the root: 50 values.
      {repeated("[", "[0,0,0,0]", 9, ",[0,0,0]]"), true, ErrKind::None},
      {repeated("[", "[0,0,0,0]", 10, "]"), false, ErrKind::TooLarge},
      {repeated("[", "[0,0,0,0,0,0,0,0,0]", 10, "]"), false, ErrKind::TooLarge},
      // Elements dropped past a list's budget do not count.
      {repeated("[", "0", 1000, "]"), true, ErrKind::None},
      {repeated("{\"a\":[", "{}", 10, "]}"), true, ErrKind::None},
      // Invalid JSON is refused even where its fault lies in a dropped part.
      {"[1,2,3,}", false, ErrKind::None},
      {repeated("[", "0", 200, ",]"), false, ErrKind::None},
      {"", false, ErrKind::None},
      {"[1] 2", false, ErrKind::None},
  };
  for (const auto& c : cases) {
    auto j = parseJSON(c.text, small);
    EXPECT_EQ(bool(j), c.ok) << c.text.substr(0, 60);
    if (!j) {
      EXPECT_EQ(j.error().kind(), c.kind) << c.text.substr(0, 60);
    }
  }
}

TEST(ParseJSON, AFloodOfEmptyObjectsKeepsTheDefaultBudget) {
  // What a hostile answer of 31 MiB holds, in small: more empty objects than the whole document
  // may keep. The list keeps its budget; the objects dropped past it do not count.
  std::string flood = repeated("{\"calls\":[", "{}", JSONLimits{}.totalItems + 100000, "]}");
  auto j = parseJSON(flood);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["calls"].size(), JSONLimits{}.listItems);
  // Nested so that no list is long but the document is: refused as a whole.
  std::string wide = repeated("[", repeated("[", "{}", 9000, "]"), 60, "]");
  auto w = parseJSON(wide);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrKind::TooLarge));
}

}  // namespace
}  // namespace tl
