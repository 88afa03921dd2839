#include "panel/server.h"

#include <sys/socket.h>

#include <httplib.h>

namespace tl {

class PanelServer {
 public:
  httplib::Server http;
};

namespace {

bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return port >= 0 && port <= 65535;
}

}  // namespace

Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) return fail("bad listen address " + addr);
  auto srv = std::make_shared<PanelServer>();
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance bind the same port.
  srv->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });
  srv->http.set_tcp_nodelay(true);
  if (!srv->http.bind_to_port(host, port)) return fail("listen " + addr + ": address in use");
  return srv;
}

Error serve(PanelServer& srv) {
  if (!srv.http.listen_after_bind()) return Error("the control panel stopped serving");
  return {};
}

}  // namespace tl
