// The real program's live cycle: live.xml and radar frames written into the link folder from
// fake weather, radar and feed services, and a readable document when every service is down.
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/image.h"
#include "core/json.h"
#include "live/fake_services.h"
#include "support/app_runner.h"
#include "support/fake_server.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

// Puts a recorded news feed beside the routes that serveWahoo sets up, so one fake server answers
// for weather, radar and news. options() must be given the same server, since it builds the
// program's addresses from that server's url().
void serveWeather(FakeServer& srv) {
  serveWahoo(srv);
  srv.on("GET", "/feed", answer(200, slurp(fixtures() / "feeds" / "cdc_food_safety_est_dates.rss"), "application/rss+xml"));
}

AppOptions options(const FakeServer& srv) {
  AppOptions o;
  // The place name is left empty and only the coordinates are set, so the "Wahoo, NE" that the
  // tests expect can't be an echo of the settings.
  o.config = {{"place", ""}, {"lat", 41.212}, {"lon", -96.623}, {"feeds", {srv.url() + "/feed"}}};
  o.env["TILLVALELINK_NWS"] = srv.url();
  o.env["TILLVALELINK_RADAR"] = srv.url() + "/ridge/standard/";
  return o;
}

TEST(LiveE2E, FirstRunWritesLiveDocumentAndRadarFrames) {
  FakeServer srv;
  serveWeather(srv);
  AppRunner app(options(srv));
  ASSERT_TRUE(app.start()) << app.childOutput();

  auto doc = app.waitXML("live.xml", std::chrono::seconds(60));
  ASSERT_TRUE(doc) << app.logText();
  auto live = doc->child("live");
  EXPECT_STREQ(live.attribute("version").value(), "1");
  EXPECT_STREQ(live.attribute("place").value(), "Wahoo, NE");
  EXPECT_STREQ(live.attribute("lat").value(), "41.212");
  EXPECT_STREQ(live.child("now").attribute("station").value(), "Wahoo");
  // children() gives an iterator range without a size, so the elements are counted by the distance
  // between its ends.
  EXPECT_EQ(std::distance(live.child("forecast").children().begin(), live.child("forecast").children().end()), 8);
  EXPECT_EQ(std::distance(live.child("hourly").children().begin(), live.child("hourly").children().end()), 24);
  EXPECT_EQ(std::distance(live.child("news").children().begin(), live.child("news").children().end()), 5);
  EXPECT_STREQ(live.child("news").child("item").attribute("source").value(), "Food Safety");

  auto radar = live.child("radar");
  EXPECT_STREQ(radar.attribute("station").value(), "KOAX");
  int frames = 0;
  // Each frame's text is a path relative to the link folder. The image is decoded, not just looked
  // for, so a torn or half-written file fails here.
  for (auto f : radar.children("frame")) {
    ++frames;
    auto img = readImageFile(app.linkFolder() / f.text().get());
    ASSERT_TRUE(img) << f.text().get();
    EXPECT_EQ(img->width(), 8);
  }
  // The loop above passes without checking anything when there are no frame elements; this count
  // rules that out.
  EXPECT_EQ(frames, 8);
  EXPECT_TRUE(fs::exists(app.linkFolder() / radar.attribute("file").value()));

  EXPECT_TRUE(app.waitLog("updated Wahoo, NE: 73°F Mostly Cloudy, 2 alert(s), radar KOAX (8 frames), 5 headlines"))
      << app.logText();
  // Nothing but the document and its frames is left in the link folder by the cycle.
  for (const auto& e : fs::directory_iterator(app.linkFolder()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(LiveE2E, ControlPanelShowsTheDocumentServesFramesAndRefreshes) {
  FakeServer srv;
  serveWeather(srv);
  AppRunner app(options(srv));
  ASSERT_TRUE(app.start()) << app.childOutput();
  // The first cycle has to be over before going on. Otherwise the panel might have no live data
  // yet, and a late station request from the first cycle could pass for the refresh at the end.
  ASSERT_TRUE(app.waitLog("updated Wahoo, NE: ")) << app.logText();

  // Sends one request to the panel with its Authorization header. The result tests false when no
  // response came back, so callers check that before they look at the status or body.
  auto call = [&](const std::string& method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = app.panelURL() + path;
    r.headers.emplace_back("Authorization", app.panelAuth());
    r.timeout = std::chrono::seconds(20);
    return httpDo(r);
  };
  auto status = call("GET", "/api/status");
  ASSERT_TRUE(status) << status.error().message();
  auto j = parseJSON(status->body);
  ASSERT_TRUE(j && j->is_object()) << status->body;
  // This is a reference into the parsed body, so j has to stay alive as long as live is used. A
  // missing key would give a null value here, which the is_object check below turns into a test
  // failure.
  const json& live = (*j)["live"];
  ASSERT_TRUE(live.is_object()) << status->body;
  EXPECT_EQ(live["place"], "Wahoo, NE");
  EXPECT_EQ(live["now"]["station"], "Wahoo");
  EXPECT_TRUE(live["errors"].is_array() && live["errors"].empty());
  ASSERT_EQ(live["radar"]["frames"].size(), 8u);

  const std::string first = live["radar"]["frames"][0];
  auto frame = call("GET", "/radar.png?f=" + first);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  // The same name serves as the f parameter and as a path in the link folder, and both ways must
  // lead to identical bytes.
  EXPECT_EQ(frame->body, slurp(app.linkFolder() / first));

  // "Update now" wakes the cycle at once: the stations are asked for a second time.
  const size_t before = srv.count("GET", "/gridpoints/OAX/59,58/stations");
  auto refresh = call("POST", "/api/refresh");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 204);
  // The reply alone doesn't show that a new cycle ran. The proof is the request count rising above
  // the value taken before the POST, and it is polled because the cycle may reach the service only
  // after the reply.
  EXPECT_TRUE(waitUntil([&] { return srv.count("GET", "/gridpoints/OAX/59,58/stations") > before; }));
}

TEST(LiveE2E, ServicesDownStillGiveADocument) {
  AppOptions o;  // every outside address points at a closed port
  o.config = {{"place", "Erick, OK"}};
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  auto doc = app.waitXML("live.xml", std::chrono::seconds(60));
  ASSERT_TRUE(doc) << app.logText();
  auto live = doc->child("live");
  EXPECT_STREQ(live.attribute("place").value(), "Erick, OK");
  // A missing child is a null node that tests false. Current conditions must be left out
  // altogether, while forecast and news must exist as elements even with nothing in them.
  EXPECT_FALSE(live.child("now"));
  EXPECT_TRUE(live.child("forecast"));
  EXPECT_TRUE(live.child("news"));
  EXPECT_TRUE(app.waitLog("weather failed: ")) << app.logText();
  EXPECT_TRUE(app.waitLog("news feed failed: ")) << app.logText();
  EXPECT_TRUE(app.waitLog("updated Erick, OK: ")) << app.logText();
  // The place and the problem count are matched as two separate fragments, which leaves the text
  // between them open.
  EXPECT_TRUE(app.waitLog(" (4 problem(s))")) << app.logText();
}

}  // namespace
}  // namespace tl::test
