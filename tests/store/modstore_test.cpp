// The mod store against the fake hub: the catalog's listings, caps and pictures (only for the
// host, reused from the cache under any size), and the download of a mod signed in the test:
// its checks in order, the refusals that leave the mods folder as it was, the manifest rule that
// never replaces a foreign zip, the backup and rollback of a replaced zip, one download per zip
// name at a time, and its progress on the control panel.
#include "store/modstore.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/folders.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "hub/hub_world.h"
#include "panel/api.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/sample_images.h"
#include "updater/check.h"
#include "updater/storage.h"
#include "updater/trust.h"
#include "updater/updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::fieldNames;
using test::fieldValue;
using test::Received;
using test::Reply;
using test::reply;
using test::Signer;

constexpr const char* kID = "abcde12345";

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A listing of the catalog.
json listing(const std::string& id, json more = json::object()) {
  json l = {{"id", id},     {"title", "Big Tractor"}, {"author", "Ann"}, {"version", "1.0.0.0"},
            {"desc", "red"}, {"price", 1200},          {"roles", {"farm", "haul"}},
            {"size", 5000}, {"icon", false},          {"shots", 0},      {"owned", true}};
  l.update(more);
  return l;
}

struct MsWorld : test::AppWorld {
  Signer signer;
  std::vector<std::chrono::seconds> waits;
  std::function<void()> onWait;  // runs inside a wait between attempts
  UpdaterDeps upd;
  ModStoreDeps d;
  fs::path mods;

  MsWorld() : AppWorld("/api/modstore/"), upd(prog->updaterDeps()), d{deps(), upd, prog->modStore()} {
    upd.wait = [this](std::chrono::seconds s) {
      waits.push_back(s);
      if (onWait) onWait();
      return true;
    };
    upd.limits.stall = std::chrono::milliseconds(1500);
    upd.limits.headers = std::chrono::milliseconds(1500);
    upd.isDefaultHub = [](std::string_view) { return false; };
    host.allowServerSigned = true;
    setConfig(host);
    mods = modsFolder(game);
    fs::create_directories(mods);
    fs::create_directories(link());
    serveKey(signer);
  }

  void serveKey(const Signer& s) {
    fake.server().on("GET", "/api/mod/pubkey", reply(200, json{{"alg", "ed25519"}, {"key", s.pubB64()}}.dump()));
  }
  void catalog(json listings, bool enabled = true) {
    fake.server().on("GET", "/api/modstore/catalog",
                     reply(200, json{{"enabled", enabled}, {"allowMoney", true}, {"listings", listings}}.dump()));
  }
  // The hub offers zip as the download of one listing, signed by `by` (the world's signer unless
  // given), served with ranges at /files/<name>.
  json offer(const std::string& name, const std::string& zip, const Signer* by = nullptr,
             const std::string& version = "1.2.0.0") {
    catalog(json::array({listing(kID)}));
    std::string sha = sha256Hex(zip);
    json ans = {{"name", name},
                {"version", version},
                {"size", zip.size()},
                {"sha256", sha},
                {"url", "/files/" + name},
                {"sig", (by ? *by : signer).sign(modStoreMessage(name, version, sha, int64_t(zip.size())))}};
    answer(ans);
    fake.server().on("GET", "/files/" + name, [zip](const Received& r) { return test::rangeReply(r, zip); });
    return ans;
  }
  void answer(const json& ans) { fake.server().on("GET", "/api/modstore/download", reply(200, ans.dump())); }

  std::pair<Error, Response> run(const std::string& kind, std::vector<Field> fields, const Config* c = nullptr) {
    Request req{"r1", kind, std::move(fields)};
    Response res;
    Error err = handleModStore(d, RequestContext{link(), game, c ? *c : host, &clock}, req, res);
    return {err, res};
  }
  std::pair<Error, Response> download(const std::string& id = kID) { return run("modStoreDownload", {{"id", id}}); }
  std::pair<Error, Response> catalogAs(const std::string& as) {
    return run("modStoreCatalog", {{"as", as}, {"asName", "Bo"}, {"asFarm", "Bo's"}});
  }

  MsManifest manifest() { return msManifest(mods); }
  fs::path storeDir() const { return updateFolder(modsFolder(game)) / "modstore"; }
  size_t requests(const std::string& path) { return fake.to(path).size(); }
  // Whether the activity log has a line ending in text.
  bool logged(const std::string& text) {
    Lock l(state().mu);
    return std::any_of(state().log.begin(), state().log.end(),
                       [&](const std::string& line) { return line.ends_with("  " + text); });
  }
  // Every file under the mods folder with its content.
  std::map<std::string, std::string> modsFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(mods)) out[e.path().filename().string()] = test::slurp(e.path());
    return out;
  }
};

// ---- names ----

TEST(ModStoreNames, ZipNamePattern) {
  const std::string longStem(64, 'a');
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"Big_Tractor-2.zip", true},
      {longStem + ".zip", true},
      {longStem + "a.zip", false},  // 65 characters before ".zip"
      {".zip", false},
      {"QZ25_Tillvale_Mod.zip", false},
      {"qz25_tillvale_mod.zip", false},
      {"QZ25_TILLVALE_MOD.zip", false},
      {"tractor.ZIP", false},
      {"tractor.Zip", false},
      {"tractor.v2.zip", false},
      {"tractor.zip.zip", false},
      {"../tractor.zip", false},
      {"mods/tractor.zip", false},
      {"mods\\tractor.zip", false},
      {"trac tor.zip", false},
      {"tractor.zip ", false},
      {"tractör.zip", false},
      {"tractor", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMsZipName(c.name), c.ok) << c.name;
}

TEST(ModStoreNames, ListingIDPattern) {
  for (const char* ok : {"abcde12345", "0000000000", "zzzzzzzzzz"}) EXPECT_TRUE(isMsListID(ok)) << ok;
  for (const char* bad : {"abcde1234", "abcde123456", "Abcde12345", "abcde-1234", "", "abcde1234 "})
    EXPECT_FALSE(isMsListID(bad)) << bad;
}

// ---- catalog ----

TEST(ModStoreCatalog, ListsFiftyValidListingsWithTheirFieldsCut) {
  MsWorld w;
  json ls = json::array();
  ls.push_back(listing("short12345"));  // 10 characters, kept
  ls.push_back(listing("abcd12345"));   // 9
  ls.push_back(listing("abcde123456"));  // 11
  ls.push_back(listing("ABCDE12345"));   // upper case
  ls.push_back("not an object");
  for (int i = 0; i < 60; ++i) ls.push_back(listing(fmt::format("m{:09d}", i)));
  ls[0]["title"] = std::string(70, 't');
  ls[0]["author"] = std::string(50, 'a');
  ls[0]["version"] = std::string(40, 'v');
  ls[0]["desc"] = std::string(2100, 'd');
  ls[0]["roles"] = json::array({"farm", 7, "haul"});
  ls[0]["shots"] = 12;
  w.catalog(ls);
  auto [err, res] = w.catalogAs("");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldValue(res, "enabled"), "true");
  EXPECT_EQ(fieldValue(res, "allowMoney"), "true");
  EXPECT_EQ(fieldValue(res, "n"), "50");
  EXPECT_EQ(fieldValue(res, "m0_id"), "short12345");
  EXPECT_EQ(fieldValue(res, "m1_id"), "m000000000");  // skipped listings use no number
  EXPECT_EQ(fieldValue(res, "m49_id"), "m000000048");
  EXPECT_EQ(fieldValue(res, "m50_id"), "<none>");
  EXPECT_EQ(fieldValue(res, "m0_title"), clip(std::string(70, 't'), 60));
  EXPECT_EQ(fieldValue(res, "m0_author"), clip(std::string(50, 'a'), 40));
  EXPECT_EQ(fieldValue(res, "m0_version"), clip(std::string(40, 'v'), 32));
  EXPECT_EQ(fieldValue(res, "m0_desc"), clip(std::string(2100, 'd'), 2000));
  EXPECT_EQ(fieldValue(res, "m0_roles"), "farm, haul");
  EXPECT_EQ(fieldValue(res, "m0_shots"), "8");
  const std::vector<std::string> head = {"enabled", "allowMoney", "m0_id",    "m0_title", "m0_author", "m0_version",
                                         "m0_desc", "m0_price",   "m0_roles", "m0_size",  "m0_owned",  "m0_shots"};
  auto names = fieldNames(res);
  ASSERT_GE(names.size(), head.size() + 8);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(head.size())), head);
  // The host gets eight shot pictures after the listing's fields.
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(names[head.size() + size_t(k) - 1], fmt::format("m0_shot{}", k));
  EXPECT_EQ(fieldValue(res, "m1_price"), "1200");
  EXPECT_EQ(fieldValue(res, "m1_size"), "5000");
  EXPECT_EQ(fieldValue(res, "m1_owned"), "true");
  EXPECT_EQ(names.back(), "n");
}

TEST(ModStoreCatalog, PicturesOnlyForTheHostAndReusedUnderAnySize) {
  MsWorld w;
  w.catalog(json::array({listing(kID, {{"icon", true}, {"shots", 2}}), listing("nopics0000")}));
  int pics = 0;
  w.fake.server().on("GET", "/api/modstore/pic", [&pics](const Received& r) {
    ++pics;
    if (r.query.find("f=shot2") != std::string::npos) return reply(404, "{}");
    return reply(200, test::tinyPNG(8, 6), "image/png");
  });

  // Another player's phone: no picture fields and no picture request, after its identity step.
  auto [perr, pres] = w.catalogAs("player-7");
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(fieldValue(pres, "m0_icon"), "<none>");
  EXPECT_EQ(fieldValue(pres, "m0_shot1"), "<none>");
  EXPECT_EQ(fieldValue(pres, "m0_shots"), "2");
  EXPECT_EQ(pics, 0);
  EXPECT_EQ(w.fake.accounts().size(), 2u);  // the new player was registered first

  auto [err, res] = w.catalogAs("");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldValue(res, "m0_icon"), std::string("modstore/") + kID + "_icon_8x6.png");
  EXPECT_EQ(fieldValue(res, "m0_shot1"), std::string("modstore/") + kID + "_shot1_8x6.png");
  EXPECT_EQ(fieldValue(res, "m0_shot2"), "");  // a picture that cannot be had
  EXPECT_EQ(fieldValue(res, "m1_icon"), "<none>");  // no icon listed
  EXPECT_TRUE(platform::isRegularFile(w.link() / "modstore" / (std::string(kID) + "_icon_8x6.png")));
  auto icon = readImageFile(w.link() / "modstore" / (std::string(kID) + "_icon_8x6.png"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width(), 8);
  EXPECT_EQ(pics, 3);

  // Saved pictures, whatever their size, are answered without a request.
  fs::remove(w.link() / "modstore" / (std::string(kID) + "_icon_8x6.png"));
  put(w.link() / "modstore" / (std::string(kID) + "_icon_32x32.png"), test::tinyPNG(32, 32));
  auto [err2, res2] = w.catalogAs("host");
  ASSERT_FALSE(err2);
  EXPECT_EQ(fieldValue(res2, "m0_icon"), std::string("modstore/") + kID + "_icon_32x32.png");
  EXPECT_EQ(fieldValue(res2, "m0_shot1"), std::string("modstore/") + kID + "_shot1_8x6.png");
  EXPECT_EQ(fieldValue(res2, "m0_shot2"), "");
  EXPECT_EQ(pics, 3);  // the refused shot2 is not asked for again
  EXPECT_EQ(msPicture(w.d, w.host, w.link(), kID, "shot1"), std::string("modstore/") + kID + "_shot1_8x6.png");
  EXPECT_EQ(pics, 3);
}

TEST(ModStoreCatalog, A4KScreenshotArrivesAtItsSizeAndOver8KIsRefused) {
  MsWorld w;
  w.catalog(json::array({listing(kID, {{"shots", 2}})}));
  w.fake.server().on("GET", "/api/modstore/pic", [](const Received& r) {
    if (r.query.find("f=shot1") != std::string::npos) return reply(200, test::blankPNG(3840, 2160), "image/png");
    return reply(200, test::blankPNG(7680, 4321), "image/png");
  });
  auto [err, res] = w.catalogAs("");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldValue(res, "m0_shot1"), std::string("modstore/") + kID + "_shot1_3840x2160.png");
  EXPECT_EQ(fieldValue(res, "m0_shot2"), "") << "over 8K is refused";
  auto shot = readImageFile(w.link() / "modstore" / (std::string(kID) + "_shot1_3840x2160.png"));
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->width(), 3840);
}

TEST(ModStoreCatalog, HubErrorFailsTheRequest) {
  MsWorld w;
  w.fake.server().on("GET", "/api/modstore/catalog", reply(500, R"({"error":"store is down"})"));
  auto [err, res] = w.catalogAs("");
  EXPECT_EQ(err.message(), "store is down");
  EXPECT_TRUE(res.fields.empty());
}

// ---- download ----

TEST(ModStoreDownload, PutsASignedModIntoTheModsFolderAndRemembersIt) {
  MsWorld w;
  const std::string zip = test::modZip("1.2.0.0", 200000);
  w.offer("Big_Tractor.zip", zip);
  auto [err, res] = w.download();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fieldValue(res, "file"), "Big_Tractor.zip");
  EXPECT_EQ(test::slurp(w.mods / "Big_Tractor.zip"), zip);
  auto m = w.manifest();
  ASSERT_EQ(m.count("big_tractor.zip"), 1u);
  EXPECT_EQ(m["big_tractor.zip"].id, kID);
  EXPECT_EQ(m["big_tractor.zip"].version, "1.2.0.0");
  EXPECT_EQ(m["big_tractor.zip"].sha256, sha256Hex(zip));
  EXPECT_EQ(m["big_tractor.zip"].time, unixSeconds(w.clock.wallNow()));
  EXPECT_FALSE(fs::exists(w.storeDir() / "Big_Tractor.zip.part"));
  EXPECT_EQ(w.fake.to("/api/modstore/download")[0].target, std::string("/api/modstore/download?id=") + kID);
  EXPECT_EQ(w.fake.to("/api/modstore/download")[0].header("authorization"), "Bearer " + w.host.hubToken);
  EXPECT_TRUE(w.logged("mod store: put Big_Tractor.zip 1.2.0.0 into the mods folder"));
  EXPECT_TRUE(msDownloads(w.prog->modStore()).empty());
}

TEST(ModStoreDownload, RefusalsBeforeTheTransfer) {
  MsWorld w;
  w.catalog(json::array({listing(kID)}));
  const std::string zip = test::modZip("1.0");
  const std::string sha = sha256Hex(zip);
  auto signedAnswer = [&](const std::string& name, int64_t size, const std::string& s) {
    return json{{"name", name},
                {"version", "1.0"},
                {"size", size},
                {"sha256", s},
                {"url", "/files/x.zip"},
                {"sig", w.signer.sign(modStoreMessage(name, "1.0", s, size))}};
  };
  Signer other;
  json unsignedAns = signedAnswer("tractor.zip", int64_t(zip.size()), sha);
  unsignedAns["sig"] = "";
  json otherKey = signedAnswer("tractor.zip", int64_t(zip.size()), sha);
  otherKey["sig"] = other.sign(modStoreMessage("tractor.zip", "1.0", sha, int64_t(zip.size())));
  json notB64 = signedAnswer("tractor.zip", int64_t(zip.size()), sha);
  notB64["sig"] = "not*base64";
  json otherName = signedAnswer("tractor.zip", int64_t(zip.size()), sha);
  otherName["name"] = "plough.zip";  // signed for another name
  const int64_t n = int64_t(zip.size());
  const struct {
    std::string what;
    json answer;
    std::string err;
  } cases[] = {
      {"main mod", signedAnswer("QZ25_Tillvale_Mod.zip", n, sha), "the server sent a bad download"},
      {"main mod lower case", signedAnswer("qz25_tillvale_mod.zip", n, sha), "the server sent a bad download"},
      {"upper-case extension", signedAnswer("tractor.ZIP", n, sha), "the server sent a bad download"},
      {"further dot", signedAnswer("tractor.v2.zip", n, sha), "the server sent a bad download"},
      {"leaves the folder", signedAnswer("../tractor.zip", n, sha), "the server sent a bad download"},
      {"size 0", signedAnswer("tractor.zip", 0, sha), "the server sent a bad download"},
      {"size over 2 GiB", signedAnswer("tractor.zip", 2147483649, sha), "the server sent a bad download"},
      {"short hash", signedAnswer("tractor.zip", n, sha.substr(1)), "the server sent a bad download"},
      {"no signature", unsignedAns, "the server sent an unsigned mod - not installed"},
      {"another key", otherKey, "the mod's signature does not match - not installed"},
      {"signature not base64", notB64, "the mod's signature does not match - not installed"},
      {"signed for another name", otherName, "the mod's signature does not match - not installed"},
  };
  for (const auto& c : cases) {
    w.answer(c.answer);
    w.fake.server().clearLog();
    auto [err, res] = w.download();
    EXPECT_EQ(err.message(), c.err) << c.what;
    EXPECT_TRUE(res.fields.empty()) << c.what;
    EXPECT_EQ(w.requests("/files/x.zip"), 0u) << c.what;
  }
  EXPECT_TRUE(w.modsFiles().empty());
  EXPECT_TRUE(w.manifest().empty());
  EXPECT_FALSE(platform::pathExists(w.mods.parent_path() / "tractor.zip"));

  // Checks before any hub call: the id, then the catalog's switch.
  w.fake.server().clearLog();
  EXPECT_EQ(w.download("ABCDE12345").first.message(), "bad mod id");
  EXPECT_EQ(w.requests("/api/modstore/catalog"), 0u);
  w.catalog(json::array(), false);
  EXPECT_EQ(w.download().first.message(), "the mod store is coming soon");
  EXPECT_EQ(w.requests("/api/modstore/download"), 0u);
  w.catalog(json::array({listing(kID)}));
  w.fake.server().on("GET", "/api/modstore/download", reply(404, R"({"error":"no such mod"})"));
  EXPECT_EQ(w.download().first.message(), "no such mod");
}

TEST(ModStoreDownload, DamagedOrNotAZipIsDeletedAndNothingInstalled) {
  const std::string zip = test::modZip("1.0", 5000);
  const std::string noDesc = test::makeZip({{"readme.txt", "hello"}});
  const std::string noVersion = test::makeZip({{"modDesc.xml", "<modDesc><title>x</title></modDesc>"}});
  const struct {
    std::string what, served;  // the bytes the file route serves
    std::string offered;       // the bytes the signed answer describes
    std::string err;
  } cases[] = {
      {"other bytes, same size", std::string(zip.size(), 'x'), zip,
       "the downloaded file is damaged (checksum mismatch) - try again"},
      {"not a zip", std::string(3000, 'x'), std::string(3000, 'x'), "not a valid mod zip: "},
      {"zip without modDesc.xml", noDesc, noDesc, "not a valid mod zip: no modDesc.xml at the top of the zip"},
      {"modDesc.xml without a version", noVersion, noVersion, "not a valid mod zip: modDesc.xml has no <version>"},
  };
  for (const auto& c : cases) {
    MsWorld w;
    put(w.mods / "other.zip", "someone else's");
    w.offer("tractor.zip", c.offered);
    std::string served = c.served;
    w.fake.server().on("GET", "/files/tractor.zip", [served](const Received& r) { return test::rangeReply(r, served); });
    auto [err, res] = w.download();
    EXPECT_TRUE(err.message().starts_with(c.err)) << c.what << ": " << err.message();
    EXPECT_EQ(w.modsFiles(), (std::map<std::string, std::string>{{"other.zip", "someone else's"}})) << c.what;
    EXPECT_FALSE(platform::pathExists(w.storeDir() / "tractor.zip.part")) << c.what;
    EXPECT_TRUE(w.manifest().empty()) << c.what;
  }
}

TEST(ModStoreDownload, TransferRetriesThenKeepsThePartForResuming) {
  MsWorld w;
  const std::string zip = test::modZip("1.0", 100000);
  w.offer("tractor.zip", zip);
  // Every attempt is cut halfway.
  w.fake.server().on("GET", "/files/tractor.zip", [&zip](const Received&) {
    Reply r;
    r.contentType = "application/zip";
    r.chunks = {zip.substr(0, zip.size() / 2)};
    r.contentLength = int64_t(zip.size());
    return r;
  });
  auto [err, res] = w.download();
  EXPECT_TRUE(err) << "a cut transfer failed";
  EXPECT_EQ(w.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(40),
                                                        std::chrono::seconds(90)}));
  EXPECT_EQ(w.requests("/files/tractor.zip"), 4u);
  EXPECT_FALSE(platform::pathExists(w.mods / "tractor.zip"));
  ASSERT_TRUE(platform::pathExists(w.storeDir() / "tractor.zip.part"));

  // The next request continues from the bytes held.
  w.fake.server().on("GET", "/files/tractor.zip", [&zip](const Received& r) { return test::rangeReply(r, zip); });
  w.fake.server().clearLog();
  auto [err2, res2] = w.download();
  ASSERT_FALSE(err2) << err2.message();
  auto got = w.fake.to("/files/tractor.zip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("range"), fmt::format("bytes={}-", zip.size() / 2));
  EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), zip);
}

TEST(ModStoreDownload, ServerSigningNeedsTheDefaultHubOrTheSetting) {
  MsWorld w;
  w.host.allowServerSigned = false;
  w.offer("tractor.zip", test::modZip("1.0"));
  auto [err, res] = w.download();
  EXPECT_EQ(err.message(), kErrNeedServerTrust);
  EXPECT_EQ(w.requests("/api/mod/pubkey"), 0u);

  // The default hub may sign; its key is remembered on first use.
  w.upd.isDefaultHub = [](std::string_view) { return true; };
  auto [err2, res2] = w.download();
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(w.requests("/api/mod/pubkey"), 1u);
  auto trust = w.prog->trust().loadTrust();
  ASSERT_EQ(trust.count(hubURL(w.host)), 1u);
  EXPECT_EQ(trust[hubURL(w.host)].key, w.signer.pubB64());

  // A pinned key that verifies needs neither: the hub's key is not asked for.
  MsWorld p;
  p.host.allowServerSigned = false;
  p.upd.pinned = {p.signer.pub()};
  p.offer("tractor.zip", test::modZip("1.0"));
  auto [err3, res3] = p.download();
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(p.requests("/api/mod/pubkey"), 0u);
}

// ---- the manifest, backups and rollback ----

TEST(ModStoreManifest, ForeignZipOfTheSameNameIsLeftAlone) {
  MsWorld w;
  put(w.mods / "tractor.zip", "copied in by hand");
  w.offer("tractor.zip", test::modZip("1.0"));
  auto [err, res] = w.download();
  EXPECT_EQ(err.message(),
            "tractor.zip is already in your mods folder and wasn't installed by the mod store - not replaced");
  EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), "copied in by hand");
  EXPECT_EQ(w.requests("/files/tractor.zip"), 0u);
  EXPECT_FALSE(platform::pathExists(updateFolder(w.mods) / "backup"));

  // A zip copied in by hand while the download runs is left alone too; the checked download
  // stays for a later request.
  fs::remove(w.mods / "tractor.zip");
  w.onWait = [&] { put(w.mods / "tractor.zip", "copied in meanwhile"); };
  const std::string zip = test::modZip("1.0", 50000);
  w.offer("tractor.zip", zip);
  std::atomic<int> calls{0};
  w.fake.server().on("GET", "/files/tractor.zip", [&](const Received& r) {
    if (calls++ > 0) return test::rangeReply(r, zip);
    Reply cut;
    cut.contentType = "application/zip";
    cut.chunks = {zip.substr(0, 20000)};
    cut.contentLength = int64_t(zip.size());
    return cut;
  });
  EXPECT_EQ(w.download().first.message(),
            "tractor.zip is already in your mods folder and wasn't installed by the mod store - not replaced");
  EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), "copied in meanwhile");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(platform::pathExists(updateFolder(w.mods) / "backup"));

  // A damaged manifest counts as empty.
  put(msManifestPath(w.mods), "{not json");
  EXPECT_TRUE(msMayWrite(w.d.ms, w.mods, "tractor.zip", kID));
  EXPECT_FALSE(msMayWrite(w.d.ms, w.mods, "plough.zip", kID));  // nothing of that name
}

TEST(ModStoreManifest, OwnEarlierInstallIsReplacedWithABackup) {
  MsWorld w;
  const std::string v1 = test::modZip("1.0"), v2 = test::modZip("2.0", 1000);
  w.offer("Tractor.zip", v1);
  ASSERT_FALSE(w.download().first);
  w.clock.advance(std::chrono::hours(30));
  w.offer("Tractor.zip", v2, nullptr, "2.0");
  auto [err, res] = w.download();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::slurp(w.mods / "Tractor.zip"), v2);
  EXPECT_EQ(w.manifest()["tractor.zip"].version, "2.0");
  EXPECT_EQ(w.manifest()["tractor.zip"].time, unixSeconds(w.clock.wallNow()));
  const fs::path backups = updateFolder(w.mods) / "backup" / "modstore";
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(backups)) found.push_back(e.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex(R"(Tractor_\d{8}-\d{6}\.zip)")))
      << found[0];
  EXPECT_EQ(test::slurp(found[0]), v1);

  // Another listing may not replace it.
  w.catalog(json::array({listing("other00000")}));
  auto [err2, res2] = w.download("other00000");
  EXPECT_EQ(err2.message(),
            "Tractor.zip is already in your mods folder and wasn't installed by the mod store - not replaced");
  EXPECT_EQ(test::slurp(w.mods / "Tractor.zip"), v2);
}

TEST(ModStoreManifest, FailedMovesLeaveTheOldZipOrSayWhereItIs) {
  const std::string v1 = test::modZip("1.0"), v2 = test::modZip("2.0", 1000);
  enum class Fail { Aside, In, InAndBack };
  const struct {
    Fail fail;
    std::string err;  // the start of the error
    bool oldInPlace;
  } cases[] = {
      {Fail::Aside, "close Farming Simulator to update this mod (its old zip is in use)", true},
      {Fail::In, "disk full", true},
      {Fail::InAndBack, "update failed and the old mod could not be put back - it is in ", false},
  };
  for (const auto& c : cases) {
    MsWorld w;
    w.offer("tractor.zip", v1);
    ASSERT_FALSE(w.download().first);
    w.offer("tractor.zip", v2, nullptr, "2.0");
    int moves = 0;
    w.d.move = [&](const fs::path& src, const fs::path& dst) -> Error {
      ++moves;
      if (moves == 1 && c.fail == Fail::Aside) return Error("in use");
      if (moves == 2 && c.fail != Fail::Aside) return Error("disk full");
      if (moves == 3 && c.fail == Fail::InAndBack) return Error("denied");
      return moveFile(src, dst);
    };
    auto [err, res] = w.download();
    EXPECT_TRUE(err.message().starts_with(c.err)) << err.message();
    EXPECT_TRUE(res.fields.empty());
    EXPECT_EQ(w.manifest()["tractor.zip"].version, "1.2.0.0");
    if (c.oldInPlace) {
      EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), v1);
    } else {
      EXPECT_FALSE(platform::pathExists(w.mods / "tractor.zip"));
      EXPECT_TRUE(err.message().ends_with(": disk full")) << err.message();
      const std::string backup = err.message().substr(c.err.size(), err.message().size() - c.err.size() - 11);
      EXPECT_EQ(test::slurp(pathFromUTF8(backup)), v1);
    }
  }
}

TEST(ModStoreManifest, StorageClearingKeepsTheStoresFilesButNotItsBackups) {
  MsWorld w;
  put(w.mods / kModZipName, test::modZip("1.0"));
  w.offer("tractor.zip", test::modZip("1.0"));
  ASSERT_FALSE(w.download().first);
  w.offer("tractor.zip", test::modZip("2.0"), nullptr, "2.0");
  ASSERT_FALSE(w.download().first);
  put(w.storeDir() / "plough.zip.part", "half");
  w.catalog(json::array({listing(kID, {{"icon", true}})}));
  w.fake.server().on("GET", "/api/modstore/pic", reply(200, test::tinyPNG(8, 6), "image/png"));
  ASSERT_EQ(fieldValue(w.catalogAs("").second, "m0_icon"), std::string("modstore/") + kID + "_icon_8x6.png");
  w.clock.advance(std::chrono::hours(24 * 400));

  ASSERT_TRUE(storageClear(w.upd, w.game, "linkcache"));
  EXPECT_TRUE(platform::isRegularFile(w.link() / "modstore" / (std::string(kID) + "_icon_8x6.png")));
  auto freed = storageClear(w.upd, w.game, "updates");
  ASSERT_TRUE(freed);
  EXPECT_GT(*freed, 0);
  EXPECT_TRUE(fs::is_empty(updateFolder(w.mods) / "backup" / "modstore"));
  EXPECT_EQ(w.manifest()["tractor.zip"].version, "2.0");
  EXPECT_EQ(test::slurp(w.storeDir() / "plough.zip.part"), "half");
}

// ---- who may download, and one download per name ----

TEST(ModStoreDownload, AnotherPlayersPhoneIsRefusedBeforeAnyHubCall) {
  MsWorld w;
  w.offer("tractor.zip", test::modZip("1.0"));
  w.fake.server().clearLog();
  auto [err, res] = w.run("modStoreDownload", {{"id", kID}, {"as", "player-7"}, {"asName", "Bo"}});
  EXPECT_EQ(err.message(), "mods are downloaded by your own Tillvale Link");
  EXPECT_TRUE(w.fake.received().empty());
  EXPECT_EQ(w.fake.accounts().size(), 1u);

  const auto* dl = w.prog->table().find("modStoreDownload");
  const auto* cat = w.prog->table().find("modStoreCatalog");
  ASSERT_TRUE(dl && cat);
  EXPECT_EQ(dl->needsHub, NeedsHub::Yes);
  EXPECT_EQ(cat->needsHub, NeedsHub::Yes);
  EXPECT_EQ(w.prog->table().laneOf("modStoreDownload"), Lane::Long);
}

TEST(ModStoreDownload, SecondDownloadOfTheSameModIsRefusedWhileTheFirstRuns) {
  MsWorld w;
  const std::string zip = test::modZip("1.0", 100000);
  w.offer("tractor.zip", zip);
  // The first attempt is cut halfway; the world's wait between attempts holds the download open.
  std::atomic<int> calls{0};
  w.fake.server().on("GET", "/files/tractor.zip", [&](const Received& r) {
    if (calls++ > 0) return test::rangeReply(r, zip);
    Reply cut;
    cut.contentType = "application/zip";
    cut.chunks = {zip.substr(0, 40000)};
    cut.contentLength = int64_t(zip.size());
    return cut;
  });
  std::promise<void> paused, resume;
  std::shared_future<void> go = resume.get_future().share();
  std::atomic<bool> once{false};
  w.onWait = [&] {
    if (once.exchange(true)) return;
    paused.set_value();
    go.wait();
  };
  std::pair<Error, Response> first;
  std::thread t([&] { first = w.download(); });
  paused.get_future().wait();

  // The panel shows the download with its progress.
  json snap = statusSnapshot(w.prog->panelDeps());
  ASSERT_EQ(snap["modStore"].size(), 1u) << snap["modStore"].dump();
  EXPECT_EQ(snap["modStore"][0]["name"], "tractor.zip");
  EXPECT_EQ(snap["modStore"][0]["done"], 40000);
  EXPECT_EQ(snap["modStore"][0]["size"], zip.size());
  EXPECT_DOUBLE_EQ(snap["modStore"][0]["progress"].get<double>(), 40000.0 / double(zip.size()));

  // Any letter case of the same name is the same download.
  json again = w.offer("TRACTOR.zip", zip);
  auto [err, res] = w.download();
  EXPECT_EQ(err.message(), "that mod is already downloading");
  EXPECT_EQ(w.requests("/files/TRACTOR.zip"), 0u);
  w.offer("tractor.zip", zip);
  w.fake.server().on("GET", "/files/tractor.zip", [&](const Received& r) { return test::rangeReply(r, zip); });

  resume.set_value();
  t.join();
  ASSERT_FALSE(first.first) << first.first.message();
  EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), zip);
  EXPECT_TRUE(statusSnapshot(w.prog->panelDeps())["modStore"].empty());
}

// ---- an install killed at any step ----

TEST(ModStoreManifest, AnInstallKilledAtEveryStepIsSettledAndSaysWhich) {
  const std::string v1 = test::modZip("1.0"), v2 = test::modZip("2.0", 100000);
  std::set<bool> finished;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    MsWorld w;
    w.offer("tractor.zip", v1);
    ASSERT_FALSE(w.download().first);
    w.offer("tractor.zip", v2, nullptr, "2.0");
    // Every step from the n-th on stops, as a kill would.
    int left = n;
    bool dead = false;
    CutPoint cut = [&] {
      if (!dead && --left == 0) dead = true;
      return dead;
    };
    w.d.cut = cut;
    w.d.move = [&](const fs::path& src, const fs::path& dst) { return moveFile(src, dst, cut); };
    auto [err, res] = w.download();
    if (!dead) {
      ASSERT_FALSE(err) << err.message();
      break;
    }
    EXPECT_EQ(err.message(), "cut short");
    EXPECT_TRUE(installsPending(w.mods));

    w.d.cut = {};
    w.d.move = moveFileFn;
    {
      Lock apply(w.d.upd.upd.applyMu);
      msRecoverInstalls(w.d, w.mods);
    }
    EXPECT_FALSE(installsPending(w.mods));
    const std::string now = test::slurp(w.mods / "tractor.zip");
    const bool isNew = now == v2;
    finished.insert(isNew);
    if (isNew) {
      EXPECT_EQ(w.manifest()["tractor.zip"].version, "2.0");
      EXPECT_TRUE(w.logged("mod store: the install of tractor.zip 2.0 was cut short - finished it from the downloaded "
                           "zip") ||
                  w.logged("mod store: the install of tractor.zip 2.0 was cut short after the new zip was in place - "
                           "finished it"));
    } else {
      EXPECT_EQ(now, v1);
      EXPECT_EQ(w.manifest()["tractor.zip"].version, "1.2.0.0");
      EXPECT_TRUE(w.logged("mod store: the install of tractor.zip 2.0 was cut short - rolled back: the old zip had "
                           "stayed in place"));
      // The checked download stays: asked again, it goes in without a second transfer.
      const size_t fetched = w.requests("/files/tractor.zip");
      ASSERT_FALSE(w.download().first);
      EXPECT_EQ(test::slurp(w.mods / "tractor.zip"), v2);
      EXPECT_EQ(w.requests("/files/tractor.zip"), fetched);
    }
    EXPECT_EQ(w.modsFiles().size(), 1u);  // no partial copy beside it
    if (HasFailure()) break;
  }
  EXPECT_EQ(finished.size(), 2u);
}

}  // namespace
}  // namespace tl
