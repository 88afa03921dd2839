// Feeds arbitrary bytes to the control panel's request reader and guards, as any program on the
// PC may send them: reading never crashes, a body never passes its cap, and a request only passes
// the guards with a loopback Host of the listen port, an allowed fetch site (the page itself aside)
// and (for a private route) the panel key in the Authorization header; no answer sets a cookie.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "panel/access.h"
#include "panel/guard.h"
#include "panel/server.h"
#include "platform/clock.h"

namespace {

constexpr std::string_view kListen = "127.0.0.1:47321";
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr size_t kCap = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The pieces on their own: every text is a possible header value or query.
  (void)tl::parseQuery(bytes);
  (void)tl::bearerOf(bytes);
  (void)tl::sameOrigin(bytes, kListen);
  std::string host, port;
  (void)tl::splitHostPort(bytes, host, port);

  auto req = tl::parsePanelRequest(bytes, kCap);
  if (!req) return 0;
  if (req->body.size() > kCap) __builtin_trap();
  const tl::RouteRule rules[] = {
      {false, tl::RouteAccess::Any, false},
      {true, tl::RouteAccess::Any, true},
      {true, tl::RouteAccess::Any, false},
      {true, tl::RouteAccess::AnySameOrigin, false},
      {true, tl::RouteAccess::PostSameOrigin, false},
      {true, tl::RouteAccess::GetPostSameOrigin, false},
  };
  static const tl::SystemTime clock;
  static tl::PanelAccess access{std::string(kKey), clock};
  const bool keyOK = tl::keyMatches(tl::bearerOf(req->header("Authorization")), kKey);
  for (const auto& rule : rules) {
    auto g = tl::guardRequest(*req, rule, kListen, access);
    if (g.answer.hasHeader("Set-Cookie")) __builtin_trap();
    if (g.pass) {
      if (!rule.found || !tl::localHostOK(req->header("Host"), kListen)) __builtin_trap();
      if (req->path != "/" && !tl::fetchSiteOK(req->header("Sec-Fetch-Site"))) __builtin_trap();
      if (!rule.open && !keyOK) __builtin_trap();
      if (rule.access == tl::RouteAccess::PostSameOrigin && req->method != "POST") __builtin_trap();
      if (rule.access != tl::RouteAccess::Any && !tl::sameOrigin(req->header("Origin"), kListen)) __builtin_trap();
    } else {
      int s = g.answer.status;
      if (s != 401 && s != 403 && s != 404 && s != 421) __builtin_trap();
      if (g.guarded == (s == 421)) __builtin_trap();
    }
  }
  return 0;
}
