// The control panel's HTTP server on the loopback listen address: the route table, the guards
// that keep it to its owner (host, fetch site, origin, the credential of panel/access.h) and the
// limits it keeps on every connection (header deadline, body caps, a bounded number of
// connections).
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "panel/access.h"
#include "panel/api.h"
#include "panel/guard.h"

namespace tl {

class PanelServer;

// One request as a route sees it (the body read whole, never beyond the route's cap).
struct PanelRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name in any case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string param(std::string_view name) const;
};

struct PanelResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  void setHeader(std::string_view name, std::string value);
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
  void setContent(std::string content, std::string type);
};

// Opens the listener on "host:port"; fails when the port is taken (another instance runs). An
// empty host means the loopback address, never every interface. Port 0 picks a free port.
Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr);
// The listen address as the panel's own address: an empty host is the loopback address.
std::string panelAddress(const std::string& addr);
// The port the listener is bound to.
int listenPort(const PanelServer& srv);
// The listen address with the bound port.
const std::string& listenAddress(const PanelServer& srv);
// The panel key that opens the panel (see panel/access.h); set before serve(). Without it only
// sessions open the panel, and no login can be made for one.
void setPanelKey(PanelServer& srv, std::string key);
// Who may use the panel: the key and the sessions of browsers it let in; one-time logins are
// made here for the browser the program opens.
PanelAccess& panelAccess(PanelServer& srv);
// The folder where the forwarding pages of one-time logins are written for the browser
// (platform::browserPageDir); set before serve().
void setLoginPageDir(PanelServer& srv, std::filesystem::path dir);
// A fresh one-time login, with its forwarding page (panel/opener.h) for the panel's page `page`
// ("" or "call") written into the login page folder. The page is removed as soon as the login
// is spent, and at the latest when it lapses. When no page can be written, file is "" and
// fileError says why; the login still opens the panel typed into its page.
struct PanelLogin {
  std::string login;
  std::filesystem::path file;
  Error fileError;
};
Result<PanelLogin> newPanelLogin(PanelServer& srv, std::string_view page);
// Serves the panel on the listener with the API of d (which must outlive serving) and the
// routes added before; returns only when serving ends. Runs the connections on the calling
// thread and the routes on a few workers of its own.
Error serve(PanelServer& srv, const PanelDeps& d);
// Whether serve() is answering on the listener.
bool serving(PanelServer& srv);
// Ends serve() (for tests and orderly shutdowns).
void stopServing(PanelServer& srv);
// Runs job on the server's own thread after the delay (once serve() runs; dropped when serving
// ends first). Safe from any thread.
void runAfter(PanelServer& srv, std::chrono::milliseconds delay, std::function<void()> job);

// Asks whatever listens on the panel address whether it knows the key (a running instance of
// this program, started by the same user). False for any other program, or no answer.
bool panelKnowsKey(const std::string& addr, const std::string& key);

// Which requests a route takes.
enum class RouteAccess {
  Any,                // any method, no origin check
  AnySameOrigin,      // any method, origin rule
  PostSameOrigin,     // POST from the panel's origin (or none); else 403 "no"
  GetPostSameOrigin,
};
using RouteHandler = std::function<void(const PanelRequest&, PanelResponse&)>;
// Adds a route to the server's table (exact path). Every route except "/", "/logo.png", the key
// proof and the login needs the key or a session. Routes added after serve() starts are not seen.
void addPanelRoute(PanelServer& srv, const std::string& path, RouteAccess access, RouteHandler handler,
                   size_t maxBody = 65536);

// What the route table says of a request's path.
struct RouteRule {
  bool found = false;
  RouteAccess access = RouteAccess::Any;
  bool open = false;  // served without a credential
};
// The guards' decision on a request's head, before its route runs: the host rule (421), the
// fetch-site and origin rules and methods (403 "no"; the page itself, which holds no secret, is
// also served to a navigation from elsewhere, such as the program's forwarding page), unknown
// paths (404), and the credential in the Authorization header (401 without one that access
// allows). Nothing is ever handed out in a cookie.
struct GuardDecision {
  bool pass = false;     // the route serves the request
  bool guarded = false;  // the answer carries the security headers
  PanelResponse answer;  // when not passing: the refusal
};
GuardDecision guardRequest(const PanelRequest& head, const RouteRule& rule, std::string_view listen,
                           PanelAccess& access);
// One whole request read from raw bytes with the server's limits (head size, body cap, chunked
// or not); nullopt for what the server refuses or never finishes reading.
std::optional<PanelRequest> parsePanelRequest(std::string_view raw, size_t maxBody);

// The plain-text refusal: message + line break, text/plain, nosniff.
void textError(PanelResponse& res, int status, std::string_view message);

}  // namespace tl
