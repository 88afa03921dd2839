#include "store/appstore.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/numfmt.h"
#include "core/text.h"
#include "social/flat_fields.h"
#include "hub/identity.h"
#include "social/social.h"

namespace tl {

namespace {

constexpr std::array<std::string_view, 8> kStoreKinds = {"storeApp",      "storeLike",        "storeNotify",
                                                         "storeReport",   "storeReview",      "storeCharts",
                                                         "storeInstalls", "storeReviewDelete"};

// A chart of the charts answer: its field name and its JSON member.
struct Chart {
  std::string_view name, key;
};
constexpr std::array<Chart, 3> kCharts = {{{"top", "top"}, {"liked", "liked"}, {"inst", "installed"}}};

constexpr size_t kStateChars = 8;
constexpr size_t kAppVersionChars = 32;
constexpr size_t kAppTitleChars = 40;

const Error kErrBadApp("bad app");

// The phone's yes/no for `on`: "true" or "1".
bool onField(const Request& req) {
  const std::string on = req.get("on");
  return on == "true" || on == "1";
}

// Calls the hub and hands back its answer, which must be an object.
Result<json> storeCall(const HubDeps& deps, const Config& c, std::string_view method, const std::string& path,
                       const HubBody& body = {}) {
  json raw;
  if (auto err = deps.call(c, method, path, body, &raw)) return fail(err);
  return objectAnswer(std::move(raw));
}

// Calls the hub and appends the fields of its answer with fields.
Error fieldsAnswer(const HubDeps& deps, const Config& c, std::string_view method, const std::string& path,
                   const HubBody& body, void (*fields)(const json&, Response&), Response& res) {
  auto ans = storeCall(deps, c, method, path, body);
  if (!ans) return ans.error();
  fields(*ans, res);
  return {};
}

// The valid app ids of the comma-separated list, each trimmed, in order, at most kStoreMaxList.
std::vector<std::string> validAppList(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& piece : splitText(list, ',')) {
    if (out.size() == kStoreMaxList) break;
    std::string id = trimSpace(piece);
    if (isStoreAppID(id)) out.push_back(std::move(id));
  }
  return out;
}

Error serve(const HubDeps& deps, const Config& c, const Request& req, Response& res) {
  const std::string& k = req.kind;
  const std::string app = req.get("app");
  auto body = [](json j) { return HubBody::fromJSON(std::move(j)); };
  auto appAnswer = [&](std::string_view method, const std::string& path, const HubBody& b) {
    if (!isStoreAppID(app)) return kErrBadApp;
    return fieldsAnswer(deps, c, method, path, b, storeAppFields, res);
  };
  if (k == "storeApp") return appAnswer("GET", "/api/store/app?id=" + queryEscape(app), {});
  if (k == "storeLike")
    return appAnswer("POST", "/api/store/like", body({{"app", app}, {"on", onField(req)}}));
  if (k == "storeReview")
    return appAnswer(
        "POST", "/api/store/review",
        body({{"app", app}, {"stars", parseIntOr0(req.get("stars"))}, {"text", req.get("text")}}));
  if (k == "storeReviewDelete") return appAnswer("POST", "/api/store/review/delete", body({{"app", app}}));
  if (k == "storeReport") {
    if (!isStoreAppID(app)) return kErrBadApp;
    return deps.call(c, "POST", "/api/store/report",
                     body({{"app", app}, {"author", req.get("author")}, {"reason", req.get("reason")}}));
  }
  if (k == "storeCharts")
    return fieldsAnswer(deps, c, "GET", "/api/store/charts", {}, storeChartsFields, res);
  if (k == "storeNotify") {
    if (app.empty()) return fieldsAnswer(deps, c, "GET", "/api/store/notify", {}, storeNotifyFields, res);
    if (!isStoreAppID(app)) return kErrBadApp;
    return fieldsAnswer(
        deps, c, "POST", "/api/store/notify",
        body({{"app", app}, {"on", onField(req)}, {"title", clip(req.get("title"), kAppTitleChars)}}),
        storeNotifyFields, res);
  }
  if (k == "storeInstalls") {
    auto ans =
        storeCall(deps, c, "POST", "/api/store/installs", body({{"apps", validAppList(req.get("apps"))}}));
    if (!ans) return ans.error();
    res.add("counted", formatBool(jboolOr(*ans, "counted")));
    return {};
  }
  return {};
}

}  // namespace

bool isStoreAppID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '.' || ch == ':' || ch == '-';
  });
}

void storeAppFields(const json& a, Response& res) {
  res.add("app", jstrOr(a, "id"));
  res.add("avg", twoDecimalsField(a, "avg"));
  for (const char* k : {"count", "likes", "installs"}) res.add(k, intField(a, k));
  res.add("liked", formatBool(jboolOr(a, "liked")));
  res.add("min", intField(a, "min"));
  const json* ranks = objectMember(a, "ranks");
  res.add("rankTop", ranks ? intField(*ranks, "top") : "0");
  res.add("rankLiked", ranks ? intField(*ranks, "liked") : "0");
  res.add("rankInstalled", ranks ? intField(*ranks, "installed") : "0");
  starFields(a, res);
  if (const json* mine = objectMember(a, "mine")) {
    res.add("mineStars", intField(*mine, "stars"));
    res.add("mineText", jstrOr(*mine, "text"));
    // The later of the two times in milliseconds as the hub gives them (the rows below are in
    // seconds).
    res.add("mineTime", formatInt(std::max(jintOr(*mine, "time"), jintOr(*mine, "edited"))));
  }
  res.add("n", formatInt(int64_t(reviewFields(arrayMember(a, "reviews"), kStoreMaxRevs, res))));
}

void storeChartsFields(const json& a, Response& res) {
  res.add("min", intField(a, "min"));
  for (const Chart& chart : kCharts) {
    size_t n = 0;
    for (const json& row : arrayMember(a, chart.key)) {
      if (n == kStoreChartRows) break;
      if (!row.is_object() || !isStoreAppID(jstrOr(row, "id"))) continue;
      const std::string p = fmt::format("{}{}_", chart.name, n);
      res.add(p + "id", jstrOr(row, "id"));
      res.add(p + "avg", twoDecimalsField(row, "avg"));
      res.add(p + "count", intField(row, "count"));
      res.add(p + "likes", intField(row, "likes"));
      res.add(p + "n", intField(row, "n"));
      ++n;
    }
    res.add(fmt::format("{}_n", chart.name), formatInt(int64_t(n)));
  }
}

void storeNotifyFields(const json& a, Response& res) {
  std::vector<std::string> mine;
  for (std::string& id : jstrings(a, "mine")) {
    if (mine.size() == kStoreMaxList) break;
    if (isStoreAppID(id)) mine.push_back(std::move(id));
  }
  res.add("mine", fmt::format("{}", fmt::join(mine, ",")));
  res.add("mail", formatBool(jboolOr(a, "mail")));
  size_t n = 0;
  for (const json& row : arrayMember(a, "apps")) {
    if (n == kStoreMaxList) break;
    if (!row.is_object() || !isStoreAppID(jstrOr(row, "id"))) continue;
    const std::string p = fmt::format("a{}_", n);
    res.add(p + "id", jstrOr(row, "id"));
    res.add(p + "state", clip(jstrOr(row, "state"), kStateChars));
    res.add(p + "version", clip(jstrOr(row, "version"), kAppVersionChars));
    res.add(p + "title", clip(jstrOr(row, "title"), kAppTitleChars));
    res.add(p + "time", intField(row, "time"));
    ++n;
  }
  res.add("n", formatInt(int64_t(n)));
}

Error handleStore(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  // The identity comes first for every kind (it may register a new player); the app checks
  // follow, each before its kind's own call.
  auto c = identCfg(deps, ctx.cfg, playerKey(req), req.get("asName"), req.get("asFarm"));
  if (!c) return c.error();
  return serve(deps, *c, req, res);
}

void registerStoreRequests(RequestTable& table, const HubDeps& deps) {
  for (std::string_view kind : kStoreKinds)
    table.add(
        std::string(kind),
        [&deps](const RequestContext& ctx, const Request& req, Response& res) {
          return handleStore(deps, ctx, req, res);
        },
        NeedsHub::Yes);
}

}  // namespace tl
