#include "panel/server.h"

#include <time.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/assets.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "panel/api.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/timeconv.h"

namespace tl {

struct Route {
  std::string path;
  RouteAccess access;
  RouteHandler handler;
};

class PanelServer {
 public:
  httplib::Server http;
  int port = 0;
  std::string listen;  // "host:port" with the bound port
  std::vector<Route> routes;
};

namespace {

constexpr int kTaskThreads = 64;
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// Bodies are read into memory before a route sees them; nothing the panel takes comes close.
constexpr size_t kMaxBody = 1 << 20;
constexpr uint64_t kMaxRadarFile = 32ull << 20;


const Route* findRoute(const std::vector<Route>& routes, const std::string& path) {
  for (const auto& r : routes)
    if (r.path == path) return &r;
  return nullptr;
}

// Go-style host:port split: "[::1]:80" gives "::1"; a host with colons must be bracketed.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // too many colons
    port = std::string(hp.substr(colon + 1));
  }
  return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  auto len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

void setNoStore(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

std::string httpDate(std::chrono::system_clock::time_point t) {
  struct tm tmv = platform::utcTime(std::chrono::system_clock::to_time_t(t)).value_or(std::tm{});
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  return buf;
}

bool parseHTTPDate(const std::string& s, time_t& out) {
  auto t = platform::parseHTTPDate(s);
  if (!t) return false;
  out = *t;
  return true;
}

std::string typeByExtension(const std::filesystem::path& p) {
  std::string ext = asciiLower(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// Serves one file as a static resource: type from the extension, Last-Modified with
// If-Modified-Since, byte ranges (applied by the server), 404 when it is missing.
void serveFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file) {
  auto mtime = platform::modifiedTime(file);
  if (!mtime || !isFile(file)) return textError(res, 404, "404 page not found");
  auto modified = std::chrono::time_point_cast<std::chrono::seconds>(*mtime);
  if (req.method == "GET" || req.method == "HEAD") {
    time_t since = 0;
    if (parseHTTPDate(req.get_header_value("If-Modified-Since"), since) &&
        std::chrono::system_clock::to_time_t(modified) <= since) {
      res.status = 304;
      res.set_header("Last-Modified", httpDate(modified));
      return;
    }
  }
  auto data = readFile(file, kMaxRadarFile);
  if (!data) return textError(res, 404, "404 page not found");
  res.set_header("Last-Modified", httpDate(modified));
  res.set_header("Accept-Ranges", "bytes");
  res.set_content(*data, typeByExtension(file).c_str());
}

void sendAsset(httplib::Response& res, const char* name, const char* type) {
  auto data = asset(name);
  if (!data) return textError(res, 404, "404 page not found");
  res.set_content(data->data(), data->size(), type);
}

void sendJSON(httplib::Response& res, const json& j) { res.set_content(dumpJSON(j), "application/json"); }

void noContent(httplib::Response& res) { res.status = 204; }

void addBuiltinRoutes(std::vector<Route>& routes, const PanelDeps& d) {
  auto add = [&](std::string path, RouteAccess access, RouteHandler h) {
    if (!findRoute(routes, path)) routes.push_back({std::move(path), access, std::move(h)});
  };
  add("/", RouteAccess::Any, [](const httplib::Request&, httplib::Response& res) {
    sendAsset(res, "panel/index.html", "text/html; charset=utf-8");
  });
  add("/logo.png", RouteAccess::Any,
      [](const httplib::Request&, httplib::Response& res) { sendAsset(res, "panel/logo.png", "image/png"); });
  add("/api/status", RouteAccess::Any,
      [&d](const httplib::Request&, httplib::Response& res) { sendJSON(res, statusSnapshot(d)); });
  add("/api/config", RouteAccess::PostSameOrigin, [&d](const httplib::Request& req, httplib::Response& res) {
    auto a = saveSettings(d, req.body);
    if (a.status == 204) return noContent(res);
    textError(res, a.status, a.text);
  });
  add("/api/hub/namecheck", RouteAccess::Any, [&d](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.has_param("name") ? req.get_param_value("name") : std::string();
    sendJSON(res, nameCheck(d, name));
  });
  add("/api/hub/leave", RouteAccess::PostSameOrigin, [&d](const httplib::Request&, httplib::Response& res) {
    signOutHub(d);
    noContent(res);
  });
  add("/api/refresh", RouteAccess::PostSameOrigin, [&d](const httplib::Request&, httplib::Response& res) {
    refreshNow(d);
    noContent(res);
  });
  add("/api/stop", RouteAccess::PostSameOrigin, [&d](const httplib::Request&, httplib::Response& res) {
    stopSoon(d);
    noContent(res);
  });
  add("/radar.png", RouteAccess::Any, [&d](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> f;
    if (req.has_param("f")) f = req.get_param_value("f");
    auto file = radarFile(d, f);
    if (!file) return textError(res, 404, "404 page not found");
    setNoStore(res);
    serveFile(req, res, *file);
  });
}

std::string escapeRegex(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

bool localHostOK(std::string_view hostPort, std::string_view listen) {
  std::string host, port, lhost, lport;
  if (!splitHostPort(hostPort, host, port)) return false;
  if (!splitHostPort(listen, lhost, lport) || port != lport) return false;
  host = asciiLower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool sameOrigin(std::string_view origin, std::string_view listen) {
  if (origin.empty()) return true;
  if (origin == "http://" + std::string(listen)) return true;
  return startsWith(origin, "http://") && localHostOK(origin.substr(7), listen);
}

void textError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void addPanelRoute(PanelServer& srv, const std::string& path, RouteAccess access, RouteHandler handler) {
  for (auto& r : srv.routes)
    if (r.path == path) {
      r = {path, access, std::move(handler)};
      return;
    }
  srv.routes.push_back({path, access, std::move(handler)});
}

Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr) {
  std::string host, port;
  int64_t p = -1;
  if (!splitHostPort(addr, host, port) || !parseInt(port, p) || p < 0 || p > 65535)
    return fail("bad listen address " + addr);
  if (host.empty()) host = "0.0.0.0";
  auto srv = std::make_shared<PanelServer>();
  srv->http.set_socket_options([](socket_t sock) { platform::setListenerExclusive(std::intptr_t(sock)); });
  srv->http.set_tcp_nodelay(true);
  if (p == 0) {
    int got = srv->http.bind_to_any_port(host);
    if (got <= 0) return fail("listen " + addr + ": address in use");
    srv->port = got;
    srv->listen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(got);
  } else {
    if (!srv->http.bind_to_port(host, int(p))) return fail("listen " + addr + ": address in use");
    srv->port = int(p);
    srv->listen = addr;
  }
  return srv;
}

int listenPort(const PanelServer& srv) { return srv.port; }

const std::string& listenAddress(const PanelServer& srv) { return srv.listen; }

void stopServing(PanelServer& srv) { srv.http.stop(); }

bool serving(PanelServer& srv) { return srv.http.is_running(); }

Error serve(PanelServer& srv, const PanelDeps& d) {
  std::vector<Route> routes = srv.routes;
  addBuiltinRoutes(routes, d);
  const std::string listen = srv.listen;
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));

  auto& http = srv.http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kTaskThreads); };
  http.set_read_timeout(kHeaderTimeout);
  http.set_payload_max_length(kMaxBody);
  http.set_keep_alive_max_count(1000);

  // Every request passes the host guard first; the routes are exact paths.
  http.set_pre_routing_handler([table, listen](const httplib::Request& req, httplib::Response& res) {
    // A body the server will not read must not be taken for the next request.
    auto finish = [&] {
      if (hasBody(req)) res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!localHostOK(req.get_header_value("Host"), listen)) {
      textError(res, 421, "Tillvale Link only answers on this PC (http://" + listen + ")");
      return finish();
    }
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    const Route* r = findRoute(*table, req.path);
    if (r == nullptr) {
      textError(res, 404, "404 page not found");
      return finish();
    }
    if (r->access != RouteAccess::Any) {
      bool methodOK = req.method == "POST" || (r->access == RouteAccess::GetPostSameOrigin && req.method == "GET");
      if (!methodOK || !sameOrigin(req.get_header_value("Origin"), listen)) {
        textError(res, 403, "no");
        return finish();
      }
    }
    // POST bodies are read by the server and handed to the route's POST handler below.
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    r->handler(req, res);
    return finish();
  });
  for (const auto& r : *table) {
    RouteHandler h = r.handler;
    http.Post(escapeRegex(r.path), [h](const httplib::Request& req, httplib::Response& res) { h(req, res); });
  }
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // A settings body past the server's limit is refused as the settings reader refuses any body
        // it cannot read whole (400), not as an upload the server turned away.
        if (res.status == 413 && req.path == "/api/config") {
          textError(res, 400, fmt::format("the settings are longer than {} bytes", kMaxSettingsBody));
          return httplib::Server::HandlerResponse::Handled;
        }
        textError(res, res.status, res.status == 413 ? "request body too large" : "bad request");
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (!http.listen_after_bind()) return Error("the control panel stopped serving");
  return {};
}

}  // namespace tl
