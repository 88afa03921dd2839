#include "social/dealer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>

#include "core/text.h"
#include "core/timefmt.h"
#include "hub/hub_world.h"
#include "hub/media_helpers.h"
#include "hub/runs.h"
#include "hub/status.h"
#include "hub/sync.h"

namespace tl {
namespace {

using test::HubWorld;
using test::loadXML;
using test::Received;
using test::reply;
using test::slurp;

using Fields = std::vector<Field>;

const char* kStem = "0123456789abcdef";

struct Dealer : HubWorld {
  Config host;
  Dealer() {
    host = withHost();
    for (const char* method : {"GET", "POST"}) {
      fake.server().onPrefix(method, "/api/listings", [](const Received&) { return reply(200, "{}"); });
      fake.server().onPrefix(method, "/api/bots", [](const Received&) { return reply(200, "{}"); });
    }
  }
  std::pair<Error, Response> ask(const std::string& kind, Fields fields) {
    return HubWorld::ask(host, kind, std::move(fields));
  }
  std::vector<Received> dealerCalls() {
    std::vector<Received> out;
    for (auto& r : fake.received())
      if (r.path.starts_with("/api/listings") || r.path.starts_with("/api/bots")) out.push_back(r);
    return out;
  }
  std::filesystem::path picture(const std::string& name, int w = 12, int h = 10) {
    auto p = game / "shots" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << test::tinyPNG(w, h);
    return p;
  }
};

std::vector<std::pair<std::string, std::string>> fieldsOf(const Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : r.fields) out.emplace_back(f.name, f.value);
  return out;
}

// The parts of a multipart body: name and content, in order.
std::vector<std::pair<std::string, std::string>> formParts(const Received& r) {
  std::string ct = r.header("content-type");
  std::string boundary = "--" + ct.substr(ct.find("boundary=") + 9);
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = r.body.find(boundary);
  while (at != std::string::npos) {
    size_t start = at + boundary.size();
    if (r.body.compare(start, 2, "--") == 0) break;
    size_t next = r.body.find("\r\n" + boundary, start);
    std::string part = r.body.substr(start + 2, next - start - 2);
    size_t nameAt = part.find("name=\"") + 6;
    std::string name = part.substr(nameAt, part.find('"', nameAt) - nameAt);
    out.emplace_back(name, part.substr(part.find("\r\n\r\n") + 4));
    at = next == std::string::npos ? next : next + 2;
  }
  return out;
}

TEST(ListingPost, ListingJSONConfigurationsAndPhotosByPosition) {
  Dealer w;
  w.fake.server().on("POST", "/api/listings", reply(200, R"({"id":"L1"})"));
  auto a = w.picture("a.png"), b = w.picture("b.png");
  auto outside = w.tmp / "c.png";
  std::ofstream(outside, std::ios::binary) << test::tinyPNG();
  auto [err, res] = w.ask("listingPost", {{"title", "Tractor 5"},
                                          {"storeKey", "data/t5.xml"},
                                          {"config", "Front=Loader=2"},
                                          {"config", "=5"},
                                          {"config", "noEquals"},
                                          {"config", "Colour=x"},
                                          {"hours", "12.5"},
                                          {"damage", "bad"},
                                          {"price", "12000.9"},
                                          {"photo", outside.string()},
                                          {"photo", a.string()},
                                          {"photo", b.string()},
                                          {"crop", "0,0,1,1"},
                                          {"crop", "0,0,0.5,0.5"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldsOf(res), (std::vector<std::pair<std::string, std::string>>{{"id", "L1"}}));
  auto sent = w.fake.to("/api/listings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + w.host.hubToken);
  auto parts = formParts(sent[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "listing");
  json listing = json::parse(parts[0].second);
  EXPECT_EQ(listing, (json{{"title", "Tractor 5"},
                           {"brand", ""},
                           {"category", ""},
                           {"storeKey", "data/t5.xml"},
                           {"modName", ""},
                           {"note", ""},
                           {"location", ""},
                           {"configs", {{"Front=Loader", 2}, {"Colour", 0}}},
                           {"hours", 12.5},
                           {"damage", 0.0},
                           {"wear", 0.0},
                           {"price", 12000}}));
  EXPECT_TRUE(listing["price"].is_number_integer());
  // Crops pair with photos by position: the photo outside the game folder is left out with the
  // first crop, a is cut by the second to its lower-left quarter, b has none and goes whole.
  EXPECT_EQ(parts[1].first, "photo");
  auto cut = decodeImage(parts[1].second);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width(), 6);
  EXPECT_EQ(cut->height(), 5);
  EXPECT_EQ(parts[2].first, "photo");
  EXPECT_EQ(parts[2].second, test::tinyPNG(12, 10));
}

TEST(ListingPost, RefusalsSendNothing) {
  Dealer w;
  auto a = w.picture("a.png");
  struct Case {
    Fields fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"as", "bob"}, {"asName", "Bob"}, {"price", "5"}}, "only the host can sell on the online dealer"},
      {{{"price", "cheap"}}, "the price isn't a number"},
      {{{"price", ""}}, "the price isn't a number"},
      {{{"price", "5"}, {"photo", (w.game / "shots" / "gone.png").string()}}, "picture not found: gone.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(w.ask("listingPost", c.fields).first.message(), c.want);
  }
  EXPECT_TRUE(w.dealerCalls().empty());
}

TEST(ListingActions, RouteAnswerFieldsAndPhotos) {
  for (const std::string kind : {"listingBuy", "listingUnbuy", "listingCancel"}) {
    SCOPED_TRACE(kind);
    Dealer w;
    const std::string route = "/api/listings/" + asciiLower(kind.substr(7));
    w.fake.server().on("POST", route,
                       reply(200, json{{"id", "L1"},
                                       {"title", "Combine"},
                                       {"storeKey", "k1"},
                                       {"price", 250000},
                                       {"hours", 1e6},
                                       {"damage", 0.25},
                                       {"wear", 1.5e-5},
                                       {"configs", {{"wheels", 2}, {"colour", 1}}},
                                       {"photos", {kStem}}}
                                      .dump()));
    auto [err, res] = w.ask(kind, {{"id", "L1"}});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fieldsOf(res), (std::vector<std::pair<std::string, std::string>>{{"config", "colour=1"},
                                                                               {"config", "wheels=2"},
                                                                               {"storeKey", "k1"},
                                                                               {"price", "250000"},
                                                                               {"hours", "1e+06"},
                                                                               {"damage", "0.25"},
                                                                               {"wear", "1.5e-05"},
                                                                               {"title", "Combine"}}));
    auto sent = w.fake.to(route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), (json{{"id", "L1"}}));
    EXPECT_FALSE(test::names(w.link() / "dealer").empty());

    // An answer without a listing adds nothing; another player is refused before any call.
    w.fake.server().on("POST", route, reply(200, "{}"));
    auto [e2, none] = w.ask(kind, {{"id", "L2"}});
    EXPECT_FALSE(e2);
    EXPECT_TRUE(none.fields.empty());
    w.fake.server().clearLog();
    EXPECT_EQ(w.ask(kind, {{"as", "bob"}, {"asName", "Bob"}, {"id", "L1"}}).first.message(),
              "only the host can use the online dealer");
    EXPECT_TRUE(w.dealerCalls().empty());
  }
}

TEST(DealerAckAndBotStock, Bodies) {
  Dealer w;
  ASSERT_FALSE(w.ask("dealerAck", {{"id", "a"}, {"id", "b"}}).first);
  ASSERT_FALSE(w.ask("dealerAck", {}).first);
  ASSERT_FALSE(w.ask("dealerAck", {{"as", "bob"}, {"asName", "Bob"}, {"id", "a"}}).first);
  auto acks = w.fake.to("/api/listings/ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(json::parse(acks[0].body), (json{{"ids", {"a", "b"}}}));
  EXPECT_EQ(json::parse(acks[1].body), (json{{"ids", nullptr}}));

  ASSERT_FALSE(w.ask("botStock", {{"as", "bob"},
                                  {"item", "k1|Tractor|Deere|1000|tractors"},
                                  {"item", "short|item"},
                                  {"item", "k2|Plough|Lemken|99.9|tools"},
                                  {"item", "k3|X|Y|lots|tools"},
                                  {"item", "a|b|c|1|e|f"}})
                   .first);
  ASSERT_FALSE(w.ask("botStock", {}).first);
  auto stock = w.fake.to("/api/bots/stock");
  ASSERT_EQ(stock.size(), 2u);
  auto bob = w.fake.accounts().back();
  EXPECT_EQ(stock[0].header("authorization"), "Bearer " + bob.token);
  EXPECT_EQ(
      json::parse(stock[0].body),
      (json{{"items",
             {{{"key", "k1"}, {"name", "Tractor"}, {"brand", "Deere"}, {"price", 1000}, {"cat", "tractors"}},
              {{"key", "k2"}, {"name", "Plough"}, {"brand", "Lemken"}, {"price", 99}, {"cat", "tools"}}}}}));
  EXPECT_EQ(json::parse(stock[1].body), (json{{"items", nullptr}}));
}

TEST(DealerSync, WritesTheDocumentAndPrunesOldPhotosFirst) {
  Dealer w;
  json listing{{"id", "L1"},
               {"seller", "id1"},
               {"title", "Baler"},
               {"price", 900},
               {"mine", true},
               {"photos", {kStem}},
               {"configs", {{"b", 2}, {"a", "x"}}},
               {"hours", 3.5}};
  w.fake.server().on("GET", "/api/listings", reply(200, json{{"listings", {listing}}}.dump()));
  w.fake.server().on(
      "POST", "/api/listings/pending",
      reply(200, json{{"payouts", {{{"id", "L2"}, {"buyerName", "Zed"}}}}, {"returns", nullptr}}.dump()));
  // An old photo of the dealer folder (a name the cache writes) goes; a fresh one stays.
  std::filesystem::create_directories(w.link() / "dealer");
  std::ofstream(w.link() / "dealer" / "fedcba9876543210_1x1.png") << "x";
  std::filesystem::last_write_time(
      w.link() / "dealer" / "fedcba9876543210_1x1.png",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 15));
  ASSERT_FALSE(dealerSync(w.deps(), w.host, w.link()));

  auto pending = w.fake.to("/api/listings/pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].method, "POST");
  EXPECT_EQ(json::parse(pending[0].body), json::object());
  auto doc = loadXML(w.link() / "dealer.xml");
  auto root = doc.child("dealer");
  EXPECT_STREQ(root.attribute("time").value(), std::to_string(unixMillis(w.clock.wallNow())).c_str());
  std::vector<std::string> kids;
  for (auto c : root.children()) kids.push_back(c.name());
  EXPECT_EQ(kids, (std::vector<std::string>{"listings", "payouts", "returns"}));
  auto l = root.child("listings").child("listing");
  std::vector<std::string> attrs;
  for (auto a : l.attributes()) attrs.push_back(a.name());
  EXPECT_EQ(attrs, (std::vector<std::string>{"id", "seller", "sellerName", "sellerFarm", "title", "brand",
                                             "category", "storeKey", "modName", "hours", "damage", "wear",
                                             "price", "note", "location", "time", "state", "mine"}));
  EXPECT_STREQ(l.attribute("mine").value(), "true");
  EXPECT_STREQ(l.attribute("hours").value(), "3.5");
  EXPECT_EQ(std::string(l.child("photo").text().get()).rfind(std::string("dealer/") + kStem + "_", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(w.link() / l.child("photo").text().get()));
  EXPECT_STREQ(l.child("config").attribute("name").value(), "b");
  EXPECT_FALSE(l.child("config").next_sibling("config"));
  EXPECT_STREQ(root.child("payouts").child("listing").attribute("buyerName").value(), "Zed");
  EXPECT_FALSE(root.child("returns").first_child());
  EXPECT_FALSE(std::filesystem::exists(w.link() / "dealer" / "fedcba9876543210_1x1.png"));

  // A failed call is returned and leaves the old document.
  w.fake.server().on("POST", "/api/listings/pending", reply(500, ""));
  std::string before = slurp(w.link() / "dealer.xml");
  EXPECT_EQ(dealerSync(w.deps(), w.host, w.link()).message(), "server said 500");
  w.fake.server().on("GET", "/api/listings", reply(200, "[]"));
  EXPECT_EQ(dealerSync(w.deps(), w.host, w.link()).message(), "the server sent a bad answer");
  EXPECT_EQ(slurp(w.link() / "dealer.xml"), before);
}

TEST(DealerSync, RunsFromTheHostsSyncWhileTheSwitchIsOn) {
  Dealer w;
  w.fake.server().on("GET", "/api/listings", reply(200, R"({"listings":[{"id":"L9"}]})"));
  {
    Lock l(w.hub().mu);
    w.hub().features["dealer"] = false;
  }
  ASSERT_FALSE(tickRun(w.deps(), w.host, w.game, "host"));
  EXPECT_FALSE(std::filesystem::exists(w.link() / "dealer.xml"));
  {
    Lock l(w.hub().mu);
    w.hub().features["dealer"] = true;
  }
  ASSERT_FALSE(tickRun(w.deps(), w.host, w.game, "host"));
  auto doc = loadXML(w.link() / "dealer.xml");
  EXPECT_STREQ(doc.child("dealer").child("listings").child("listing").attribute("id").value(), "L9");
  // At most every 30 s unless poked.
  ASSERT_FALSE(tickRun(w.deps(), w.host, w.game, "host"));
  EXPECT_EQ(w.fake.to("/api/listings").size(), 1u);
  w.clock.advance(std::chrono::seconds(31));
  ASSERT_FALSE(tickRun(w.deps(), w.host, w.game, "host"));
  EXPECT_EQ(w.fake.to("/api/listings").size(), 2u);
}

}  // namespace
}  // namespace tl
