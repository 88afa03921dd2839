#include "request/documents.h"

#include <gtest/gtest.h>

#include <string>

namespace tl {
namespace {

// A field's value is its whole text: every text and CDATA piece, in order, whitespace kept.
TEST(RequestFields, ValueJoinsEveryTextAndCDATAPiece) {
  struct Case {
    const char* name;
    std::string body;  // the inside of <f name="q">...</f>
    std::string want;
  } cases[] = {
      {"plain text", "one two", "one two"},
      {"text, CDATA, text", "one<![CDATA[ two]]> three", "one two three"},
      {"CDATA first", "<![CDATA[<b>]]>bold", "<b>bold"},
      {"CDATA split to carry its end marker", "<![CDATA[a]]]]><![CDATA[>b]]>", "a]]>b"},
      {"two CDATA pieces with a blank between", "<![CDATA[a]]> <![CDATA[b]]>", "a b"},
      {"entities between pieces", "x&amp;<![CDATA[&amp;]]>&lt;", "x&&amp;<"},
      {"comment between pieces", "be<!-- note -->fore", "before"},
      {"only blanks", "  \t ", "  \t "},
      {"line breaks kept", "a\nb<![CDATA[\nc]]>", "a\nb\nc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRequest("<req id=\"a1\" kind=\"ai\"><f name=\"q\">" + c.body +
                          "</f>\n  <f name=\"n\">2</f>\n</req>");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("q"), c.want);
    EXPECT_EQ(r->get("n"), "2");
    ASSERT_EQ(r->fields.size(), 2u) << "blanks between fields are not fields";
  }
}

}  // namespace
}  // namespace tl
