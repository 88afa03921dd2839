// The real program against a fake hub with a mod store: the phone lists the store with its
// pictures, buys a signed mod that lands in the mods folder with its manifest entry, and is
// refused a mod whose zip name a hand-copied zip already has, which stays as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "updater/trust.h"
#include "updater/updater_world.h"

namespace tl::test {
namespace {

using nlohmann::json;

// The signed mod-store text, spelt out as the hub signs it.
std::string storeText(const std::string& name, const std::string& version, const std::string& sha, size_t size) {
  // The signature covers these exact bytes: the order of the fields, the line feeds and the one
  // after the size all count. A change here that the program doesn't share makes every offer's
  // signature fail.
  return "YELT-TILLVALE-MODSTORE v1\nname=" + name + "\nversion=" + version + "\nsha256=" + sha +
         "\nsize=" + std::to_string(size) + "\n";
}

TEST(ModStoreE2E, ABoughtModLandsInTheModsFolderAndAForeignZipIsLeftAlone) {
  FakeHub hub;
  Signer signer;
  AppOptions o;
  o.config = json{{"hubURL", hub.url()}, {"playerName", "Ann"}, {"farmName", "Hill Farm"}, {"allowServerSigned", true}};
  AppRunner app(o);
  const auto mods = app.gameFolder() / "mods";
  // The folder and the hand-copied zip are in place before the program starts. Nothing enters that
  // zip in the store's manifest, and this is what makes it foreign.
  std::filesystem::create_directories(mods);
  { std::ofstream(mods / "Plough.zip", std::ios::binary) << "copied in by hand"; }
  ASSERT_TRUE(app.start()) << app.childOutput();
  // Once the social document is there, the program has reached the hub and registered, so the
  // store requests below don't race with the registration.
  ASSERT_TRUE(app.waitXML("social.xml", 30s)) << app.logText();

  const std::string tractor = modZip("2.1.0.0", 300000), plough = modZip("1.0.0.0");
  json listings = json::array();
  for (const char* id : {"tractor001", "plough0001"})
    listings.push_back({{"id", id}, {"title", id}, {"author", "Bo"}, {"version", "1"}, {"desc", ""},
                        {"price", 0}, {"roles", json::array()}, {"size", 1}, {"icon", true}, {"shots", 1},
                        {"owned", false}});
  hub.server().on("GET", "/api/modstore/catalog",
                  reply(200, json{{"enabled", true}, {"allowMoney", false}, {"listings", listings}}.dump()));
  // Every icon and screenshot request gets the same 20 by 10 picture, which is where the 20x10 in
  // the expected file names comes from.
  hub.server().on("GET", "/api/modstore/pic",
                  [](const Received&) { return reply(200, tinyPNG(20, 10), "image/png"); });
  // This has to be the public key of the same signer that signs the offers, or no download would
  // verify.
  hub.server().on("GET", "/api/mod/pubkey",
                  reply(200, json{{"alg", "ed25519"}, {"key", signer.pubB64()}}.dump()));
  // Builds a download answer whose hash, size and signature are all worked out from the very bytes
  // served under /files. The fields sent must equal those in the signed text.
  auto offer = [&](const std::string& name, const std::string& zip, const std::string& version) {
    const std::string sha = sha256Hex(zip);
    return json{{"name", name},          {"version", version},
                {"size", zip.size()},    {"sha256", sha},
                {"url", "/files/" + name}, {"sig", signer.sign(storeText(name, version, sha, zip.size()))}};
  };
  const json tractorAns = offer("Big_Tractor.zip", tractor, "2.1.0.0");
  const json ploughAns = offer("Plough.zip", plough, "1.0.0.0");
  // The listing is picked by its id in the query: plough0001 gets the plough's offer, and anything
  // else gets the tractor's.
  hub.server().on("GET", "/api/modstore/download", [&](const Received& r) {
    return reply(200, (r.query.find("plough0001") != std::string::npos ? ploughAns : tractorAns).dump());
  });
  hub.server().on("GET", "/files/Big_Tractor.zip", [tractor](const Received& r) { return rangeReply(r, tractor); });
  hub.server().on("GET", "/files/Plough.zip", [plough](const Received& r) { return rangeReply(r, plough); });

  app.writeRequest("c1", "modStoreCatalog");
  auto cat = app.waitAnswer("c1", 30s);
  ASSERT_TRUE(cat) << app.logText();
  ASSERT_TRUE(cat->ok) << cat->error;
  EXPECT_EQ(cat->field("n"), "2");
  // Listings are numbered from zero in the answer's flat fields, so m0_ is the first one,
  // tractor001. The path is relative to the link folder.
  EXPECT_EQ(cat->field("m0_icon"), "modstore/tractor001_icon_20x10.png");
  EXPECT_TRUE(std::filesystem::is_regular_file(app.linkFolder() / "modstore" / "tractor001_shot1_20x10.png"));

  app.writeRequest("d1", "modStoreDownload", {{"id", "tractor001"}});
  auto d1 = app.waitAnswer("d1", 60s);
  ASSERT_TRUE(d1) << app.logText();
  ASSERT_TRUE(d1->ok) << d1->error;
  EXPECT_EQ(d1->field("file"), "Big_Tractor.zip");
  EXPECT_EQ(slurp(mods / "Big_Tractor.zip"), tractor);
  // The manifest's keys are zip names in lower case, so Big_Tractor.zip is found under
  // big_tractor.zip, while the file in the mods folder keeps its capitals.
  auto manifest = json::parse(slurp(app.gameFolder() / "YeltTillvaleUpdate" / "modstore" / "installed.json"));
  EXPECT_EQ(manifest["big_tractor.zip"]["id"], "tractor001");
  EXPECT_EQ(manifest["big_tractor.zip"]["version"], "2.1.0.0");
  EXPECT_EQ(manifest["big_tractor.zip"]["sha256"], sha256Hex(tractor));
  EXPECT_TRUE(app.waitLog("mod store: put Big_Tractor.zip 2.1.0.0 into the mods folder"));

  // This offer is signed just as properly as the tractor's, so the name already taken in the mods
  // folder is the only thing that sets it apart.
  app.writeRequest("d2", "modStoreDownload", {{"id", "plough0001"}});
  auto d2 = app.waitAnswer("d2", 60s);
  ASSERT_TRUE(d2) << app.logText();
  EXPECT_FALSE(d2->ok);
  EXPECT_EQ(d2->error, "Plough.zip is already in your mods folder and wasn't installed by the mod store - not replaced");
  EXPECT_EQ(slurp(mods / "Plough.zip"), "copied in by hand");
  // The refusal comes before any transfer: the hub was never asked for the plough's zip.
  EXPECT_EQ(hub.to("/files/Plough.zip").size(), 0u);
}

}  // namespace
}  // namespace tl::test
