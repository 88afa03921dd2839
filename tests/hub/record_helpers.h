// What the hub record tests share: a compact picture of an element tree and a parameterised
// suite of "this JSON gives this XML" cases that each record's test file instantiates.
#pragma once
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/xml.h"

namespace tl {

// A compact, escape-free picture of an element tree: attribute order and omissions are what
// these tests look at.
inline std::string show(const XmlElement& e) {
  std::string s = "<" + e.name;
  for (const auto& [k, v] : e.attrs) s += " " + k + "=\"" + v + "\"";
  if (e.children.empty() && e.text.empty()) return s + "/>";
  s += ">" + e.text;
  for (const XmlElement& c : e.children) s += show(c);
  return s + "</" + e.name + ">";
}

inline json parse(const std::string& text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : json();
}

// One case: the record built from the JSON text `in` must be written as `want`.
struct RecordCase {
  std::string name;
  std::function<XmlElement(const json&)> build;
  std::string in;
  std::string want;
};

inline const std::string kStem = "0123456789abcdef";

// Instantiated once per record family, each under its own prefix.
class RecordForms : public ::testing::TestWithParam<RecordCase> {};

inline std::string recordCaseName(const ::testing::TestParamInfo<RecordCase>& i) { return i.param.name; }

}  // namespace tl
