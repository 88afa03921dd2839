#include "hub/client.h"

#include "core/http.h"
#include "core/json_budget.h"
#include "core/text.h"

namespace tl {

namespace {

// Answers that carry lists (sync, feeds, catalogues) are read up to kHubMaxAnswer; these routes
// answer a few records and are read up to kHubSmallAnswer.
constexpr int64_t kHubSmallAnswer = 1ll << 20;
constexpr std::string_view kHubSmallRoutes[] = {"/api/poll",    "/api/calls/",  "/api/info",     "/api/register",
                                                "/api/login",   "/api/link/",   "/api/discord/", "/api/webcode",
                                                "/api/tv/channel"};

// An error answer is read as {"error": text} within this item budget: enough for the text beside
// a few other members, not for a flood of them.
constexpr JSONLimits kHubErrorLimits{.listItems = 64, .totalItems = 4096};

int64_t hubAnswerCap(std::string_view path) {
  for (std::string_view route : kHubSmallRoutes)
    if (path.starts_with(route)) return kHubSmallAnswer;
  return kHubMaxAnswer;
}

std::string trimHub(std::string_view u) {
  std::string s = trimSpace(u);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


}  // namespace

Error hubAnswerError(int status, std::string_view body) {
  std::string text;
  if (auto j = parseJSON(body, kHubErrorLimits); j && j->is_object()) text = jstrOr(*j, "error");
  if (text.empty()) return Error("server said " + std::to_string(status), statusKind(status));
  // The hub names these account states only in its error text; this is the one place that reads it.
  ErrKind kind = statusKind(status);
  std::string lower = asciiLower(text);
  if (containsText(text, "unknown player"))
    kind = ErrKind::UnknownPlayer;
  else if (containsText(lower, "banned"))
    kind = ErrKind::Banned;
  else if (containsText(lower, "suspended"))
    kind = ErrKind::Suspended;
  return Error(outsideText(text), kind);
}

bool isDefaultHub(std::string_view u, std::string_view defaultHub) { return normHub(u) == normHub(defaultHub); }


std::string normHub(std::string_view u) {
  std::string s = trimHub(u);
  auto sep = s.find("://");
  if (sep == std::string::npos) return s;
  auto hostEnd = s.find('/', sep + 3);
  if (hostEnd == std::string::npos) hostEnd = s.size();
  return asciiLower(s.substr(0, hostEnd)) + s.substr(hostEnd);
}

std::string hubToken(const Config& c) {
  std::string base = hubURL(c);
  if (c.hubToken.empty() || c.hubFor.empty() || base.empty()) return {};
  if (normHub(c.hubFor) != normHub(base)) return {};
  return c.hubToken;
}

Error hubDo(const std::string& caFile, const Config& c, std::string_view method, std::string_view path, const HubBody& body, json* out,
            std::chrono::seconds timeout) {
  std::string base = hubURL(c);
  if (base.empty()) return Error("no server set");

  HttpRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.timeout = timeout;
  req.maxBody = hubAnswerCap(path);
  req.caFile = caFile;
  req.headers.emplace_back("User-Agent", kUserAgent);
  switch (body.kind) {
    case HubBody::Kind::None:
      break;
    case HubBody::Kind::Multipart:
      req.headers.emplace_back("Content-Type", body.contentType);
      req.body = body.data;
      break;
    case HubBody::Kind::Raw:
      req.body = body.data;
      break;
    case HubBody::Kind::Json:
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dumpJSON(body.value);
      break;
  }
  if (auto tok = hubToken(c); !tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + tok);

  auto res = httpDo(req);
  if (!res) return res.error();
  if (res->status >= 300) return hubAnswerError(res->status, res->body);
  if (out && !res->body.empty()) {
    auto j = parseJSON(res->body);
    if (!j) return wrap(j.error(), kErrBadAnswer);
    *out = std::move(*j);
  }
  return {};
}

std::string hubAppURL(const Config& c) { return hubURL(c) + "/app"; }

}  // namespace tl
