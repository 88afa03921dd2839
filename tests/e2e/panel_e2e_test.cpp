// The control panel of the real program: settings saved on the panel survive a restart, and a
// page of another origin cannot change them.
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/json.h"
#include "support/app_runner.h"

namespace tl::test {
namespace {

Result<HttpResponse> call(AppRunner& app, const std::string& method, const std::string& path,
                          const std::string& body = "", Headers headers = {}) {
  HttpRequest r;
  r.method = method;
  r.url = app.panelURL() + path;
  r.body = body;
  r.headers = std::move(headers);
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.timeout = std::chrono::seconds(20);
  return httpDo(r);
}

json snapshot(AppRunner& app) {
  auto r = call(app, "GET", "/api/status");
  if (!r || r->status != 200) return json();
  auto j = parseJSON(r->body);
  return j ? *j : json();
}

TEST(PanelE2E, SavedPlaceIsKeptAfterARestartAndForeignPagesChangeNothing) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  json cfg = snapshot(app)["config"];
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["place"], "Erick, OK");

  // A page served from another origin is refused and changes nothing.
  json evil = cfg;
  evil["place"] = "Evil, ZZ";
  auto refused = call(app, "POST", "/api/config", dumpJSON(evil), {{"Origin", "http://127.0.0.1:1"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(snapshot(app)["config"]["place"], "Erick, OK");

  json mine = cfg;
  mine["place"] = "Lincoln, NE";
  mine["lat"] = 40.8136;
  mine["lon"] = -96.7026;
  auto saved = call(app, "POST", "/api/config", dumpJSON(mine), {{"Origin", app.panelURL()}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204) << saved->body;
  EXPECT_EQ(snapshot(app)["config"]["place"], "Lincoln, NE");

  app.stop();
  app.options().noConfig = true;  // start on what the program saved
  ASSERT_TRUE(app.start()) << app.childOutput();
  json again = snapshot(app)["config"];
  EXPECT_EQ(again["place"], "Lincoln, NE");
  EXPECT_DOUBLE_EQ(again["lat"].get<double>(), 40.8136);
  EXPECT_DOUBLE_EQ(again["lon"].get<double>(), -96.7026);
}

}  // namespace
}  // namespace tl::test
