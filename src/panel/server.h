// The control panel's HTTP server on the loopback listen address: the route table, the host
// guard and the origin rule that keep it private to this PC.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "panel/api.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tl {

class PanelServer;

// Opens the listener on "host:port"; fails when the port is taken (another instance runs).
// Port 0 picks a free port (see listenPort).
Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr);
// The port the listener is bound to.
int listenPort(const PanelServer& srv);
// The listen address with the bound port.
const std::string& listenAddress(const PanelServer& srv);
// Serves the panel on the listener with the API of d (which must outlive serving) and the
// routes added before; returns only when serving ends.
Error serve(PanelServer& srv, const PanelDeps& d);
// Whether serve() is answering on the listener.
bool serving(PanelServer& srv);
// Ends serve() (for tests and orderly shutdowns).
void stopServing(PanelServer& srv);

// A Host header naming this PC's loopback with the listen port ("127.0.0.1", "localhost" or
// "[::1]", any case, with exactly the listen address's port text).
bool localHostOK(std::string_view hostPort, std::string_view listen);
// The Origin rule of state-changing requests: none, the panel's own, or another loopback name
// with the listen port.
bool sameOrigin(std::string_view origin, std::string_view listen);

// Which requests a route takes.
enum class RouteAccess {
  Any,            // any method, no origin check
  PostSameOrigin, // POST from the panel's origin (or none); else 403 "no"
  GetPostSameOrigin,
};
using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Adds a route to the server's table (exact path). Routes added after serve() starts are not
// seen.
void addPanelRoute(PanelServer& srv, const std::string& path, RouteAccess access, RouteHandler handler);

// The plain-text refusal: message + line break, text/plain, nosniff.
void textError(httplib::Response& res, int status, std::string_view message);

}  // namespace tl
