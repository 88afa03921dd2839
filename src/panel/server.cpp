#include "panel/server.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <list>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/assets.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "core/workers.h"
#include "panel/api.h"
#include "panel/opener.h"
#include "panel/signin.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/timeconv.h"

namespace tl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The whole head of a request must arrive within this time of the connection (or of the end of
// the previous answer on a kept-alive connection); a body, within the same time after its head.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHeader = 16 << 10;
// Open connections at most; a new one past this closes the oldest that is not being answered.
constexpr size_t kMaxConnections = 64;
// Routes run in two lanes of workers, each started as requests arrive and let go when idle. The
// panel's own routes never wait on the hub; the routes that call the hub (up to 45 s each) have a
// lane of their own, with room for a burst of them at once. More waiting requests than a lane's
// queue holds are answered "busy".
constexpr size_t kRouteWorkers = 8;
constexpr size_t kRouteQueue = 64;
constexpr size_t kHubRouteWorkers = 16;
constexpr size_t kHubRouteQueue = 32;
constexpr uint64_t kMaxRadarFile = 32ull << 20;
constexpr auto kProofTimeout = std::chrono::seconds(3);

constexpr const char* kNeedKey =
    "open the control panel from Tillvale Link (start the program again and it opens the panel for you)";
constexpr const char* kLoginSpent =
    "this login was used already or has lapsed: start Tillvale Link again and it opens the panel for you";
// A login body holds one secret.
constexpr size_t kMaxLoginBody = 1024;

}  // namespace

struct Route {
  std::string path;
  RouteAccess access;
  RouteHandler handler;
  size_t maxBody = 65536;
  bool open = false;          // served without the panel key
  std::string bodyTooLong;    // refusal text of a body over maxBody (400); empty: 413
  bool waits = true;          // may wait on the hub: runs in the hub routes' lane
};

class Connection;

class PanelServer {
 public:
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::string listen;  // "host:port" with the bound port
  std::string key;
  SystemTime clock;
  std::unique_ptr<PanelAccess> access = std::make_unique<PanelAccess>("", clock);
  std::filesystem::path loginPages;
  std::vector<Route> routes;
  std::atomic<bool> running{false};
  // Used on the serving thread only.
  std::list<std::weak_ptr<Connection>> conns;
  std::shared_ptr<const std::vector<Route>> table;
  std::string csp;
  std::unique_ptr<WorkerPool> workers;     // the panel's own routes
  std::unique_ptr<WorkerPool> hubWorkers;  // routes that call the hub
};

namespace {

const Route* findRoute(const std::vector<Route>& routes, std::string_view path) {
  for (const auto& r : routes)
    if (r.path == path) return &r;
  return nullptr;
}

void setNoStore(PanelResponse& res) { res.setHeader("Cache-Control", "no-store"); }

std::string httpDate(std::chrono::system_clock::time_point t) {
  struct tm tmv = platform::utcTime(std::chrono::system_clock::to_time_t(t)).value_or(std::tm{});
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  return buf;
}

std::string typeByExtension(const std::filesystem::path& p) {
  std::string ext = asciiLower(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// One "bytes=" range of a file of the given size, as [from, to]; nullopt when the header is not
// a single byte range this server honours (the whole file is sent), unsatisfiable sets bad.
std::optional<std::pair<uint64_t, uint64_t>> byteRange(std::string_view h, uint64_t size, bool& bad) {
  bad = false;
  if (!startsWith(h, "bytes=") || h.find(',') != std::string_view::npos) return std::nullopt;
  std::string spec = trimSpace(h.substr(6));
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  int64_t a = -1, b = -1;
  std::string first = spec.substr(0, dash), second = spec.substr(dash + 1);
  if (!first.empty() && (!parseInt(first, a) || a < 0)) return std::nullopt;
  if (!second.empty() && (!parseInt(second, b) || b < 0)) return std::nullopt;
  if (first.empty()) {  // the last b bytes
    if (b <= 0) return bad = true, std::nullopt;
    uint64_t n = std::min<uint64_t>(uint64_t(b), size);
    return std::pair<uint64_t, uint64_t>{size - n, size - 1};
  }
  if (uint64_t(a) >= size) return bad = true, std::nullopt;
  uint64_t to = second.empty() ? size - 1 : std::min<uint64_t>(uint64_t(b), size - 1);
  if (to < uint64_t(a)) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{uint64_t(a), to};
}

// Serves one file as a static resource: type from the extension, Last-Modified with
// If-Modified-Since, a single byte range, 404 when it is missing.
void serveFile(const PanelRequest& req, PanelResponse& res, const std::filesystem::path& file) {
  auto mtime = platform::modifiedTime(file);
  if (!mtime || !isFile(file)) return textError(res, 404, "404 page not found");
  auto modified = std::chrono::time_point_cast<std::chrono::seconds>(*mtime);
  if (req.method == "GET" || req.method == "HEAD") {
    auto since = platform::parseHTTPDate(req.header("If-Modified-Since"));
    if (since && std::chrono::system_clock::to_time_t(modified) <= *since) {
      res.status = 304;
      res.setHeader("Last-Modified", httpDate(modified));
      return;
    }
  }
  auto data = readFile(file, kMaxRadarFile);
  if (!data) return textError(res, 404, "404 page not found");
  res.setHeader("Last-Modified", httpDate(modified));
  res.setHeader("Accept-Ranges", "bytes");
  std::string type = typeByExtension(file);
  if (std::string range = req.header("Range"); !range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    bool bad = false;
    auto r = byteRange(range, data->size(), bad);
    if (bad) {
      res.setHeader("Content-Range", "bytes */" + std::to_string(data->size()));
      return textError(res, 416, "invalid range");
    }
    if (r) {
      res.status = 206;
      res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->second, data->size()));
      return res.setContent(data->substr(r->first, r->second - r->first + 1), type);
    }
  }
  res.setContent(std::move(*data), type);
}

void sendAsset(PanelResponse& res, const char* name, const char* type) {
  auto data = asset(name);
  if (!data) return textError(res, 404, "404 page not found");
  res.setContent(std::string(*data), type);
}

void sendJSON(PanelResponse& res, const json& j) { res.setContent(dumpJSON(j), "application/json"); }

void noContent(PanelResponse& res) { res.status = 204; }

// What a route of the panel's own table works with.
struct RouteContext {
  PanelServer& srv;
  const PanelDeps& d;
};

using TableHandler = void (*)(const RouteContext&, const PanelRequest&, PanelResponse&);

// Where a route's work runs: the panel's own routes are answered from this PC's records and never
// wait on the hub; the routes that call the hub have the hub lane.
enum class Lane { Panel, Hub };

// One row of the panel's route table. The access rule also says which methods the route takes.
struct RouteRow {
  std::string path;
  RouteAccess access;
  Lane lane;
  TableHandler handler;
  bool open = false;          // served without the panel key
  size_t maxBody = 65536;
  std::string bodyTooLong;    // refusal text of a body over maxBody (400); empty: 413
  bool voice = false;         // only when the program has voice calls
};

// The page itself: it holds no secret; its script gets everything through the API with the
// browser's session, and says how to get in when it has none.
void pageRoute(const RouteContext&, const PanelRequest&, PanelResponse& res) {
  sendAsset(res, "panel/index.html", "text/html; charset=utf-8");
}

void logoRoute(const RouteContext&, const PanelRequest&, PanelResponse& res) {
  sendAsset(res, "panel/logo.png", "image/png");
}

// Proves to a second start of the program that this one knows the same key.
void helloRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  std::string nonce = req.param("nonce");
  if (!nonceOK(nonce)) return textError(res, 400, "bad nonce");
  setNoStore(res);
  sendJSON(res, {{"app", kProductName}, {"proof", keyProof(c.srv.key, nonce)}});
}

// The page spends the one-time login the program handed it for a session of its own.
void loginRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  auto body = parseJSON(req.body);
  std::string login = body && body->is_object() ? jstrOr(*body, "login") : std::string();
  auto session = c.srv.access->redeem(login);
  // Its forwarding page has done its work; it goes before the browser gets the session.
  removeLoginPages(c.srv.access->takeReleasedPages());
  if (!session) return textError(res, 403, kLoginSpent);
  setNoStore(res);
  sendJSON(res, {{"session", *session}});
}

// A one-time login for a browser that the asker opens (a second start of the program), with its
// forwarding page written by this program, which removes it once the login is spent or lapses.
void newLoginRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  auto login = newPanelLogin(c.srv, "");
  if (!login) return textError(res, 500, login.error().message());
  if (login->fileError) c.d.state.logf("control panel: {}", login->fileError.message());
  setNoStore(res);
  sendJSON(res, {{"login", login->login}, {"file", login->file.empty() ? std::string() : pathToUTF8(login->file)}});
}

void statusRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  setNoStore(res);
  sendJSON(res, statusSnapshot(c.d));
}

void configRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  auto a = saveSettings(c.d, req.body);
  if (a.status == 204) return noContent(res);
  textError(res, a.status, a.text);
}

void nameCheckRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  sendJSON(res, nameCheck(c.d, req.param("name")));
}

void leaveRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  signOutHub(c.d);
  noContent(res);
}

// The sign-in flows: JSON bodies up to kMaxSignInBody; a longer one is a bad request.
template <SignInAnswer (*flow)(const PanelDeps&, std::string_view)>
void signInRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  SignInAnswer a = flow(c.d, req.body);
  if (a.status != 200) return textError(res, a.status, a.text);
  setNoStore(res);
  sendJSON(res, a.body);
}

void refreshRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  refreshNow(c.d);
  noContent(res);
}

void stopRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  PanelServer& srv = c.srv;
  stopSoon(c.d, [&srv](std::chrono::milliseconds delay, std::function<void()> job) {
    runAfter(srv, delay, std::move(job));
  });
  noContent(res);
}

void sendVoice(PanelResponse& res, const VoiceAnswer& a) {
  if (a.text) return textError(res, a.status, a.body);
  res.status = a.status;
  setNoStore(res);
  res.setContent(a.body, "application/json");
}

void voiceSignalRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  sendVoice(res, voiceSignal(*c.d.voice, req.method, req.param("id"), req.param("after"), req.body));
}

void voiceHangupRoute(const RouteContext& c, const PanelRequest&, PanelResponse& res) {
  voiceHangup(*c.d.voice);
  noContent(res);
}

void radarRoute(const RouteContext& c, const PanelRequest& req, PanelResponse& res) {
  std::optional<std::string> f;
  if (req.hasParam("f")) f = req.param("f");
  auto file = radarFile(c.d, f);
  if (!file) return textError(res, 404, "404 page not found");
  setNoStore(res);
  serveFile(req, res, *file);
}

// The panel's own routes. A route added with addPanelRoute under the same path takes the place of
// the row.
std::vector<RouteRow> panelRouteTable() {
  using A = RouteAccess;
  return {
      {"/", A::Any, Lane::Panel, pageRoute, true},
      {"/logo.png", A::Any, Lane::Panel, logoRoute, true},
      {"/api/hello", A::Any, Lane::Panel, helloRoute, true},
      {"/api/login", A::PostSameOrigin, Lane::Hub, loginRoute, true, kMaxLoginBody, "bad request"},
      {"/api/login/new", A::PostSameOrigin, Lane::Panel, newLoginRoute},
      {"/api/status", A::Any, Lane::Panel, statusRoute},
      {"/api/config", A::PostSameOrigin, Lane::Panel, configRoute, false, kMaxSettingsBody,
       fmt::format("the settings are longer than {} bytes", kMaxSettingsBody)},
      {"/api/hub/namecheck", A::AnySameOrigin, Lane::Hub, nameCheckRoute},
      {"/api/hub/leave", A::PostSameOrigin, Lane::Panel, leaveRoute},
      {"/api/hub/signin", A::PostSameOrigin, Lane::Hub, signInRoute<passwordSignIn>, false, kMaxSignInBody,
       "bad request"},
      {"/api/hub/weblink", A::PostSameOrigin, Lane::Hub, signInRoute<webSignIn>, false, kMaxSignInBody,
       "bad request"},
      {"/api/hub/discord", A::PostSameOrigin, Lane::Hub, signInRoute<discordSignIn>, false, kMaxSignInBody,
       "bad request"},
      {"/api/refresh", A::PostSameOrigin, Lane::Panel, refreshRoute},
      {"/api/stop", A::PostSameOrigin, Lane::Panel, stopRoute},
      {"/api/voice/signal", A::GetPostSameOrigin, Lane::Hub, voiceSignalRoute, false, kMaxSignalBody, "bad request",
       true},
      {"/api/voice/hangup", A::PostSameOrigin, Lane::Hub, voiceHangupRoute, false, 65536, {}, true},
      {"/radar.png", A::Any, Lane::Panel, radarRoute},
  };
}

// The routes served: those added before serve(), then the table's rows whose paths they left free.
std::vector<Route> servedRoutes(PanelServer& srv, const PanelDeps& d) {
  std::vector<Route> routes = srv.routes;
  for (RouteRow& row : panelRouteTable()) {
    if ((row.voice && !d.voice) || findRoute(routes, row.path)) continue;
    RouteHandler handler = [&srv, &d, h = row.handler](const PanelRequest& req, PanelResponse& res) {
      h(RouteContext{srv, d}, req, res);
    };
    routes.push_back({std::move(row.path), row.access, std::move(handler), row.maxBody, row.open,
                      std::move(row.bodyTooLong), row.lane == Lane::Hub});
  }
  return routes;
}

bool methodAllowed(RouteAccess access, std::string_view method) {
  switch (access) {
    case RouteAccess::Any:
    case RouteAccess::AnySameOrigin: return true;
    case RouteAccess::PostSameOrigin: return method == "POST";
    case RouteAccess::GetPostSameOrigin: return method == "POST" || method == "GET";
  }
  return false;
}

bool loopbackPeer(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return false;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

using BeastRequest = http::request<http::string_body>;

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The head of a request as a route sees it.
PanelRequest headOf(const BeastRequest& h) {
  PanelRequest req;
  req.method = std::string(sv(h.method_string()));
  req.target = std::string(sv(h.target()));
  std::string_view t = req.target;
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = parseQuery(t.substr(q + 1));
  for (const auto& f : h) req.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
  return req;
}

// What the guards decide on a request's head.
struct Verdict {
  const Route* route = nullptr;  // set: serve it (after its body)
  PanelResponse answer;          // otherwise: this refusal or redirect, then close
  bool guarded = false;          // the security headers belong on the answer
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(PanelServer& srv, tcp::socket s) : srv_(srv), stream_(std::move(s)) {}

  void start() { readHead(); }
  bool busy() const { return busy_; }
  void close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void readHead() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // The body's cap is the route's, set once the head is judged.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) {
      // A finished head that the parser refused gets a plain answer; a timeout or a closed
      // connection just ends.
      if (ec == http::error::header_limit) return refuse(431, "request header too large");
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuse(400, "bad request");
      return close();
    }
    const auto& h = parser_->get();
    Verdict v = judge(h);
    if (!v.route) return finishWith(std::move(v.answer), v.guarded, false);
    route_ = v.route;
    // A body is read only up to the route's cap, chunked or not; a POST without one is empty.
    auto len = parser_->content_length();
    if (len && *len > route_->maxBody) return tooLarge();
    parser_->body_limit(route_->maxBody);
    if (parser_->is_done()) return run();
    stream_.expires_after(kHeaderTimeout);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->tooLarge();
      if (ec) return self->close();
      self->run();
    });
  }

  void tooLarge() {
    PanelResponse res;
    if (!route_->bodyTooLong.empty())
      textError(res, 400, route_->bodyTooLong);
    else
      textError(res, 413, "request body too large");
    finishWith(std::move(res), true, false);
  }

  void refuse(int status, std::string_view text) {
    PanelResponse res;
    textError(res, status, text);
    finishWith(std::move(res), false, false);
  }

  Verdict judge(const BeastRequest& h) {
    Verdict v;
    head_ = headOf(h);
    const Route* r = findRoute(*srv_.table, head_.path);
    RouteRule rule;
    if (r) rule = {true, r->access, r->open};
    GuardDecision g = guardRequest(head_, rule, srv_.listen, *srv_.access);
    v.guarded = g.guarded;
    if (!g.pass) {
      v.answer = std::move(g.answer);
      return v;
    }
    v.route = r;
    return v;
  }

  void run() {
    auto& h = parser_->get();
    auto req = std::make_shared<PanelRequest>(std::move(head_));
    req->body = std::move(h.body());
    keepAlive_ = h.keep_alive();
    busy_ = true;
    stream_.expires_never();
    const Route* r = route_;
    auto self = shared_from_this();
    WorkerPool& lane = r->waits ? *srv_.hubWorkers : *srv_.workers;
    bool taken = lane.trySubmit([self, r, req] {
      PanelResponse res;
      r->handler(*req, res);
      asio::post(self->srv_.ioc, [self, res = std::move(res)]() mutable {
        self->finishWith(std::move(res), true, self->keepAlive_);
      });
    });
    if (!taken) {
      PanelResponse res;
      textError(res, 503, "Tillvale Link is busy - try again in a moment");
      finishWith(std::move(res), true, false);
    }
  }

  void finishWith(PanelResponse res, bool guarded, bool keepAlive) {
    busy_ = true;
    bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(unsigned(res.status));
    for (auto& [k, v] : res.headers) out->insert(k, v);
    if (guarded) {
      out->set(http::field::x_frame_options, "DENY");
      out->set("Content-Security-Policy", srv_.csp);
      out->set("X-Content-Type-Options", "nosniff");
    }
    out->body() = std::move(res.body);
    out->keep_alive(keepAlive);
    out->prepare_payload();
    if (head) out->body().clear();  // the length of the GET answer stays in the head
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *out, [self = shared_from_this(), out, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) {
        boost::system::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->close();
      }
      self->busy_ = false;
      self->route_ = nullptr;
      self->readHead();
    });
  }

  PanelServer& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  PanelRequest head_;
  bool busy_ = false;
  bool keepAlive_ = false;
};

namespace {

// Keeps the number of open connections bounded: past the limit the oldest connection that is
// not being answered is closed; when every one is being answered the new one is refused.
bool makeRoom(PanelServer& srv) {
  srv.conns.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
  if (srv.conns.size() < kMaxConnections) return true;
  for (auto it = srv.conns.begin(); it != srv.conns.end(); ++it) {
    auto c = it->lock();
    if (c && !c->busy()) {
      c->close();
      srv.conns.erase(it);
      return true;
    }
  }
  return false;
}

void accept(PanelServer& srv) {
  srv.acceptor.async_accept([&srv](boost::system::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !srv.acceptor.is_open()) return;
    if (!ec) {
      // Only programs of this PC: a listener on every interface still answers no one else.
      if (loopbackPeer(s) && makeRoom(srv)) {
        s.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(srv, std::move(s));
        srv.conns.push_back(c);
        c->start();
      } else {
        s.close(ec);
      }
    }
    accept(srv);
  });
}

bool headerNameIs(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

}  // namespace

std::string PanelRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (headerNameIs(k, name)) return v;
  return {};
}

bool PanelRequest::hasParam(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
}

std::string PanelRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

void PanelResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers)
    if (headerNameIs(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

bool PanelResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (headerNameIs(k, name)) return true;
  return false;
}

std::string PanelResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (headerNameIs(k, name)) return v;
  return {};
}

void PanelResponse::setContent(std::string content, std::string type) {
  body = std::move(content);
  setHeader("Content-Type", std::move(type));
}

GuardDecision guardRequest(const PanelRequest& head, const RouteRule& rule, std::string_view listen,
                           PanelAccess& access) {
  GuardDecision g;
  if (!localHostOK(head.header("Host"), listen)) {
    textError(g.answer, 421, "Tillvale Link only answers on this PC (http://" + std::string(listen) + ")");
    return g;
  }
  g.guarded = true;
  // A request another site (or another port of this PC) made the browser send. The page itself
  // holds no secret and is opened from the program's forwarding page, a local file, which
  // browsers count as another site.
  const bool page = rule.found && head.path == "/";
  if (!page && !fetchSiteOK(head.header("Sec-Fetch-Site"))) {
    textError(g.answer, 403, "no");
    return g;
  }
  if (!rule.found) {
    textError(g.answer, 404, "404 page not found");
    return g;
  }
  if (!methodAllowed(rule.access, head.method) ||
      (rule.access != RouteAccess::Any && !sameOrigin(head.header("Origin"), listen))) {
    textError(g.answer, 403, "no");
    return g;
  }
  if (!rule.open && !access.allows(head.header(kAuthHeader))) {
    textError(g.answer, 401, kNeedKey);
    g.answer.setHeader("WWW-Authenticate", std::string(kAuthScheme) + " realm=\"Tillvale Link\"");
    setNoStore(g.answer);
    return g;
  }
  g.pass = true;
  return g;
}

std::optional<PanelRequest> parsePanelRequest(std::string_view raw, size_t maxBody) {
  http::request_parser<http::string_body> p;
  p.header_limit(kMaxHeader);
  p.body_limit(maxBody);
  p.eager(true);
  beast::error_code ec;
  size_t used = p.put(asio::buffer(raw.data(), raw.size()), ec);
  if (ec == http::error::need_more && p.is_header_done() && !p.is_done()) {
    // A head without a length is complete at its end; anything else waits for bytes never sent.
    return std::nullopt;
  }
  if (ec || !p.is_done()) return std::nullopt;
  (void)used;
  PanelRequest req = headOf(p.get());
  req.body = std::move(p.get().body());
  return req;
}

void textError(PanelResponse& res, int status, std::string_view message) {
  res.status = status;
  if (!res.hasHeader("X-Content-Type-Options")) res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void addPanelRoute(PanelServer& srv, const std::string& path, RouteAccess access, RouteHandler handler,
                   size_t maxBody) {
  Route route{path, access, std::move(handler), maxBody, false, {}};
  for (auto& r : srv.routes)
    if (r.path == path) {
      r = std::move(route);
      return;
    }
  srv.routes.push_back(std::move(route));
}

std::string panelAddress(const std::string& addr) {
  std::string host, port;
  if (splitHostPort(addr, host, port) && host.empty()) return "127.0.0.1:" + port;
  return addr;
}

Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr) {
  std::string host, port;
  int64_t p = -1;
  if (!splitHostPort(addr, host, port) || !parseInt(port, p) || p < 0 || p > 65535)
    return fail("bad listen address " + addr);
  // An empty host is this PC only; the panel is never offered to the network by omission.
  if (host.empty()) host = "127.0.0.1";
  auto srv = std::make_shared<PanelServer>();
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(srv->ioc);
    auto found = resolver.resolve(host, port, ec);
    if (ec || found.empty()) return fail("listen " + addr + ": no such host");
    ip = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, uint16_t(p));
  srv->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("listen " + addr + ": " + ec.message());
  platform::setListenerExclusive(std::intptr_t(srv->acceptor.native_handle()));
  srv->acceptor.bind(ep, ec);
  if (!ec) srv->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen " + addr + ": address in use");
  srv->port = srv->acceptor.local_endpoint(ec).port();
  srv->listen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(srv->port);
  if (p != 0 && !addr.empty() && addr.front() != ':') srv->listen = addr;
  return srv;
}

int listenPort(const PanelServer& srv) { return srv.port; }

const std::string& listenAddress(const PanelServer& srv) { return srv.listen; }

void setPanelKey(PanelServer& srv, std::string key) {
  srv.key = key;
  srv.access = std::make_unique<PanelAccess>(std::move(key), srv.clock);
}

PanelAccess& panelAccess(PanelServer& srv) { return *srv.access; }

void setLoginPageDir(PanelServer& srv, std::filesystem::path dir) { srv.loginPages = std::move(dir); }

Result<PanelLogin> newPanelLogin(PanelServer& srv, std::string_view page) {
  PanelLogin out;
  out.login = srv.access->newLogin();
  if (out.login.empty()) return fail("no random numbers for a login");
  if (srv.loginPages.empty()) {
    out.fileError = errorf("no folder for the panel's login page");
    return out;
  }
  auto file = writeLoginPage(srv.loginPages, "http://" + srv.listen + "/", out.login, page, srv.clock);
  if (!file) {
    out.fileError = file.error();
    return out;
  }
  out.file = *file;
  srv.access->tiePage(out.login, out.file);
  // An unused login lapses: its page goes then, or at the next login spent.
  runAfter(srv, std::chrono::duration_cast<std::chrono::milliseconds>(kLoginLifetime) + std::chrono::seconds(1),
           [&srv] { removeLoginPages(srv.access->takeReleasedPages()); });
  return out;
}

void stopServing(PanelServer& srv) {
  asio::post(srv.ioc, [&srv] {
    boost::system::error_code ec;
    srv.acceptor.close(ec);
    for (auto& w : srv.conns)
      if (auto c = w.lock()) c->close();
    srv.ioc.stop();
  });
}

bool serving(PanelServer& srv) { return srv.running; }

void runAfter(PanelServer& srv, std::chrono::milliseconds delay, std::function<void()> job) {
  asio::post(srv.ioc, [&srv, delay, job = std::move(job)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(srv.ioc, delay);
    timer->async_wait([timer, job = std::move(job)](boost::system::error_code ec) {
      if (!ec) job();
    });
  });
}

Error serve(PanelServer& srv, const PanelDeps& d) {
  srv.table = std::make_shared<const std::vector<Route>>(servedRoutes(srv, d));
  auto page = asset("panel/index.html");
  srv.csp = panelCSP(page ? *page : std::string_view());
  srv.workers = std::make_unique<WorkerPool>(kRouteWorkers, kRouteQueue);
  srv.hubWorkers = std::make_unique<WorkerPool>(kHubRouteWorkers, kHubRouteQueue);
  accept(srv);
  asio::post(srv.ioc, [&srv] { srv.running = true; });
  for (;;) {
    try {
      srv.ioc.run();
      break;
    } catch (const std::exception& e) {
      // A fault in one connection's work ends only that connection's work; serving goes on.
      d.state.logf("control panel: {}", oneLine(e.what()));
    }
  }
  srv.running = false;
  // Routes still running finish before the connections they answer go away.
  srv.hubWorkers.reset();
  srv.workers.reset();
  srv.conns.clear();
  return {};
}

bool panelKnowsKey(const std::string& addr, const std::string& key) {
  std::string nonce = randomHex(16);
  if (nonce.empty() || key.empty()) return false;
  HttpRequest r;
  r.url = "http://" + panelAddress(addr) + "/api/hello?nonce=" + nonce;
  r.timeout = kProofTimeout;
  r.maxBody = 4096;
  r.followRedirects = false;
  auto res = httpDo(r);
  if (!res || res->status != 200) return false;
  auto j = parseJSON(res->body);
  if (!j || !j->is_object()) return false;
  return keyMatches(jstrOr(*j, "proof"), keyProof(key, nonce));
}

}  // namespace tl
