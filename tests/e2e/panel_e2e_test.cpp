// The control panel of the real program: settings saved on the panel survive a restart, and a
// page of another origin cannot change them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "support/app_runner.h"
#include "support/fake_hub.h"
#include "support/raw_socket.h"
#include "support/stalled_routes.h"
#include "support/temp_dir.h"

namespace tl::test {
namespace {

Result<HttpResponse> call(AppRunner& app, const std::string& method, const std::string& path,
                          const std::string& body = "", Headers headers = {}) {
  HttpRequest r;
  r.method = method;
  r.url = app.panelURL() + path;
  r.body = body;
  r.headers = std::move(headers);
  r.headers.emplace_back("Authorization", app.panelAuth());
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

// The panel's own routes never queue behind its hub routes: with sixteen name checks all waiting
// at a stalled hub, the page, the status, a refresh and the radar are answered, and every name
// check is answered once the hub answers.
TEST(PanelE2E, OwnRoutesAnswerWhileSixteenNameChecksWaitOnAStalledHub) {
  constexpr int kChecks = 16;
  FakeHub hub;
  StalledRoutes stalled(120s);  // held until released below
  stalled.add(hub.server(), "GET", "/api/name", reply(200, R"({"ok": true})"));
  AppOptions o;
  o.config = json{{"hubURL", hub.url()}};
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();

  std::vector<int> checked(kChecks, 0);
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i)
    checks.emplace_back([&, i] {
      auto r = call(app, "GET", "/api/hub/namecheck?name=n" + std::to_string(i));
      checked[size_t(i)] = r && r->body.find("\"ok\":true") != std::string::npos ? r->status : -1;
    });
  const bool allHeld = stalled.waitHeld(kChecks, 30s);
  EXPECT_TRUE(allHeld) << "at the hub at once: " << stalled.held();

  for (const auto& [method, path, want] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/status", 200}, {"GET", "/", 200}, {"POST", "/api/refresh", 204}, {"GET", "/radar.png", 404}}) {
    auto r = call(app, method, path);
    ASSERT_TRUE(r) << path << " waited behind the hub routes";
    EXPECT_EQ(r->status, want) << path;
  }
  if (allHeld) {
    EXPECT_EQ(stalled.held(), kChecks) << "answered while the hub still held every name check";
  }

  stalled.release();
  for (auto& t : checks) t.join();
  for (int i = 0; i < kChecks; ++i) EXPECT_EQ(checked[size_t(i)], 200) << i;
}

}  // namespace
}  // namespace tl::test

namespace tl::test {
namespace {

namespace fs = std::filesystem;

long long residentKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

int portOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

// A folder with an xdg-open that notes its whole command line in opened.txt, one line a start.
struct FakeBrowser {
  TempDir dir;
  FakeBrowser() {
    auto script = dir.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> \"" << (dir.path() / "opened.txt").string() << "\"\n";
    fs::permissions(script, fs::perms(0755));
  }
  std::string path() const { return dir.path().string() + ":" + std::getenv("PATH"); }
  std::vector<std::string> opened() const {
    std::ifstream in(dir.path() / "opened.txt");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
};

// The program started once more (not in background mode) on the settings folder and address of
// a running one, as a player starting it a second time.
std::optional<int> startAgain(AppRunner& running, const FakeBrowser& browser, const std::string& addr) {
  AppOptions o;
  o.args = {};
  o.addr = addr;
  o.noConfig = true;
  o.makeGameFolder = false;
  o.env = {{"APPDATA", running.appData().string()}, {"HOME", running.home().string()}, {"PATH", browser.path()}};
  AppRunner second(o);
  if (!second.start(false)) return std::nullopt;
  return second.waitExit(20s);
}

TEST(PanelE2E, AnotherProgramWithoutTheKeyCanNeitherChangeNorReadAnything) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  ASSERT_EQ(app.panelKey().size(), 64u);
  // The key and the log are the user's alone.
  EXPECT_EQ(fs::status(app.configDir() / "panel.key").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(app.logFile()).permissions() & fs::perms::all, fs::perms(0600));

  const std::string before = slurp(app.configFile());
  // What any program on the PC can send: no Origin, no key.
  json evil = {{"gameFolder", app.root().string()}, {"place", "Evil, ZZ"}, {"lat", 1}, {"lon", 1}};
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/config", dumpJSON(evil)}, {"POST", "/api/hub/leave", ""}, {"POST", "/api/stop", ""},
           {"GET", "/api/status", ""}, {"GET", "/radar.png", ""}, {"GET", "/api/hub/namecheck?name=x", ""}}) {
    HttpRequest r;
    r.method = method;
    r.url = app.panelURL() + path;
    r.body = body;
    // And the key where browsers used to carry it, in a cookie: no credential any more.
    for (bool cookie : {false, true}) {
      if (cookie) r.headers = {{"Cookie", "tl_panel=" + app.panelKey()}};
      auto res = httpDo(r);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->body.find("aiKey"), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(app.running());
  EXPECT_EQ(slurp(app.configFile()), before);
  EXPECT_EQ(app.logText().find("settings saved"), std::string::npos);
}

TEST(PanelE2E, HostileClientsGetBoundedWork) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  const int port = portOf(app.addr());
  const std::string keyHeader = "Authorization: " + app.panelAuth() + "\r\n";
  const long long rssBefore = residentKB(app.pid());

  // A chunked POST of 200 MB is refused at the settings cap, not read into memory.
  {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /api/config HTTP/1.1\r\nHost: " + app.addr() + "\r\n" + keyHeader +
                                "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string piece = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    size_t sent = 0;
    for (int i = 0; i < 200 && sendAll(fd, piece); ++i) sent += piece.size();
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 200);
    EXPECT_NE(got.find("the settings are longer than 65536 bytes"), std::string::npos);
    EXPECT_LT(sent, size_t(32) << 20);
    EXPECT_LT(residentKB(app.pid()) - rssBefore, 50 * 1024) << "resident memory grew by the body";
  }

  // 200 clients that each send one header line every 3 s: none is served, each is dropped when
  // its 10 s for the head are over, and the panel answers others all along.
  {
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "GET /api/status HTTP/1.1\r\nHost: " + app.addr() + "\r\n" + keyHeader));
      slow.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    HttpRequest r;
    r.url = app.panelURL() + "/api/status";
    r.headers.emplace_back("Authorization", app.panelAuth());
    r.timeout = 5s;
    auto res = httpDo(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // The last connection trickles on until the server drops it.
    int last = slow.back();
    std::string got;
    bool open = true;
    for (int i = 0; i < 8 && open; ++i) {
      std::this_thread::sleep_for(3s);
      open = sendAll(last, "X-Slow: " + std::to_string(i) + "\r\n");
      char c;
      timeval tv{0, 1000};
      ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::recv(last, &c, 1, 0) == 0) open = false;
    }
    auto heldFor = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(open) << "still connected after 24 s";
    EXPECT_LT(heldFor, 16s);
    for (int fd : slow) {
      got += readAll(fd, 1);
      ::close(fd);
    }
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << "an unfinished head was served";
  }

  // A POST without Content-Length (what `curl -X POST` sends) is an empty body: stop answers at
  // once and the program ends.
  {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /api/stop HTTP/1.1\r\nHost: " + app.addr() + "\r\n" + keyHeader + "\r\n"));
    char buf[256];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buf, size_t(n)).starts_with("HTTP/1.1 204"));
    EXPECT_EQ(app.waitExit(10s), 0);
  }
}

// What the browser was opened on: an owner-only forwarding page where a confined browser can
// read it (the home folder here, which has no download folder) whose only secret is a one-time
// login in the fragment of the panel's address; the login (64 hex digits), or "" with the
// failure noted.
std::string loginOpened(AppRunner& app, const std::string& opened, const std::string& page = "") {
  const fs::path file = opened;
  EXPECT_EQ(file.parent_path(), app.home());
  EXPECT_TRUE(file.filename().string().starts_with("panel-login-")) << opened;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600)) << opened;
  const std::string html = slurp(file);
  EXPECT_EQ(html.find(app.panelKey()), std::string::npos);
  const std::string start = app.panelURL() + "/#" + (page.empty() ? "" : page + "&amp;") + "login=";
  const std::string refresh = "content=\"0;url=" + start;
  auto at = html.find(refresh);
  if (at == std::string::npos) {
    ADD_FAILURE() << html;
    return {};
  }
  return html.substr(at + refresh.size(), 64);
}

// Spends a login as the panel's page does; the session, or "" when refused.
std::string spendLogin(AppRunner& app, const std::string& login, Headers* answerHeaders = nullptr) {
  HttpRequest r;
  r.method = "POST";
  r.url = app.panelURL() + "/api/login";
  r.body = dumpJSON(json{{"login", login}});
  r.headers = {{"Origin", app.panelURL()}, {"Content-Type", "application/json"}};
  auto res = httpDo(r);
  if (!res || res->status != 200) return {};
  if (answerHeaders) *answerHeaders = res->headers;
  auto j = parseJSON(res->body);
  return j && j->is_object() ? jstrOr(*j, "session") : std::string();
}

int statusWith(AppRunner& app, const std::string& authorization) {
  HttpRequest r;
  r.url = app.panelURL() + "/api/status";
  r.headers = {{"Authorization", authorization}};
  auto res = httpDo(r);
  return res ? res->status : 0;
}

TEST(PanelE2E, TheBrowserIsOpenedOnALoginThatWorksOnceNeverOnTheKey) {
  FakeBrowser browser;
  AppOptions o;
  o.args = {};
  o.env = {{"PATH", browser.path()}};
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  ASSERT_TRUE(waitUntil([&] { return !browser.opened().empty(); }, 10s));
  const std::string key = app.panelKey();
  ASSERT_EQ(key.size(), 64u);
  // The opener's command line names only the forwarding page.
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_EQ(browser.opened()[0].find(key), std::string::npos);
  const std::string login = loginOpened(app, browser.opened()[0]);
  ASSERT_EQ(login.size(), 64u);
  // The login works once, for a session that opens the panel; no cookie is set on the way.
  Headers answer;
  const std::string session = spendLogin(app, login, &answer);
  ASSERT_EQ(session.size(), 64u);
  EXPECT_FALSE(fs::exists(browser.opened()[0])) << "the page goes once its login is spent";
  for (const auto& [k, v] : answer) EXPECT_NE(asciiLower(k), "set-cookie");
  EXPECT_EQ(spendLogin(app, login), "");
  EXPECT_EQ(statusWith(app, "Bearer " + session), 200);
  EXPECT_EQ(statusWith(app, "Bearer " + login), 401);
  // Tools send the key itself in the header.
  EXPECT_EQ(statusWith(app, "Bearer " + key), 200);
  EXPECT_EQ(statusWith(app, ""), 401);
}

TEST(PanelE2E, ASecondStartOpensOnlyAPanelThatProvesTheKey) {
  AppRunner app;
  ASSERT_TRUE(app.start()) << app.childOutput();
  // The terminal gets one line: where the panel is and how to stop the program.
  const std::string line = "is running: control panel at " + app.panelURL() + "/ - stop it there or with Ctrl+C\n";
  EXPECT_TRUE(waitUntil([&] { return app.childOutput().find(line) != std::string::npos; }, 5s)) << app.childOutput();
  FakeBrowser browser;
  EXPECT_EQ(startAgain(app, browser, app.addr()), 0);
  // The running panel made the login; the second start handed it over in a page of its own (the
  // browser is started without waiting for it).
  ASSERT_TRUE(waitUntil([&] { return !browser.opened().empty(); }, 10s));
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_EQ(browser.opened()[0].find(app.panelKey()), std::string::npos);
  const std::string login = loginOpened(app, browser.opened()[0]);
  EXPECT_EQ(spendLogin(app, login).size(), 64u);
  EXPECT_FALSE(fs::exists(browser.opened()[0]));

  // Another program holds the port (it accepts and never proves the key): nothing is opened and
  // the log says why.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  FakeBrowser other;
  EXPECT_EQ(startAgain(app, other, taken), 0);
  ::close(holder);
  EXPECT_TRUE(other.opened().empty());
  EXPECT_TRUE(app.waitLog("the control panel's port " + taken + " is taken by another program", 5s)) << app.logText();
  EXPECT_TRUE(app.running());
}

// A non-loopback IPv4 address of this machine, 0 when it has none.
in_addr_t otherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  in_addr_t found = 0;
  for (auto* i = list; i && !found; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      auto addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      if ((ntohl(addr) >> 24) != 127) found = addr;
    }
  ::freeifaddrs(list);
  return found;
}

TEST(PanelE2E, OnlyProgramsOfThisPCReachThePanel) {
  const in_addr_t lan = otherAddress();
  if (lan == 0) GTEST_SKIP() << "no network address besides the loopback";
  for (const char* host : {"", "0.0.0.0"}) {
    SCOPED_TRACE(std::string("listen host \"") + host + "\"");
    const int port = freeLoopbackPort();
    AppOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port);
    o.env = {{"TILLVALELINK_ADDR", std::string(host) + ":" + std::to_string(port)}};
    AppRunner app(o);
    ASSERT_TRUE(app.start()) << app.childOutput();
    // From another address of this machine (as from the network): no connection, or one that is
    // closed without an answer.
    int fd = connectTo(port, lan);
    if (fd >= 0) {
      (void)sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
      EXPECT_EQ(readAll(fd, 5), "");
      ::close(fd);
    }
    int local = connectTo(port);
    ASSERT_GE(local, 0);
    ASSERT_TRUE(sendAll(local, "GET /logo.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(readAll(local, 5).starts_with("HTTP/1.1 200"));
    ::close(local);
  }
}

}  // namespace
}  // namespace tl::test

namespace tl::test {
namespace {

TEST(PanelE2E, AHugeMultiLineHubErrorStaysOneShortLine) {
  FakeHub hub;
  const std::string forged = "12:00:00  settings saved";
  // Huge, yet under the 1 MiB the info route reads, so the text itself reaches the program.
  const std::string error = "the hub broke " + std::string(900 << 10, 'e') + "\n" + forged;
  hub.server().on("GET", "/api/info", reply(500, dumpJSON(json{{"error", error}})));
  AppOptions o;
  o.config["hubURL"] = hub.url();
  AppRunner app(o);
  ASSERT_TRUE(app.start()) << app.childOutput();
  std::string shown;
  ASSERT_TRUE(waitUntil([&] {
    shown = snapshot(app)["hub"].value("error", "");
    return !shown.empty();
  }, 30s)) << app.logText();
  EXPECT_TRUE(shown.starts_with("the hub broke ")) << shown.substr(0, 100);
  EXPECT_LE(runeCount(shown), 300u);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  // Nothing it sent became a line of the log, nor a huge one.
  std::string log = app.logText();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
  for (const auto& line : splitText(log, '\n')) EXPECT_LE(line.size(), 2100u);
  EXPECT_LT(log.size(), size_t(64) << 10);
}

}  // namespace
}  // namespace tl::test
