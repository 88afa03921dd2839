#include "updater/check.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "core/text.h"
#include "updater/download.h"
#include "updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::Received;
using test::Reply;
using test::Signer;
using test::UpdWorld;

TEST(UpdateCheck, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.9", "1.10", -1},
      {"1.10", "1.9", 1},
      {"2", "2.0.0", 0},
      {"1.0", "1", 0},
      {"1.0-beta", "1.0-rc", -1},
      {"1.a", "1.b", -1},
      {"1.0.0.1", "1.0", 1},
      {"", "", 0},
      {"0.1", "", 1},
      {"", "0.0.1", -1},
      {" 1.2 ", "1.2", 0},
      {"-1", "0", -1},
      {"+2", "2", 0},
      {"99999999999999999999", "1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateCheck, ModDescVersion) {
  EXPECT_EQ(modDescVersionOf(test::modDesc(" 1.2.3\n ")), "1.2.3");
  EXPECT_EQ(modDescVersionOf(
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><modDesc><version>2\xe9</version></modDesc>"),
            "2\xe9");
  EXPECT_EQ(
      modDescVersionOf("<other><version>1</version></other>").error().message().rfind("modDesc.xml: ", 0),
      0u);
  EXPECT_EQ(modDescVersionOf("<modDesc><author>x</author></modDesc>").error().message(),
            "modDesc.xml has no <version>");
  EXPECT_EQ(modDescVersionOf("<modDesc><version>1").error().message().rfind("modDesc.xml: ", 0), 0u);
}

TEST(UpdateCheck, ZipVersionReadsOnlyTheTopLevelModDesc) {
  test::TempDir t;
  auto top =
      t.write("top.zip",
              test::makeZip({{"x/modDesc.xml", test::modDesc("9")}, {"MODDESC.XML", test::modDesc("1.4")}}));
  EXPECT_EQ(zipVersion(top), "1.4");
  auto nested = t.write("nested.zip", test::makeZip({{"sub/modDesc.xml", test::modDesc("9")}}));
  EXPECT_EQ(zipVersion(nested).error().message(), "no modDesc.xml at the top of the zip");
  auto notZip = t.write("not.zip", "plain text");
  EXPECT_FALSE(zipVersion(notZip));
  EXPECT_FALSE(zipVersion(t / "missing.zip"));
}

TEST(UpdateCheck, FindInstalledPrefersTheFolder) {
  UpdWorld w;
  EXPECT_EQ(findInstalled(w.mods).kind, "none");
  w.install("1.0");
  auto zip = findInstalled(w.mods);
  EXPECT_EQ(zip.kind, "zip");
  EXPECT_EQ(zip.version, "1.0");
  EXPECT_EQ(zip.path, w.installedZip());
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc("0.9"));
  auto folder = findInstalled(w.mods);
  EXPECT_EQ(folder.kind, "folder");
  EXPECT_EQ(folder.version, "0.9");
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", "<notModDesc><version>1</version></notModDesc>");
  EXPECT_EQ(findInstalled(w.mods).version, "");
}

TEST(UpdateCheck, AbsURL) {
  struct Case {
    const char* u;
    const char* want;  // "" = error
  };
  const Case cases[] = {
      {"/files/x.zip", "https://hub.example/files/x.zip"},
      {"files/x.zip", "https://hub.example/base/files/x.zip"},
      {"https://cdn.example/a.zip", "https://cdn.example/a.zip"},
      {"HTTP://cdn.example/a.zip", "http://cdn.example/a.zip"},
      {"ftp://cdn.example/a.zip", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
  };
  for (const auto& c : cases) {
    auto r = absURL("https://hub.example/base", c.u);
    if (*c.want)
      EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error().message())), c.want) << c.u;
    else
      EXPECT_EQ(r ? "" : r.error().message(), "bad download address") << c.u;
  }
}

TEST(UpdateCheck, UpdateFolderSitsBesideTheMods) {
  EXPECT_EQ(updateFolder(fs::path("/g/mods")), fs::path("/g/YeltTillvaleUpdate"));
  EXPECT_EQ(updateFolder(fs::path("/g/mods/")), fs::path("/g/YeltTillvaleUpdate"));
}

// The states are written as these texts in modupdate.xml, the answer fields and the panel, and the
// mod and the page read them: each keeps its text.
TEST(UpdateCheck, EveryStateKeepsItsText) {
  const std::pair<UpdState, const char*> cases[] = {
      {UpdState::Idle, "idle"},           {UpdState::NoHub, "nohub"},         {UpdState::Checking, "checking"},
      {UpdState::UpToDate, "uptodate"},   {UpdState::Developer, "developer"}, {UpdState::NotFound, "notfound"},
      {UpdState::Available, "available"}, {UpdState::Downloading, "downloading"},
      {UpdState::Verifying, "verifying"}, {UpdState::Ready, "ready"},         {UpdState::Applied, "applied"},
      {UpdState::Error, "error"},
  };
  for (const auto& [state, text] : cases) {
    UpdStatus st;
    st.state = state;
    EXPECT_EQ(updStateText(state), text);
    EXPECT_NE(renderXML(statusXML(st)).find(std::string("state=\"") + text + "\""), std::string::npos) << text;
    EXPECT_EQ(updFields(st)[0].value, text);
  }
}

TEST(UpdateCheck, StatusDocumentAndFields) {
  UpdStatus st;
  st.time = "2025-03-01 14:05:09";
  st.state = UpdState::Downloading;
  st.kind = "zip";
  st.progress = 0.25;
  std::string xml = renderXML(statusXML(st));
  EXPECT_NE(
      xml.find(
          R"(<modUpdate time="2025-03-01 14:05:09" state="downloading" installed="" kind="zip" done="0" progress="0.25"></modUpdate>)"),
      std::string::npos)
      << xml;
  st.latest = "1.3";
  st.size = 10;
  st.date = 7;
  st.done = 5;
  st.error = std::string(300, 'e');
  st.checked = "2025-03-01 14:05";
  st.applied = "1.2";
  st.mods = "/g/mods";
  st.notes = "fixed <things>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(renderXML(statusXML(st)).c_str()));
  std::vector<std::string> names;
  for (auto a : doc.child("modUpdate").attributes()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"time", "state", "installed", "kind", "latest", "size", "date",
                                             "done", "progress", "error", "checked", "applied", "mods"}));
  EXPECT_EQ(runeCount(doc.child("modUpdate").attribute("error").value()), 240u);
  EXPECT_STREQ(doc.child("modUpdate").child_value("notes"), "fixed <things>");

  std::vector<std::string> fields;
  for (const auto& f : updFields(st)) fields.push_back(f.name + "=" + f.value.substr(0, 10));
  EXPECT_EQ(fields, (std::vector<std::string>{"state=downloadin", "installed=", "kind=zip", "latest=1.3",
                                              "size=10", "date=7", "progress=0.250", "error=eeeeeeeeee",
                                              "checked=2025-03-01", "notes=fixed <thi", "applied=1.2"}));
}

// Checks against the fake hub.
struct Check : ::testing::Test {
  UpdWorld w;
  void check(bool manual = true) { checkUpdate(w.d, w.cfg, w.game, manual); }
};

TEST_F(Check, ANewerSignedReleaseIsAvailable) {
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  check();
  UpdStatus st = w.status();
  EXPECT_EQ(st.state, UpdState::Available);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.installed, "1.0");
  EXPECT_EQ(st.latest, "1.1");
  EXPECT_EQ(st.notes, "new fields");
  EXPECT_EQ(st.date, 1735689600);
  EXPECT_EQ(st.checked.size(), 16u);
  std::string doc = w.statusFile();
  EXPECT_NE(doc.find("state=\"available\""), std::string::npos) << doc;
  // The hub's key was remembered on first use.
  EXPECT_EQ(w.trust.loadTrust().count(w.hub.url()), 1u);
}

TEST_F(Check, StatesByWhatIsInstalled) {
  struct Case {
    const char* installed;  // "" none, "folder:<v>" or a zip version
    const char* offered;
    const char* want;
  };
  const Case cases[] = {
      {"1.1", "1.1", "uptodate"},         {"1.2", "1.1", "uptodate"},  // an older signed release offered as
                                                                       // new
      {"folder:1.0", "1.1", "developer"}, {"", "1.1", "notfound"},    {"1.0", "1.10", "available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " / " + c.offered);
    UpdWorld w;
    std::string inst = c.installed;
    if (inst.starts_with("folder:"))
      w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc(inst.substr(7)));
    else if (!inst.empty())
      w.install(inst);
    w.offer(c.offered, test::modZip(c.offered));
    checkUpdate(w.d, w.cfg, w.game, true);
    EXPECT_EQ(updStateText(w.status().state), c.want);
  }
}

TEST_F(Check, ReleaseMustBeCompleteAndSigned) {
  w.install("1.0");
  std::string zip = test::modZip("1.1");
  std::string sha = sha256Hex(zip);
  struct Case {
    json rel;
    const char* want;
  };
  Signer other;
  const Case cases[] = {
      {{{"version", "1.1"}, {"size", 0}, {"sha256", sha}, {"sig", "x"}},
       "the server's release info is incomplete"},
      {{{"version", "1.1"}, {"size", 5}, {"sha256", sha.substr(1)}, {"sig", "x"}},
       "the server's release info is incomplete"},
      {{{"version", ""}, {"size", 5}, {"sha256", sha}, {"sig", "x"}},
       "the server's release info is incomplete"},
      {{{"version", "1.1"}, {"size", 2147483649LL}, {"sha256", sha}, {"sig", "x"}},
       "the server's release info is incomplete"},
      {{{"version", "1.1"}, {"size", zip.size()}, {"sha256", sha}, {"sig", "x"}}, kErrNoSignature},
      {{{"version", "1.1"},
        {"size", zip.size()},
        {"sha256", sha},
        {"sig", other.sign(releaseMessage("1.1", sha, int64_t(zip.size())))}},
       kErrBadSignature},
  };
  w.serveKey(w.signer.pubB64());
  for (const auto& c : cases) {
    w.hub.on("GET", "/api/mod/latest", Reply{200, c.rel.dump()});
    w.clock.advance(std::chrono::minutes(3));
    check();
    EXPECT_EQ(w.status().state, UpdState::Error);
    EXPECT_EQ(w.status().error, c.want) << c.rel.dump();
  }
}

TEST_F(Check, PinnedKeysComeFirstAndShutOutTheServerKey) {
  w.install("1.0");
  Signer maker;
  w.d.pinned = {maker.pub()};
  w.cfg.allowServerSigned = false;
  std::string zip = test::modZip("1.1");
  w.offer("1.1", zip, &maker);
  check();
  EXPECT_EQ(w.status().state, UpdState::Available);
  EXPECT_EQ(w.hub.count("GET", "/api/mod/pubkey"), 0u);
  // Signed by the server's key only: refused without asking for that key.
  w.offer("1.2", test::modZip("1.2"));
  w.clock.advance(std::chrono::minutes(3));
  check();
  EXPECT_EQ(w.status().state, UpdState::Error);
  EXPECT_EQ(w.status().error, clip(kErrNeedServerTrust, 240));
  EXPECT_EQ(w.hub.count("GET", "/api/mod/pubkey"), 0u);
}

TEST_F(Check, AKeyRouteAnswering404) {
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  w.hub.on("GET", "/api/mod/pubkey", Reply{404, "{}"});
  check();
  EXPECT_EQ(w.status().state, UpdState::UpToDate);
  EXPECT_EQ(w.status().error, "");
  auto log = w.state.logCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(containsText(log.back(), "offers mod release 1.1 but no update signing key")) << log.back();
  // With a remembered key the release is verified with it.
  auto k = w.trust.trustedKey(w.hub.url(), [&]() -> Result<std::string> { return w.signer.pubB64(); });
  ASSERT_TRUE(k);
  w.clock.advance(std::chrono::minutes(3));
  check();
  EXPECT_EQ(w.status().state, UpdState::Available);
}

TEST_F(Check, AChangedServerKeyStopsTheUpdate) {
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  check();
  ASSERT_EQ(w.status().state, UpdState::Available);
  std::string trust = test::slurp(w.trust.trustFile());
  Signer intruder;
  w.offer("1.2", test::modZip("1.2"), &intruder);
  w.serveKey(intruder.pubB64());
  w.clock.advance(std::chrono::minutes(3));
  check();
  EXPECT_EQ(w.status().state, UpdState::Error);
  EXPECT_TRUE(w.status().error.starts_with("the server's update signing key changed")) << w.status().error;
  EXPECT_EQ(test::slurp(w.trust.trustFile()), trust);
}

TEST_F(Check, ManualChecksAreSpacedAndBusyAnswersHonoured) {
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  check();
  check();  // within 120 s: nothing
  EXPECT_EQ(w.hub.count("GET", "/api/mod/latest"), 1u);
  w.clock.advance(std::chrono::seconds(121));
  w.hub.on("GET", "/api/mod/latest", Reply{503, "", "text/plain", {{"Retry-After", "3600"}}});
  check();
  EXPECT_EQ(w.status().state, UpdState::Error);
  EXPECT_EQ(w.status().error, "the server is busy (HTTP 503) - trying again later");
  SteadyTime answered = w.clock.steadyNow();
  {
    Lock l(w.upd.mu);
    EXPECT_EQ(w.upd.notBefore, answered + std::chrono::hours(1));
    EXPECT_GE(w.upd.nextCheck, answered + std::chrono::minutes(60));
    EXPECT_LT(w.upd.nextCheck, answered + std::chrono::minutes(65));
  }
  w.clock.advance(std::chrono::minutes(59));
  check(false);
  EXPECT_EQ(w.hub.count("GET", "/api/mod/latest"), 2u);
  w.clock.advance(std::chrono::minutes(2));
  w.offer("1.1", test::modZip("1.1"));
  check(false);
  EXPECT_EQ(w.status().state, UpdState::Available);
  Lock l(w.upd.mu);
  EXPECT_GE(w.upd.nextCheck, w.clock.steadyNow() + std::chrono::minutes(30));
  EXPECT_LT(w.upd.nextCheck, w.clock.steadyNow() + std::chrono::minutes(40));
}

TEST_F(Check, NoHubAndLongNotes) {
  w.install("1.0");
  Config c = w.cfg;
  c.hubURL = "  ";
  checkUpdate(w.d, c, w.game, true);
  EXPECT_EQ(w.status().state, UpdState::NoHub);
  EXPECT_EQ(w.status().error, kErrNoHubSet);
  std::string zip = test::modZip("1.1");
  w.offer("1.1", zip);
  std::string sha = sha256Hex(zip);
  w.hub.on("GET", "/api/mod/latest",
           Reply{200, json{{"version", "1.1"},
                           {"size", zip.size()},
                           {"sha256", sha},
                           {"notes", std::string(5000, 'n')},
                           {"url", "/files/mod.zip"},
                           {"sig", w.signer.sign(releaseMessage("1.1", sha, int64_t(zip.size())))}}
                          .dump()});
  check();
  EXPECT_EQ(w.status().notes, std::string(3999, 'n') + "\u2026");
}

TEST_F(Check, ARunningDownloadOrAStagedUpdateIsLeftAlone) {
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  {
    Lock l(w.upd.mu);
    w.upd.downloading = true;
  }
  check();
  EXPECT_EQ(w.hub.count("GET", "/api/mod/latest"), 0u);
  {
    Lock l(w.upd.mu);
    w.upd.downloading = false;
  }
  std::string staged = test::modZip("1.1");
  w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", staged);
  ASSERT_FALSE(
      writeReadyInfo(w.updates() / kReadyInfo, {"1.1", sha256Hex(staged), int64_t(staged.size()), ""}));
  check();
  EXPECT_EQ(w.status().state, UpdState::Ready);
  EXPECT_EQ(w.status().latest, "1.1");
  EXPECT_EQ(w.hub.count("GET", "/api/mod/latest"), 0u);
}

TEST_F(Check, RefreshLocalReadyOnlyForANewerStagedZip) {
  std::string staged = test::modZip("1.1");
  w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", staged);
  ASSERT_FALSE(
      writeReadyInfo(w.updates() / kReadyInfo, {"1.1", sha256Hex(staged), int64_t(staged.size()), ""}));
  // Mod missing or unzipped: the staged files are not "ready" to go in.
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Idle);
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc("1.0"));
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Idle);
  fs::remove_all(w.mods / "QZ25_Tillvale_Mod");
  w.install("1.1");
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Idle);
  w.install("1.0");
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Ready);
  EXPECT_EQ(w.status().progress, 1);
  // The staged files vanished: back to what the last check knew.
  fs::remove(w.updates() / kModZipName);
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::UpToDate);
  w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", staged);
  (void)refreshLocal(w.d, w.game);
  ASSERT_EQ(w.status().state, UpdState::Ready);
  {
    Lock l(w.upd.mu);
    w.upd.rel = ModRelease{"1.1"};
  }
  fs::remove(w.updates() / kReadyInfo);
  (void)refreshLocal(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Available);
}

TEST_F(Check, HandlerAnswersWithTheStatusFields) {
  w.install("1.0");
  RequestContext ctx{w.tmp / "otherlink", w.game, w.cfg, &w.clock};
  Response res;
  Request req{"r1", "modUpdateStatus", {}};
  ASSERT_FALSE(handleUpdater(w.d, ctx, req, res));
  ASSERT_EQ(res.fields.size(), 11u);
  EXPECT_EQ(res.fields[0].name, "state");
  EXPECT_EQ(res.fields[1].value, "1.0");
  EXPECT_EQ(res.fields[2].value, "zip");
  EXPECT_TRUE(fs::exists(w.tmp / "otherlink" / "modupdate.xml"));
  Response bad;
  EXPECT_EQ(handleUpdater(w.d, ctx, Request{"r2", "modUpdateNope", {}}, bad).message(), "unknown request");
  Response dl;
  EXPECT_EQ(handleUpdater(w.d, ctx, Request{"r3", "modUpdateDownload", {}}, dl).message(),
            "there is no newer version to download - check for updates first");
  EXPECT_EQ(dl.fields.size(), 11u);
}

// The status document is written outside the status lock, so writers race to the disk: the
// document left at the end still holds the newest status.
TEST_F(Check, StatusWritesFromManyTasksEndWithTheNewest) {
  std::atomic<int64_t> ticks{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t)
    tasks.emplace_back([&] {
      for (int i = 0; i < 40; ++i) updSet(w.d, [&](UpdStatus& st) { st.done = ++ticks; });
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(updStatus(w.upd).done, 240);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((w.link / "modupdate.xml").c_str()));
  EXPECT_STREQ(doc.child("modUpdate").attribute("done").value(), "240");
}

TEST_F(Check, LoopPassSkipsWithoutAGameFolder) {
  {
    Lock l(w.state.mu);
    w.state.cfg.gameFolder = (w.tmp / "nowhere").string();
    w.state.gameOK = false;
  }
  scheduleFirstCheck(w.d);
  w.clock.advance(std::chrono::minutes(13));
  updaterPass(w.d);
  EXPECT_EQ(w.hub.received().size(), 0u);
  // With the game folder known, the due check runs.
  w.install("1.0");
  w.offer("1.1", test::modZip("1.1"));
  {
    Lock l(w.state.mu);
    w.state.cfg = w.cfg;
    w.state.game = w.game.string();
    w.state.gameOK = true;
  }
  updaterPass(w.d);
  EXPECT_EQ(w.status().state, UpdState::Available);
}

}  // namespace
}  // namespace tl
