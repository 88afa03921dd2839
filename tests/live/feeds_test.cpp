// News feeds: text cleaning, dates, RSS and Atom reading, and the fetch.
#include "live/feeds.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "core/text.h"
#include "live/fake_services.h"
#include "live/feed_document.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::FakeServer;
using test::answer;
using test::LocalZone;
using test::Reply;

std::string feed(const std::string& name) { return test::slurp(test::fixtures() / "feeds" / name); }

TEST(CleanText, TagsEntitiesAndBlanks) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"<p><b>Rain &amp; wind&nbsp;&mdash; today</b></p>", "Rain & wind - today"},
      {"  Line one\n\n\tline   two  ", "Line one line two"},
      {"&quot;a&quot; &#39;b&#39; &lsquo;c&rsquo; &ldquo;d&rdquo; e&ndash;f", "\"a\" 'b' 'c' \"d\" e-f"},
      {"K&auml;se &deg; &copy;", "K&auml;se &deg; &copy;"},  // only the ten entities are decoded
      {"a<br/>b", "a b"},
      {"x < y and no end", "x < y and no end"},  // a "<" without ">" is not a tag
      {"<a href='x'\n title=\"y\">link</a>", "link"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.want) << c.in;
}

TEST(ShortDate, FormsAndLocalTime) {
  LocalZone utc("UTC0");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Tue, 05 Mar 2024 09:00:00 +0000", "Mar 5"},     // numeric zone
      {"Tue, 05 Mar 2024 09:00:00 GMT", "Mar 5"},       // named zone
      {"  Tue, 5 Mar 2024 09:00:00 +0000\n", "Mar 5"},  // one-digit day, trimmed
      {"2024-03-05T09:00:00.123Z", "Mar 5"},            // RFC 3339 with a fraction
      {"2016-06-27T07:36:54.007-07:00", "Jun 27"},
      {"2024-03-05T23:30:00-02:00", "Mar 6"},           // offset moves it to the next day
      {"Fri, 12 Apr 2013 22:03:15 -0400", "Apr 13"},
      {"Mon, 22 Oct 2012 21:11:00 EST", "Oct 23"},     // EST is five hours behind
      {"Fri, 20 Feb 2015 09:51:15 UTC", "Feb 20"},
      {"Tue, 05 Mar 2024 09:00:00.5 +0000", "Mar 5"},
      {"tue, 05 mar 2024 09:00:00 +0000", "Mar 5"},     // names in any case
      {"Fri, 31 Dec 2021 12:00:00 -0000", "Dec 31"},
      {"5 March 2024", ""},
      {"Tue, 2 Aug 2011 01:30:00 EST", ""},  // one-digit day only with a numeric zone
      {"Thu, 01 Aug 2019 16:15 EDT", ""},    // no seconds
      {"mer, 16 nov 2022 00:38:15 +0100", ""},
      {"Tue, 15 Nov 2022 20:15:04 Z", ""},
      {"Tue, 31 Feb 2024 09:00:00 +0000", ""},  // no such day
      {"Tue, 05 Mar 2024 09:00:00 +0000 extra", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortDate(c.in), c.want) << c.in;
}

TEST(ShortDate, UsesThePCsZone) {
  LocalZone east("UTC-10");  // ten hours east of UTC
  EXPECT_EQ(shortDate("Tue, 05 Mar 2024 20:00:00 +0000"), "Mar 6");
  LocalZone west("UTC+10");
  EXPECT_EQ(shortDate("Tue, 05 Mar 2024 05:00:00 +0000"), "Mar 4");
}

TEST(ParseFeed, RssItemCleaned) {
  LocalZone utc("UTC0");
  std::string title(200, 'T');
  std::string body = "<?xml version=\"1.0\"?><rss><channel><title> Farm\n  News </title><item><title>" + title +
                     "</title><description>&lt;p&gt;&lt;b&gt;Rain &amp;amp; wind&amp;nbsp;&amp;mdash; "
                     "today&lt;/b&gt;&lt;/p&gt;</description><pubDate>Tue, 5 Mar 2024 09:00:00 +0000</pubDate>"
                     "</item><item><title>Second\n\n   line</title></item></channel></rss>";
  auto items = parseFeed(body);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  const NewsItem& a = (*items)[0];
  EXPECT_EQ(a.title, std::string(159, 'T') + "…");
  EXPECT_EQ(a.source, "Farm News");
  EXPECT_EQ(a.date, "Mar 5");
  EXPECT_EQ(a.text, "Rain & wind - today");
  EXPECT_EQ((*items)[1], (NewsItem{"Second line", "Farm News", "", ""}));
}

TEST(ParseFeed, RealFeeds) {
  LocalZone utc("UTC0");
  struct Case {
    const char* file;
    size_t count;
    NewsItem first;  // compared when count > 0
    const char* textStart = "";
  };
  const Case cases[] = {
      {"usda_fsis_recalls.rss", 1,
       {"original Louisiana Firm Recalls Cooked Meat, Poultry, and Deli Products Due To Possible Listeria "
        "Monocytogenes Contamination",
        "FSIS Recalls", "Apr 13", ""},
       "Manda Packing Company, a Baker, La., establishment"},
      {"cdc_food_safety_est_dates.rss", 5,
       {"Louisiana Firm Recalls Cooked Meat, Poultry, and Deli Products Due To Possible Listeria Monocytogenes "
        "Contamination",
        "Food Safety", "Apr 12", ""}},
      {"feedrs_atom_example_5.xml", 1,
       {"M 3.6 - 15km W of Petrolia, CA", "USGS Magnitude 2.5+ Earthquakes, Past Hour", "Jul 31", ""},
       "ShakeMap - II"},
      {"feedrs_rss_1.0_iso8859.xml", 0, {}},  // items beside the channel are not read
      {"rssparser_missing-fields.atom", 1, {"", "", "", ""}},
      {"feedparser_entities_nbsp.xml", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto items = parseFeed(feed(c.file));
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), c.count);
    if (!c.count) continue;
    NewsItem first = (*items)[0];
    EXPECT_TRUE(first.text.starts_with(c.textStart)) << first.text;
    first.text.clear();
    EXPECT_EQ(first, c.first);
  }
}

TEST(ParseFeed, LenientReading) {
  // Undeclared entities stay as written, so cleanText turns &nbsp; into a blank; dc:date is no pubDate.
  auto db = parseFeed(feed("feedrs_rss_2.0_dbengines.xml"));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_FALSE(db->empty());
  EXPECT_EQ((*db)[0].date, "");
  EXPECT_EQ((*db)[0].text.find("&nbsp;"), std::string::npos);

  // Declared ISO-8859-1: read as UTF-8, bytes passed on unconverted.
  for (const char* f : {"feedrs_rss_2.0_encoding_1.xml", "rssparser_encoding.rss", "rssparser_uolNoticias.rss"}) {
    SCOPED_TRACE(f);
    auto items = parseFeed(feed(f));
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_FALSE(items->empty());
    EXPECT_FALSE((*items)[0].title.empty());
  }
  auto latin = parseFeed("<rss><channel><title>Not\xed" "cias</title></channel></rss>");
  ASSERT_TRUE(latin);

  // A blank line before the declaration, a comment before the root, any root name.
  auto blank = parseFeed(feed("rssparser_itunes-keywords-astext.rss"));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->size(), 32u);
  auto other = parseFeed("<!-- hi --><news><channel><title>X</title><item><title>Y</title></item></channel></news>");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].source, "X");

  // All 131 items of a large feed (the refresh, not the reader, keeps the first few).
  auto big = parseFeed(feed("rssparser_itunes-missing-image.rss"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 131u);
}

TEST(ParseFeed, IllFormedFeedsAreRead) {
  // Feeds with markup faults, from other feed readers' test suites and as written by hand: each is
  // read, and what comes after the fault is where it belongs.
  const std::string rss = "<rss><channel><title>Farm News</title>";
  const std::string next = "<item><title>Next</title><description>after</description></item></channel></rss>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<NewsItem> items;
  };
  const Case cases[] = {
      {"bare <br> and <img>", rss + "<item><title>One</title><description>Rain<br>wind<img src=\"a.png\"></description>"
                               "<pubDate>Tue, 05 Mar 2024 09:00:00 GMT</pubDate></item>" + next,
       {{"One", "Farm News", "Mar 5", "Rain wind"}, {"Next", "Farm News", "", "after"}}},
      {"unquoted attribute", rss + "<item><title>One</title><description>See <a href=x.html>this</a> now</description>"
                              "</item>" + next,
       {{"One", "Farm News", "", "See this now"}, {"Next", "Farm News", "", "after"}}},
      {"stray end tag", rss + "<item><title>One</title><description>Rain</p> today</description></item>" + next,
       {{"One", "Farm News", "", "Rain today"}, {"Next", "Farm News", "", "after"}}},
      // An end tag of no open element is passed over: the title runs on to the item's end.
      {"misspelt end tag", rss + "<item><title>One</titel><description>x</description></item>" + next,
       {{"One x", "Farm News", "", ""}, {"Next", "Farm News", "", "after"}}},
      {"bare ampersands", rss + "<item><title>Q&A: corn & soy; AT&T</title></item>" + next,
       {{"Q&A: corn & soy; AT&T", "Farm News", "", ""}, {"Next", "Farm News", "", "after"}}},
      // Once a fault was seen, libxml2 2.9 drops every entity reference unless told otherwise.
      {"undeclared entities", rss + "<item><title>Rain&nbsp;&mdash;&hellip; wind &amp; &lt;b&gt;sun</title></item>" + next,
       {{"Rain -&hellip; wind & sun", "Farm News", "", ""}, {"Next", "Farm News", "", "after"}}},
      {"out-of-range character references", feed("feedparser_illformed_charref_out_of_range.xml"), {}},
      {"stray end tag in the channel image", feed("feedparser_illformed_rss_image_height_stray_end_tag.xml"), {}},
      {"unfinished end tag of the root", feed("feedparser_illformed_rss_item_link_corrupted_ampersands.xml"),
       {{"", "", "", ""}}},
      {"doctype naming an external DTD", feed("feedparser_illformed_always_strip_doctype.xml"), {}},
      {"Atom title closed as subtitle", feed("gofeed_atom10_feed_title_xhtml_inline_markup.xml"), {}},
      {"misspelt end tag in the channel", feed("gofeed_rss_channel_language.xml"), {}},
  };
  LocalZone utc("UTC0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = parseFeed(c.body);
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(*items, c.items);
  }
}

TEST(FeedDocument, KeepsTheStructureAroundFaults) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> path;  // child names from the root
    std::string text;
  };
  const Case cases[] = {
      {"stray end tag", feed("feedparser_illformed_rss_image_height_stray_end_tag.xml"), {"channel", "image", "title"},
       "Sample image"},
      {"external DTD not loaded", feed("feedparser_illformed_always_strip_doctype.xml"), {"channel", "title"}, "found"},
      {"out-of-range references dropped", feed("feedparser_illformed_charref_out_of_range.xml"), {"channel", "title"},
       "a  b  c  d"},
      {"mismatched Atom title", feed("gofeed_atom10_feed_title_xhtml_inline_markup.xml"), {"title", "div", "p"},
       "Feed Title"},
      {"misspelt end tag", feed("gofeed_rss_channel_language.xml"), {"channel", "language"}, "en-us"},
      // Entities a document declares are not substituted, external ones not read.
      {"declared entities kept as written",
       "<!DOCTYPE rss [<!ENTITY w \"wind\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
       "<rss><title>&w; &f; &amp; &#233; &lt;b&gt;</title></rss>",
       {"title"}, "&w; &f; & \u00e9 <b>"},
      // The declared character set is not applied: bytes pass as they are.
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><title>Not\xed" "cias</title></rss>",
       {"title"}, "Not\xed" "cias"},
      {"entities in attributes stay out of the text", "<rss><title a=\"&nbsp;&\" b=\"&w;\">x</title></rss>", {"title"},
       "x"},
      {"CDATA and a second root", "<rss><title><![CDATA[<b>x</b>]]></title></rss><rss><title>no</title></rss>",
       {"title"}, "<b>x</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = readFeedDocument(c.body, 1000);
    ASSERT_TRUE(doc) << doc.error().message();
    const FeedElement* e = &doc->root();
    for (const auto& name : c.path) {
      e = doc->child(e, name);
      ASSERT_NE(e, nullptr) << name;
    }
    EXPECT_EQ(trimSpace(doc->textOf(e)), c.text);
  }
  auto capped = readFeedDocument("<rss><a/><b/><c/></rss>", 3);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().is(ErrKind::TooLarge));
}

TEST(ParseFeed, ErrorsForWhatIsNotXML) {
  for (std::string body : {feed("feedrs_rss_2.0_invalid_1.xml"), feed("feedparser_illformed_rss_incomplete_cdata.xml"),
                           std::string("{\"not\": \"xml\"}"), std::string(""),
                           // Ends inside a DTD's entity declaration (the parser's own record of it must
                           // still be freed: the sanitizer builds see a leak).
                           std::string("<!DOCTYPE rss [<!ENTITY w \"win"),
                           // Cut off after a bare <br>, which the parser's own count of open elements keeps open.
                           std::string("<rss><channel><title>T</title><item><description>a<br>b</description></item>")}) {
    auto items = parseFeed(body);
    EXPECT_FALSE(items) << body.substr(0, 40);
  }
}

TEST(ParseFeed, HostileFeedsCostBoundedRecords) {
  // Far more items than a feed is read for: the first 500, RSS before Atom.
  const size_t kFeedMaxItems = 500;
  std::string many = "<rss><channel><title>S</title>";
  for (size_t i = 0; i < kFeedMaxItems + 50; ++i) many += "<item><title>t" + std::to_string(i) + "</title></item>";
  many += "</channel>";
  for (int i = 0; i < 10; ++i) many += "<entry><title>e</title></entry>";
  many += "</rss>";
  auto items = parseFeed(many);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), kFeedMaxItems);
  EXPECT_EQ(items->back().title, "t" + std::to_string(kFeedMaxItems - 1));

  // More than a million elements and attributes are refused before a tree of them is built.
  std::string flood = "<rss><channel>";
  for (size_t i = 0; i < 500001; ++i) flood += "<item a=\"\"/>";
  flood += "</channel></rss>";
  auto refused = parseFeed(flood);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKind::TooLarge));
}

TEST(FetchFeed, SendsTheFeedAcceptAndReportsFailures) {
  FakeServer srv;
  srv.on("GET", "/rss", answer(200, feed("usda_fsis_recalls.rss"), "application/rss+xml"));
  srv.on("GET", "/html", answer(200, "<html><body><p>unclosed</body>", "text/html"));
  auto items = fetchFeed(srv.url() + "/rss");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(srv.received()[0].header("accept"), "application/rss+xml, application/xml, text/xml");

  auto missing = fetchFeed(srv.url() + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), srv.url() + "/gone: HTTP 404");

  auto html = fetchFeed(srv.url() + "/html");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with(srv.url() + "/html: the feed is not readable XML"))
      << html.error().message();
}

}  // namespace
}  // namespace tl
