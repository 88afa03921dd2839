// The film finder seen from the mod's side, against a fake film archive: a search answered with
// thumbnails, a download whose progress shows in status.xml and on the panel while quick requests
// are still answered, and the finished film in the videos folder.
#include <gtest/gtest.h>

#include <string>

#include "core/http.h"
#include "core/json.h"
#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

// Fetches the panel's status as JSON. No response, a status other than 200 and an unreadable body
// all end in a null value, so callers fail on their own checks instead of handling errors here.
json panelStatus(AppRunner& app) {
  HttpRequest r;
  r.url = app.panelURL() + "/api/status";
  r.headers.emplace_back("Authorization", app.panelAuth());
  auto res = httpDo(r);
  if (!res || res->status != 200) return json();
  auto j = parseJSON(res->body);
  return j ? *j : json();
}

// The download element of status.xml for an id, in a predicate.
std::string downloadState(const pugi::xml_document& d, const std::string& id) {
  // Takes the first download with this id. An empty string comes back when there is none or it has
  // no state, so a predicate waiting for "downloading" or "done" simply stays false and is tried
  // again.
  for (auto n : d.document_element().children("download"))
    if (id == n.attribute("id").value()) return n.attribute("state").value();
  return "";
}

TEST(FilmsE2E, SearchAndDownloadThroughTheLinkFolder) {
  FakeServer archive;
  // The archive offers two films, the second without a year or runtime. The search below must
  // answer with the first one only.
  json docs = json::array({{{"identifier", "popeye_1"}, {"title", "Popeye Meets Sindbad"}, {"year", 1936}, {"runtime", "00:16:40"}},
                           {{"identifier", "Reefer_Madness1936"}, {"title", "Tell Your Children"}}});
  archive.on("GET", "/advancedsearch.php", reply(200, json({{"response", {{"docs", docs}}}}).dump()));
  archive.onPrefix("GET", "/services/img/", [](const Received&) { return reply(200, tinyPNG(8, 8), "image/png"); });
  // The film is four of these pieces, 4 x 65536 = 262144 bytes. The metadata gives that size as
  // text and the download reply as its content length, and the two have to agree.
  const std::string piece(64 * 1024, 'f');
  archive.on("GET", "/metadata/popeye_1",
             reply(200, json({{"files", json::array({{{"name", "popeye.ogv"}, {"size", std::to_string(4 * piece.size())}}})},
                              {"metadata", {{"title", "Popeye Meets Sindbad"}}}})
                            .dump()));
  Reply film;
  film.contentType = "video/ogg";
  film.chunks = {piece, piece, piece, piece};
  film.contentLength = int64_t(4 * piece.size());
  // The pause between chunks keeps the download going for seconds (three gaps alone make 4.5 s).
  // Without it the film could be finished before the checks made during the download.
  film.chunkDelay = std::chrono::milliseconds(1500);
  archive.on("GET", "/download/popeye_1/popeye.ogv", film);

  AppOptions o;
  o.env["TILLVALELINK_ARCHIVE"] = archive.url();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();

  app.writeRequest("s1", "videoSearch", {{"query", "popeye"}});
  auto found = app.waitAnswer("s1");
  ASSERT_TRUE(found) << app.childOutput();
  ASSERT_TRUE(found->ok) << found->error;
  XmlDoc ans = app.readXML(app.inbox() / "s1.xml");
  ASSERT_TRUE(ans);
  // The nodes are handles into ans, so that document must outlive this vector.
  std::vector<pugi::xml_node> items(ans->document_element().children("item").begin(), ans->document_element().children("item").end());
  ASSERT_EQ(items.size(), 1u) << found->raw;
  EXPECT_STREQ(items[0].attribute("id").value(), "popeye_1");
  EXPECT_STREQ(items[0].attribute("year").value(), "1936");
  // The runtime 00:16:40 is given in whole minutes: the 40 seconds are dropped, not rounded up to
  // 17.
  EXPECT_STREQ(items[0].attribute("minutes").value(), "16");
  EXPECT_STREQ(items[0].attribute("thumb").value(), "thumbs/thumb_popeye_1.png");
  EXPECT_TRUE(fs::exists(app.linkFolder() / "thumbs" / "thumb_popeye_1.png"));
  EXPECT_TRUE(app.waitLog("video search \"popeye\": 1 results"));

  // The title is sent empty, so the name in the download list and in the file name has to come
  // from the archive's own data.
  app.writeRequest("g1", "videoGet", {{"id", "popeye_1"}, {"title", ""}});
  // While the film downloads, status.xml and the panel show it, and quick requests are answered.
  XmlDoc during = app.waitXML("status.xml", std::chrono::seconds(20),
                              [](const pugi::xml_document& d) { return downloadState(d, "popeye_1") == "downloading"; });
  ASSERT_TRUE(during) << app.logText();
  json st = panelStatus(app);
  ASSERT_TRUE(st.contains("downloads")) << st.dump();
  ASSERT_EQ(st["downloads"].size(), 1u);
  EXPECT_EQ(st["downloads"][0]["title"], "Popeye Meets Sindbad");
  app.writeRequest("s2", "videoSearch", {{"query", "sindbad"}});
  auto quick = app.waitAnswer("s2", std::chrono::seconds(5));
  ASSERT_TRUE(quick) << "a search waits for the download";
  // The search proves something only if the download is still running when its answer arrives. The
  // absent answer file for g1 shows that it is.
  EXPECT_FALSE(fs::exists(app.inbox() / "g1.xml"));

  auto got = app.waitAnswer("g1", std::chrono::seconds(30));
  ASSERT_TRUE(got) << app.logText();
  ASSERT_TRUE(got->ok) << got->error;
  EXPECT_EQ(got->field("file").value_or(""), "Internet Archive - Popeye Meets Sindbad.ogv");
  const fs::path videos = app.linkFolder().parent_path() / "videos";
  // A film cut off partway would be shorter than the four pieces. The picture checked next has the
  // film's name with .png as its ending.
  EXPECT_EQ(fs::file_size(videos / "Internet Archive - Popeye Meets Sindbad.ogv"), 4 * piece.size());
  EXPECT_TRUE(fs::exists(videos / "Internet Archive - Popeye Meets Sindbad.png"));
  // The answer and status.xml are separate files, so the final state is waited for and not assumed
  // to be there once g1 is answered.
  XmlDoc after = app.waitXML("status.xml", std::chrono::seconds(10),
                             [](const pugi::xml_document& d) { return downloadState(d, "popeye_1") == "done"; });
  ASSERT_TRUE(after);
  // The predicate above has already found a matching download, so this loop runs at least once.
  // Progress is a fraction with 1 as the whole, and a film that succeeded has no error attribute
  // at all, not an empty one.
  for (auto n : after->document_element().children("download")) {
    EXPECT_STREQ(n.attribute("file").value(), "Internet Archive - Popeye Meets Sindbad.ogv");
    EXPECT_STREQ(n.attribute("progress").value(), "1");
    EXPECT_FALSE(n.attribute("error"));
  }
  EXPECT_TRUE(app.waitLog("downloaded \"Popeye Meets Sindbad\""));
  // If the panel gave no status, indexing the null value yields null again, so this fails as a
  // plain mismatch.
  EXPECT_EQ(panelStatus(app)["downloads"][0]["state"], "done");
}

}  // namespace
}  // namespace tl::test
