#include "core/xml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "support/temp_dir.h"

namespace tl {
namespace {

TEST(Xml, LayoutIndentationAndEmptyElements) {
  XmlElement root("status");
  root.attr("time", "2026-01-02 03:04:05").attr("ok", true).attr("n", 1.5).attrInt("count", 3);
  root.add("empty");
  auto& f = root.add("f");
  f.attr("name", "q");
  f.text = "value";
  root.add("outer").add("inner").attr("x", "1");
  EXPECT_EQ(renderXML(root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<status time=\"2026-01-02 03:04:05\" ok=\"true\" n=\"1.5\" count=\"3\">\n"
            "  <empty></empty>\n"
            "  <f name=\"q\">value</f>\n"
            "  <outer>\n"
            "    <inner x=\"1\"></inner>\n"
            "  </outer>\n"
            "</status>");
}

TEST(Xml, EscapesAndRoundTripsAwkwardText) {
  const std::string awkward = "a&b<c>d\"e'f\tg\nh\ri";
  EXPECT_EQ(xmlEscape(awkward), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  XmlElement root("res");
  root.attr("v", awkward);
  root.add("f").text = awkward;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(renderXML(root).c_str()));
  EXPECT_EQ(std::string(doc.child("res").attribute("v").value()), awkward);
  EXPECT_EQ(std::string(doc.child("res").child("f").text().get()), awkward);
}

TEST(Xml, CharactersXmlCannotCarryAreReplaced) {
  XmlElement root("r");
  root.text = std::string("bell\x07 nul") + '\0' + " bad\xff end";
  std::string out = renderXML(root);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(out.c_str())) << out;
  EXPECT_EQ(std::string(doc.child("r").text().get()), "bell\uFFFD nul\uFFFD bad\uFFFD end");
}

TEST(Xml, WriteIsAtomicAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto path = dir / "doc.xml";
  XmlElement root("live");
  ASSERT_FALSE(writeXMLFile(path, root, WriteKind::Replaced));
  ASSERT_FALSE(writeXMLFile(path, root, WriteKind::Replaced));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(test::slurp(path), renderXML(root));
  EXPECT_TRUE(writeXMLFile(dir / "missing/doc.xml", root, WriteKind::Replaced));  // a failure is returned
}

}  // namespace
}  // namespace tl
