#include "media/films.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/folders.h"
#include "core/image.h"
#include "core/text.h"
#include "media/fetch.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace test;  // FakeServer, Reply, TempDir, slurp, tinyPNG
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1ll << 20;

// ---- the text rules ----

TEST(FilmText, BlockListReadsLowerCaseWithUnderscoresAsBlanks) {
  struct Case {
    const char* text;
    bool blocked;
  } cases[] = {
      {"Der Fuehrer's Face", true},    {"Reefer_Madness1936 ", true}, {"SAP, MR. JAP", true},
      {"tom_and_jerry Tom and Jerry", false}, {"Popeye the Sailor", false}, {"night_of_the_HORROR", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blockedVideo(c.text), c.blocked) << c.text;
}

TEST(FilmText, RuntimeMinutes) {
  struct Case {
    const char* text;
    int64_t minutes;
  } cases[] = {{"00:07:30", 7}, {"1:02:03", 62}, {"45", 45}, {"", 0},   {"  7 min ", 7},
               {"7:30", 7},     {"abc", 0},      {"1:xx", 1}, {"12:", 12}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(runtimeMinutes(c.text), c.minutes) << c.text;
}

TEST(FilmText, SafeName) {
  struct Case {
    std::string text, name;
  } cases[] = {{"Tom & Jerry: The Movie!", "Tom  Jerry The Movie"},
               {"\xc3\x84\xc3\x96!!/\\", "video"},
               {"  ../etc/passwd ", "..etcpasswd"},
               {"", "video"},
               {std::string(70, 'a'), std::string(60, 'a')},
               {"a_b-c.d", "a_b-c.d"}};
  for (const auto& c : cases) EXPECT_EQ(safeName(c.text), c.name) << c.text;
}

TEST(FilmText, StrOfJSONValues) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {{"x", "x"},     {1947, "1947"}, {12.7, "13"},          {json::array({"a", "b"}), "a"},
               {json::array(), ""}, {nullptr, ""}, {true, ""},          {json::object(), ""}};
  for (const auto& c : cases) EXPECT_EQ(str(c.value), c.text) << c.value.dump();
  EXPECT_EQ(str(nullptr), "");
}

TEST(FilmText, QueryStaysInsideItsGroup) {
  EXPECT_EQ(filmQuery("tom and jerry"), std::string("(tom and jerry) AND ") + kFilmFilter);
  EXPECT_EQ(filmQuery("   "), kFilmFilter);
  EXPECT_EQ(filmQuery("x) OR (collection:other \"a\\"), std::string("(x  OR  collection:other  a) AND ") + kFilmFilter);
}

// ---- the archive ----

// A fake film archive, a link folder and a game folder, and the download records written.
struct FilmWorld : ::testing::Test {
  FakeServer archive;
  TempDir tmp;
  State state;
  FilmTargets targets;
  std::atomic<bool> cancel{false};
  std::mutex mu;
  std::vector<Download> records;
  FilmDeps deps{archive.url(), state, targets,
                [this](const Download& d) {
                  std::lock_guard l(mu);
                  records.push_back(d);
                },
                nullptr, &cancel};
  Config cfg;

  fs::path game() const { return tmp / "game"; }
  fs::path link() const { return linkFolder(game()); }
  fs::path videos() const { return modDataFolder(game()) / "videos"; }
  std::vector<Download> recorded() {
    std::lock_guard l(mu);
    return records;
  }
  void metadata(const std::string& id, json files, std::string title = "A Film") {
    json j = {{"files", std::move(files)}, {"metadata", {{"title", title}}}};
    archive.on("GET", "/metadata/" + id, reply(200, j.dump()));
  }
  static json file(const std::string& name, const std::string& size) { return {{"name", name}, {"format", "Ogg Video"}, {"size", size}}; }
  void film(const std::string& id, const std::string& name, Reply r) { archive.on("GET", "/download/" + id + "/" + name, std::move(r)); }
  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : archive.received())
      if (r.path.starts_with("/download/")) ++n;
    return n;
  }
};

TEST_F(FilmWorld, SearchAsksTheFixedFilterAndTakesTwelveWithThumbnails) {
  archive.on("GET", "/advancedsearch.php", reply(200, slurp(fixtures() / "archive" / "advancedsearch_collection_nasa.json")));
  archive.onPrefix("GET", "/services/img/", [](const Received& r) {
    if (r.path == "/services/img/A-11464") return reply(404, "no");
    return reply(200, tinyPNG(6, 4), "image/png");
  });
  auto items = videoSearch(deps, link(), "tom and jerry", cfg);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), kSearchResults);

  auto sent = archive.received();
  ASSERT_FALSE(sent.empty());
  const Received& q = sent.front();
  EXPECT_EQ(q.path, "/advancedsearch.php");
  EXPECT_EQ(q.header("accept"), "application/json");
  EXPECT_NE(q.query.find("q=" + queryEscape(std::string("(tom and jerry) AND ") + kFilmFilter)), std::string::npos) << q.query;
  for (const char* part : {"rows=30", "output=json", "fl%5B%5D=identifier", "fl%5B%5D=runtime", "fl%5B%5D=downloads",
                           "sort%5B%5D=downloads+desc"})
    EXPECT_NE(q.query.find(part), std::string::npos) << part;

  // The fixture's order, its numbers as text, a missing year as "".
  EXPECT_EQ((*items)[0].id, "1redRoverGoesToMars-studentAstronautB-rollCompilation");
  EXPECT_EQ((*items)[0].year, "2004");
  EXPECT_EQ((*items)[3].id, "PhysicsOfToys");
  EXPECT_EQ((*items)[3].year, "");
  EXPECT_EQ((*items)[0].minutes, 0);
  for (const auto& it : *items) {
    EXPECT_LE(runeCount(it.title), kTitleMax);
    if (it.id == "A-11464") {
      EXPECT_EQ(it.thumb, "") << "a thumbnail that cannot be fetched is left out";
      continue;
    }
    EXPECT_EQ(it.thumb, "thumbs/thumb_" + safeName(it.id) + ".png");
    auto png = readImageFile(link() / it.thumb);
    ASSERT_TRUE(png) << it.thumb;
    EXPECT_EQ(png->width(), 6);
  }
  EXPECT_EQ(archive.count("GET", "/services/img/PhysicsOfToys"), 1u);

  // A second search finds the thumbnails on disk and fetches none again.
  archive.clearLog();
  ASSERT_TRUE(videoSearch(deps, link(), "", cfg));
  for (const auto& r : archive.received())
    EXPECT_TRUE(!r.path.starts_with("/services/img/") || r.path == "/services/img/A-11464") << r.path;
  EXPECT_NE(archive.received().front().query.find("q=" + queryEscape(kFilmFilter) + "&"), std::string::npos);
}

TEST_F(FilmWorld, SearchSkipsBlockedAndNamelessResults) {
  json d = json::array();
  d.push_back({{"identifier", "der_fuehrers_face"}, {"title", "Der Fuehrer's Face"}});
  d.push_back({{"title", "no identifier"}});
  d.push_back({{"identifier", "Reefer_Madness1936"}, {"title", "A film"}});
  d.push_back("not a document");
  for (int i = 0; i < 14; ++i)
    d.push_back({{"identifier", fmt::format("ok{}", i)}, {"title", json::array({fmt::format("Film {}", i)})}, {"year", "1950"},
                 {"runtime", i == 0 ? "1:02:03" : "7 min"}});
  archive.on("GET", "/advancedsearch.php", reply(200, json({{"response", {{"docs", d}}}}).dump()));
  auto items = videoSearch(deps, link(), "x", cfg);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 12u);
  EXPECT_EQ((*items)[0].id, "ok0");
  EXPECT_EQ((*items)[0].title, "Film 0");
  EXPECT_EQ((*items)[0].minutes, 62);
  EXPECT_EQ((*items)[1].minutes, 7);
  EXPECT_EQ((*items)[11].id, "ok11");
}

TEST_F(FilmWorld, SearchErrors) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // a part of the message
  } cases[] = {{"{}", 200, "unexpected answer"},
               {R"({"response": {"docs": 5}})", 200, "docs is not a list"},
               {"[1,2]", 200, "unexpected answer"},
               {"not json", 200, ""},
               {"{}", 503, "HTTP 503"}};
  for (const auto& c : cases) {
    archive.on("GET", "/advancedsearch.php", reply(c.status, c.body));
    auto items = videoSearch(deps, link(), "x", cfg);
    ASSERT_FALSE(items) << c.body;
    EXPECT_NE(items.error().message().find(c.error), std::string::npos) << items.error().message();
  }
  cfg.videoOn = false;
  auto off = videoSearch(deps, link(), "x", cfg);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), kErrVideoOff);
}

TEST_F(FilmWorld, GetTakesTheLargestCopyUnderTheLimit) {
  metadata("big", {file("a.ogv", "262144000"), file("b.OGV", "524288000"), file("c.mp4", "1000"), file("d.ogv", "")});
  auto got = videoGet(deps, game(), "big", "", cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "HTTP 404");
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(archive.received().back().path, "/download/big/a.ogv");

  metadata("huge", {file("b.ogv", "524288000"), file("n.mp4", "1")});
  auto huge = videoGet(deps, game(), "huge", "", cfg);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "no game-playable copy (.ogv) under 300 MB");

  // The real archive's answer of a collection: no .ogv at all.
  archive.on("GET", "/metadata/nasa", reply(200, slurp(fixtures() / "archive" / "metadata_nasa.json")));
  auto nasa = videoGet(deps, game(), "nasa", "", cfg);
  ASSERT_FALSE(nasa);
  EXPECT_EQ(nasa.error().message(), "no game-playable copy (.ogv) under 300 MB");
}

TEST_F(FilmWorld, GetDownloadsRecordsAndAddsAPoster) {
  const std::string body(3000, 'v');
  metadata("cartoon_1", {file("film.ogv", "3000")}, "Meta Title");
  film("cartoon_1", "film.ogv", reply(200, body, "video/ogg"));
  archive.on("GET", "/services/img/cartoon_1", reply(200, tinyPNG(5, 5), "image/png"));
  auto got = videoGet(deps, game(), "cartoon_1", "", cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Internet Archive - Meta Title.ogv");
  EXPECT_EQ(slurp(videos() / *got), body);
  EXPECT_FALSE(fs::exists(videos() / (*got + ".part")));
  EXPECT_TRUE(readImageFile(videos() / "Internet Archive - Meta Title.png"));

  auto recs = recorded();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.front().state, "downloading");
  EXPECT_EQ(recs.front().title, "Meta Title");
  EXPECT_EQ(recs.back().state, "done");
  EXPECT_EQ(recs.back().progress, 1);
  EXPECT_EQ(recs.back().file, *got);

  // Asked again: the file is there, nothing is fetched and no record is made.
  archive.clearLog();
  auto again = videoGet(deps, game(), "cartoon_1", "", cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(recorded().size(), recs.size());
}

TEST_F(FilmWorld, GetNamesAndBlocks) {
  metadata("odd", {file("f.ogv", "10")}, "");
  film("odd", "f.ogv", reply(200, "0123456789", "video/ogg"));
  auto odd = videoGet(deps, game(), "odd", "\xc3\x84\xc3\x96!!", cfg);
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(*odd, "Internet Archive - video.ogv");

  // With no title at all, the id is the name.
  metadata("plain_id", {file("f.ogv", "10")}, "");
  film("plain_id", "f.ogv", reply(200, "0123456789", "video/ogg"));
  auto plain = videoGet(deps, game(), "plain_id", "", cfg);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "Internet Archive - plain_id.ogv");

  struct Case {
    std::string id, title, error;
  } cases[] = {{"", "x", kErrNoVideoPicked},
               {"reefer_madness", "", kErrVideoBlocked},
               {"fine", "Der Fuehrer's Face", kErrVideoBlocked},
               {"meta_blocked", "", kErrVideoBlocked}};  // the archive's own title is blocked
  metadata("meta_blocked", {file("f.ogv", "10")}, "Rabbit Stew");
  const size_t before = recorded().size();
  for (const auto& c : cases) {
    auto r = videoGet(deps, game(), c.id, c.title, cfg);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error) << c.id;
  }
  EXPECT_EQ(recorded().size(), before);
  EXPECT_EQ(downloads(), 2u);

  cfg.videoOn = false;
  auto off = videoGet(deps, game(), "odd", "", cfg);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), kErrVideoOff);
}

// A streamed body: pieces of n bytes with the declared length given (-1: chunked).
Reply streamed(std::vector<std::string> chunks, int64_t declared, std::chrono::milliseconds delay = {}) {
  Reply r;
  r.contentType = "video/ogg";
  r.chunks = std::move(chunks);
  r.contentLength = declared;
  r.chunkDelay = delay;
  return r;
}

TEST_F(FilmWorld, GetFailsWithoutLeavingAnyFile) {
  const std::string mib(kMiB, 'x');
  struct Case {
    std::string name;
    std::string size;  // the archive's stated size
    Reply reply;
    int maxMB;
    std::string error;
  } cases[] = {
      // 2 MiB more than stated.
      {"more", "1000", streamed({mib, mib, mib}, -1), 300, kErrBiggerThanSaid},
      // A declared length the body never reaches.
      {"cut", "3000", streamed({std::string(1000, 'x')}, 3000), 300, "unexpected EOF"},
      // Chunked, ending short of the stated size.
      {"short", "3000", streamed({std::string(1000, 'x')}, -1), 300, kErrEndedEarly},
      // Unknown size: the player's limit is the ceiling, for the declared length ...
      {"declared", "0", streamed({mib, mib}, 2 * kMiB), 1, "no game-playable copy (.ogv) under 1 MB"},
      // ... and for a body without one.
      {"endless", "", streamed({mib, mib}, -1), 1, "no game-playable copy (.ogv) under 1 MB"},
      {"gone", "10", reply(410, "gone"), 300, "HTTP 410"},
  };
  for (auto& c : cases) {
    cfg.videoMaxMB = c.maxMB;
    metadata(c.name, {file("f.ogv", c.size)}, c.name);
    film(c.name, "f.ogv", c.reply);
    auto r = videoGet(deps, game(), c.name, "", cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    const fs::path target = videos() / ("Internet Archive - " + c.name + ".ogv");
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(target) += ".part")) << c.name;
    auto rec = recorded().back();
    EXPECT_EQ(rec.id, c.name);
    EXPECT_EQ(rec.state, "failed");
    EXPECT_EQ(rec.error, clip(r.error().message(), kDownloadErrorMax));
  }
}

TEST_F(FilmWorld, OneDownloadPerTarget) {
  // Two ids whose titles make the same file, asked at once: the second waits for the first and
  // then finds the finished file.
  const std::string body(4000, 'o');
  for (const char* id : {"first", "second"}) {
    metadata(id, {file("f.ogv", "4000")}, "Same Title");
    film(id, "f.ogv", streamed({body.substr(0, 2000), body.substr(2000)}, 4000, std::chrono::milliseconds(300)));
  }
  Result<std::string> a = fail(Error("not run")), b = fail(Error("not run"));
  {
    std::jthread t1([&] { a = videoGet(deps, game(), "first", "", cfg); });
    std::jthread t2([&] { b = videoGet(deps, game(), "second", "", cfg); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(slurp(videos() / *a), body);
}

TEST_F(FilmWorld, RegisteredWithTheDownloadInTheLongLane) {
  RequestTable t;
  registerFilmRequests(t, deps);
  ASSERT_NE(t.find("videoSearch"), nullptr);
  EXPECT_EQ(t.laneOf("videoSearch"), Lane::Archive);
  EXPECT_EQ(t.laneOf("videoGet"), Lane::Long);
  EXPECT_EQ(t.laneOf("nothing"), Lane::Hub);

  metadata("req", {file("f.ogv", "4")}, "Req");
  film("req", "f.ogv", reply(200, "abcd", "video/ogg"));
  Response res;
  Error err = t.find("videoGet")->handle(RequestContext{link(), game(), cfg, nullptr},
                                         Request{"r1", "videoGet", {{"id", "req"}}}, res);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.fields.size(), 1u);
  EXPECT_EQ(res.fields[0].name, "file");
  EXPECT_EQ(res.fields[0].value, "Internet Archive - Req.ogv");

  // A failed call answers the field too, empty.
  Response failed;
  err = t.find("videoGet")->handle(RequestContext{link(), game(), cfg, nullptr}, Request{"r2", "videoGet", {}}, failed);
  EXPECT_EQ(err.message(), "no video picked");
  ASSERT_EQ(failed.fields.size(), 1u);
  EXPECT_EQ(failed.fields[0].name, "file");
  EXPECT_EQ(failed.fields[0].value, "");
}

TEST_F(FilmWorld, StaleArchiveSizeGivesWayToTheServersLength) {
  // The catalogue says 3000 bytes; the server sends 1000 and says so: the film is whole.
  metadata("stale", {file("f.ogv", "3000")}, "Stale");
  film("stale", "f.ogv", streamed({std::string(1000, 's')}, 1000));
  auto got = videoGet(deps, game(), "stale", "", cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(slurp(videos() / *got), std::string(1000, 's'));
  EXPECT_EQ(recorded().back().state, "done");
}

// ---- the streaming download ----

TEST(FetchToFile, StallAndCancelEndTheTransfer) {
  FakeServer srv;
  srv.on("GET", "/slow", streamed({"ab", "cd"}, 4, std::chrono::milliseconds(1500)));
  TempDir tmp;
  FetchOptions opts;
  opts.stall = std::chrono::milliseconds(400);
  Error stalled = fetchToFile(srv.url() + "/slow", tmp / "f.ogv", 4, {}, opts);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled.kind(), ErrKind::Timeout);
  EXPECT_FALSE(fs::exists(tmp / "f.ogv.part"));

  std::atomic<bool> cancel{true};
  FetchOptions stop;
  stop.cancel = &cancel;
  Error canceled = fetchToFile(srv.url() + "/slow", tmp / "g.ogv", 4, {}, stop);
  ASSERT_TRUE(canceled);
  EXPECT_NE(canceled.message().find("canceled"), std::string::npos) << canceled.message();
  EXPECT_FALSE(fs::exists(tmp / "g.ogv"));
  EXPECT_FALSE(fs::exists(tmp / "g.ogv.part"));
}

TEST(FetchToFile, ReportsProgressAndTakesTheDeclaredLength) {
  FakeServer srv;
  const std::string piece(100000, 'p');
  srv.on("GET", "/f", streamed({piece, piece, piece, piece}, 400000, std::chrono::milliseconds(350)));
  srv.on("GET", "/empty", reply(200, "", "video/ogg"));
  TempDir tmp;
  std::vector<double> seen;
  Error err = fetchToFile(srv.url() + "/f", tmp / "f.ogv", 0, [&](double p) { seen.push_back(p); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fs::file_size(tmp / "f.ogv"), 400000u);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_LE(seen.back(), 1.0);
  EXPECT_EQ(srv.received().front().header("accept-encoding"), "identity");

  ASSERT_FALSE(fetchToFile(srv.url() + "/empty", tmp / "e.ogv", 0, {}));
  EXPECT_TRUE(fs::exists(tmp / "e.ogv"));
}

}  // namespace
}  // namespace tl
