// The live document's XML and JSON forms.
#include "live/live.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <set>

namespace tl {
namespace {

Live sample() {
  Live l;
  l.updated = "2024-03-05 09:00";
  l.epoch = 1709629200;
  l.every = 10;
  l.place = "Erick, OK";
  l.lat = 35.2148;
  l.lon = -99.87;
  Now n;
  n.tempC = 21.7;
  n.text = "Sunny & \"warm\"";
  n.windKmh = 18;
  n.windDir = "NE";
  n.kind = "SUN";
  n.station = "Erick";
  n.observed = "2024-03-05T08:53:00+00:00";
  n.pressureHpa = 1013.3;
  l.now = n;
  l.forecast.push_back({"Today", 21.7, true, "Sunny", "Sunny all day.", 0, "S 5 mph", "SUN"});
  l.hourly.push_back({"2024-03-05T09:00:00-06:00", -1.5, false, "Snow", 60, "N 10 mph", "SNOW"});
  l.alerts.push_back({"urn:1", "Wind Advisory", "Wind Advisory until noon", "Moderate", "2024-03-05T12:00:00-06:00",
                      "Strong winds."});
  l.radar = Radar{"KVNX", "radar_090000_1.png", {"radar_090000_0.png", "radar_090000_1.png"}, "09:00"};
  l.news.push_back({"Headline", "Farm News", "Mar 5", "Text."});
  l.errors.push_back("news: something");
  return l;
}

std::vector<std::string> attrNames(pugi::xml_node n) {
  std::vector<std::string> out;
  for (auto a : n.attributes()) out.push_back(a.name());
  return out;
}

TEST(LiveXML, LayoutAndAttributeOrder) {
  std::string text = renderXML(liveToXML(sample()));
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << text;
  EXPECT_EQ(text.find("errors"), std::string::npos);
  EXPECT_EQ(text.find("something"), std::string::npos);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  auto root = doc.child("live");
  EXPECT_EQ(attrNames(root), (std::vector<std::string>{"version", "updated", "epoch", "every", "place", "lat", "lon"}));
  EXPECT_STREQ(root.attribute("version").value(), "1");
  EXPECT_STREQ(root.attribute("epoch").value(), "1709629200");
  EXPECT_STREQ(root.attribute("lat").value(), "35.2148");
  EXPECT_STREQ(root.attribute("lon").value(), "-99.87");

  std::vector<std::string> kids;
  for (auto c : root.children()) kids.push_back(c.name());
  EXPECT_EQ(kids, (std::vector<std::string>{"now", "forecast", "hourly", "alerts", "radar", "news"}));

  // Absent optional values are left out.
  EXPECT_EQ(attrNames(root.child("now")),
            (std::vector<std::string>{"tempC", "text", "windKmh", "windDir", "kind", "station", "observed",
                                      "pressureHpa"}));
  EXPECT_STREQ(root.child("now").attribute("text").value(), "Sunny & \"warm\"");
  auto period = root.child("forecast").child("period");
  EXPECT_EQ(attrNames(period),
            (std::vector<std::string>{"name", "tempC", "isDay", "text", "detail", "pop", "wind", "kind"}));
  EXPECT_STREQ(period.attribute("isDay").value(), "true");
  EXPECT_STREQ(period.attribute("tempC").value(), "21.7");
  auto hour = root.child("hourly").child("hour");
  EXPECT_EQ(attrNames(hour), (std::vector<std::string>{"start", "tempC", "isDay", "text", "pop", "wind", "kind"}));
  EXPECT_STREQ(hour.attribute("isDay").value(), "false");
  EXPECT_STREQ(hour.attribute("tempC").value(), "-1.5");
  EXPECT_EQ(attrNames(root.child("alerts").child("alert")),
            (std::vector<std::string>{"id", "event", "headline", "severity", "expires", "text"}));
  auto radar = root.child("radar");
  EXPECT_EQ(attrNames(radar), (std::vector<std::string>{"station", "file", "time"}));
  std::vector<std::string> frames;
  for (auto f : radar.children("frame")) frames.push_back(f.text().get());
  EXPECT_EQ(frames, (std::vector<std::string>{"radar_090000_0.png", "radar_090000_1.png"}));
  EXPECT_EQ(attrNames(root.child("news").child("item")),
            (std::vector<std::string>{"title", "source", "date", "text"}));
}

TEST(LiveXML, EmptyDocumentKeepsItsWrappers) {
  Live l;
  l.updated = "2024-03-05 09:00";
  std::string text = renderXML(liveToXML(l));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  std::vector<std::string> kids;
  for (auto c : doc.child("live").children()) kids.push_back(c.name());
  EXPECT_EQ(kids, (std::vector<std::string>{"forecast", "hourly", "alerts", "news"}));
}

TEST(LiveJSON, KeysNullsAndRoundTrip) {
  Live l = sample();
  ojson j = liveToJSON(l);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "updated", "epoch", "every", "place", "lat", "lon", "now",
                                            "forecast", "hourly", "alerts", "radar", "news", "errors"}));
  // Now: the first three optional numbers are null when absent, the last four left out.
  EXPECT_TRUE(j["now"]["humidity"].is_null());
  EXPECT_FALSE(j["now"].contains("visibilityKm"));
  EXPECT_EQ(j["now"]["pressureHpa"], 1013.3);
  EXPECT_EQ(j["radar"]["frames"].size(), 2u);
  EXPECT_EQ(j["errors"][0], "news: something");

  auto back = parseJSON(dumpJSON(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(liveFromJSON(*back), l);

  Live empty;
  ojson e = liveToJSON(empty);
  EXPECT_TRUE(e["now"].is_null());
  EXPECT_TRUE(e["radar"].is_null());
  EXPECT_FALSE(e.contains("hourly"));  // left out when empty
  EXPECT_TRUE(e["forecast"].is_array());
  EXPECT_TRUE(e["news"].is_array());
}

TEST(LiveJSON, ReadingIsLenient) {
  auto j = parseJSON(R"({"Now":{"tempC":"warm","text":"Fog"},"forecast":[{"name":"Today","pop":35.9},7,null],
                         "radar":{"station":"KTLX","frames":["a.png",3,"b.png"]},"alerts":null,"news":{}})");
  ASSERT_TRUE(j);
  Live l = liveFromJSON(*j);
  ASSERT_TRUE(l.now);
  EXPECT_FALSE(l.now->tempC);
  EXPECT_EQ(l.now->text, "Fog");
  ASSERT_EQ(l.forecast.size(), 1u);
  EXPECT_EQ(l.forecast[0].pop, 35);
  ASSERT_TRUE(l.radar);
  EXPECT_EQ(l.radar->frames, (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_TRUE(l.alerts.empty());
  EXPECT_TRUE(l.news.empty());
  EXPECT_EQ(liveFromJSON(json::array()), Live{});
}


// Both forms carry the same fields under the same names: every attribute of a section in the XML
// is a member of the same value in the JSON, and the JSON has nothing else besides the lists.
void expectSameFields(pugi::xml_node x, const ojson& j, const std::set<std::string>& jsonOnly) {
  SCOPED_TRACE(x.name());
  ASSERT_TRUE(j.is_object());
  std::set<std::string> seen;
  for (auto a : x.attributes()) {
    const std::string k = a.name();
    seen.insert(k);
    ASSERT_TRUE(j.contains(k)) << k;
    const ojson& v = j.at(k);
    if (v.is_string()) {
      EXPECT_EQ(v.get<std::string>(), a.value()) << k;
    } else if (v.is_boolean()) {
      EXPECT_EQ(v.get<bool>() ? "true" : "false", std::string(a.value())) << k;
    } else if (v.is_number()) {
      EXPECT_DOUBLE_EQ(v.get<double>(), std::stod(a.value())) << k;
    } else {
      ADD_FAILURE() << k << " is " << v.dump();
    }
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (seen.count(it.key()) || jsonOnly.count(it.key())) continue;
    EXPECT_TRUE(it->is_null()) << it.key() << " is in the JSON only";
  }
}

TEST(LiveForms, EverySectionCarriesTheSameFieldsInBothForms) {
  Live l = sample();
  l.lat = 1234567;  // numbers keep each form's own formatting
  l.epoch = 4102444800;
  l.now->humidity = 0.00001;
  l.now->visibilityKm = 16;
  l.now->gustKmh = 40.5;
  l.now->dewC = -3;
  l.forecast.push_back({"Tonight", -0.5, false, "", "", 100, "", ""});
  std::string text = renderXML(liveToXML(l));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  auto root = doc.child("live");
  EXPECT_STREQ(root.attribute("lat").value(), "1.234567e+06");
  EXPECT_STREQ(root.child("now").attribute("humidity").value(), "1e-05");
  ojson j = liveToJSON(l);
  EXPECT_EQ(j["lat"].dump(), "1234567.0");

  expectSameFields(root, j, {"now", "forecast", "hourly", "alerts", "radar", "news", "errors"});
  expectSameFields(root.child("now"), j["now"], {});
  expectSameFields(root.child("radar"), j["radar"], {"frames"});
  struct List {
    const char* wrapper;
    const char* entry;
  } lists[] = {{"forecast", "period"}, {"hourly", "hour"}, {"alerts", "alert"}, {"news", "item"}};
  for (const auto& list : lists) {
    size_t i = 0;
    for (auto e : root.child(list.wrapper).children(list.entry)) {
      ASSERT_LT(i, j[list.wrapper].size()) << list.wrapper;
      expectSameFields(e, j[list.wrapper][i++], {});
    }
    EXPECT_EQ(i, j[list.wrapper].size()) << list.wrapper;
  }

  auto back = parseJSON(dumpJSON(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(liveFromJSON(*back), l);
}

}  // namespace
}  // namespace tl
