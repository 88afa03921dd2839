/*
 * Serves the social app's page, group, poke, about and feed kinds. handleSocial4 branches on the
 * kind: the writing kinds post a JSON body or a picture form to the hub, while the showing kinds
 * fetch an object, let a Picker supply the picture files and write the result as an XML document.
 * Ids and actions that go into a path pass through segment first. feedRefresh is the exception: it
 * makes no hub call and changes the seed in the asking player's run record under that record's
 * lock.
 */
#include "apps/pages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/xml.h"
#include "hub/profiles.h"
#include "hub/record_form.h"
#include "social/social.h"
#include "hub/sync.h"
#include "hub/uploads.h"

namespace tl {

namespace {

// The list decides what the link claims, and handleSocial4 needs a branch for each entry. A size
// larger than the list would leave empty names at the end, and pagesKind would then accept an
// empty kind.
constexpr std::array<std::string_view, 14> kKinds = {
    "poke",     "pageGet",   "pageAct",     "pageList",   "pageCreate", "pageCover",  "pageAvatar",
    "groupGet", "groupAct",  "groupList",   "groupCreate", "groupCover", "aboutSet", "feedRefresh"};

// The largest age sent; more digits stop growing it.
constexpr int64_t kMaxAge = std::numeric_limits<int32_t>::max();

// A request field that becomes one path segment. Empty, "." and ".." would name another route
// once the address is normalised, so they are refused before any call.
Result<std::string> segment(const Request& req, std::string_view field) {
  std::string v = req.get(field);
  if (v.empty() || v == "." || v == "..") return fail(fmt::format("bad {} {}", field, quoteGo(v)));
  return pathEscape(v);
}

// A fetched answer that must be an object.
Result<json> getObject(const HubDeps& deps, const Config& c, const std::string& path) {
  json raw;
  if (auto err = deps.call(c, "GET", path, {}, &raw)) return fail(err);
  return objectAnswer(std::move(raw));
}

// The object member `key` of an answer; null when absent, a bad answer when of another type.
Result<json> memberObject(const json& ans, std::string_view key) {
  // Callers must be ready for the null: create turns it into a bad answer, while pageGet and
  // groupGet hand it on to fromJSON.
  const json* v = jfind(ans, key);
  if (!v || v->is_null()) return json(nullptr);
  if (!v->is_object()) return fail(kErrBadAnswer);
  return *v;
}

XmlElement infoOf(const auto& record) {
  XmlElement info("info");
  record.writeAttrs(info);
  return info;
}

std::vector<xPost> postsOf(const Picker& pk, const json& ans) {
  // The loop takes the posts by reference, so what the picker sets is in the records before they
  // become XML.
  auto posts = recordsFromJSON<xPost>(ans, "posts");
  for (xPost& p : posts) pk.post(p);
  return posts;
}

Error pageGet(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  auto id = segment(req, "id");
  if (!id) return id.error();
  auto ans = getObject(deps, ctx.cfg, "/api/pages/" + *id);
  if (!ans) return ans.error();
  auto obj = memberObject(*ans, "page");
  if (!obj) return obj.error();
  Picker pk = pickerFor(deps, ctx, req);
  xPage page = xPage::fromJSON(*obj);
  // The files must be set before infoOf below, which writes the attributes from the record as it
  // stands then.
  page.avFile = pk.get("avatars", page.avatar);
  page.coverFile = pk.get("covers", page.cover);
  XmlElement doc("page");
  doc.add(infoOf(page));
  doc.add(recordsToXML("posts", postsOf(pk, *ans)));
  return writeDocument(pk, "page.xml", doc, res);
}

Error groupGet(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  auto id = segment(req, "id");
  if (!id) return id.error();
  auto ans = getObject(deps, ctx.cfg, "/api/groups/" + *id);
  if (!ans) return ans.error();
  auto obj = memberObject(*ans, "group");
  if (!obj) return obj.error();
  Picker pk = pickerFor(deps, ctx, req);
  xGroup group = xGroup::fromJSON(*obj);
  group.coverFile = pk.get("covers", group.cover);

  std::set<std::string, std::less<>> admins;
  if (const json* a = jfind(*ans, "admins"); a && a->is_array())
    for (const json& e : *a)
      if (e.is_string()) admins.insert(e.get<std::string>());
  std::vector<xMember> members;
  for (xPlayer& p : recordsFromJSON<xPlayer>(*ans, "members")) {
    // members.size() is the number already added, so the first 60 members get avatars and the
    // 61st, met with 60 in the list, does not.
    if (members.size() < kGroupAvatars) p.avFile = pk.get("avatars", p.avatar);
    // Looked up before the move in the next line, which may leave p.id empty.
    bool admin = admins.contains(p.id);
    members.push_back({std::move(p), admin});
  }
  auto requests = recordsFromJSON<xPlayer>(*ans, "requests");
  for (xPlayer& p : requests) p.avFile = pk.get("avatars", p.avatar);

  XmlElement doc("group");
  doc.add(infoOf(group));
  doc.add(recordsToXML("posts", postsOf(pk, *ans)));
  doc.add(recordsToXML("members", members));
  doc.add(recordsToXML("requests", requests));
  return writeDocument(pk, "group.xml", doc, res);
}

// pageList and groupList: the list of the request's scope.
template <class T>
Error list(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res, std::string_view what) {
  // `what` is at once the API path, the answer's member, the root element and the file name:
  // "groups" reads /api/groups and writes groups.xml.
  const bool pages = what == "pages";
  const std::string scope = req.get("scope");
  auto ans = getObject(deps, ctx.cfg, fmt::format("/api/{}?scope={}", what, queryEscape(scope)));
  if (!ans) return ans.error();
  Picker pk = pickerFor(deps, ctx, req);
  // The braces are needed: with parentheses, C++ would read this line as the declaration of a
  // function named doc.
  XmlElement doc{std::string(what)};
  doc.attr("scope", scope);
  for (T& r : recordsFromJSON<T>(*ans, what)) {
    // The branch not taken is discarded at compile time, so T needs the picture members of its own
    // branch and not those of the other.
    if constexpr (std::is_same_v<T, xPage>)
      r.avFile = pk.get("avatars", r.avatar);
    else
      r.coverFile = pk.get("covers", r.cover);
    doc.add(r.toXML(pages ? "page" : "group"));
  }
  return writeDocument(pk, std::string(what) + ".xml", doc, res);
}

// pageCreate and groupCreate: the new record's id.
Error create(const HubDeps& deps, const RequestContext& ctx, const std::string& path, json body, std::string_view key,
             Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "POST", path, HubBody::fromJSON(std::move(body)), &raw)) return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  auto obj = memberObject(*ans, key);
  if (!obj) return obj.error();
  // A missing object, a missing id and an empty id all end as a bad answer, so res never gets an
  // empty id.
  auto id = obj->is_object() ? jstr(*obj, "id") : std::nullopt;
  if (!id || id->empty()) return Error(kErrBadAnswer);
  res.add("id", *id);
  return {};
}

// pageCover, pageAvatar and groupCover: the picture the request names, as the part `image`.
Error sendPicture(const HubDeps& deps, const RequestContext& ctx, const Request& req, std::string_view folder,
                  std::string_view what) {
  // The id is checked before the picture is taken, so a bad id costs no picture work.
  auto id = segment(req, "id");
  if (!id) return id.error();
  auto pic = pictureTaker(req, ctx.game)("file");
  if (!pic) return pic.error();
  auto form = uploadForm({}, {{"image", {std::move(*pic)}}});
  if (!form) return form.error();
  return deps.call(ctx.cfg, "POST", fmt::format("/api/{}/{}/{}", folder, *id, what),
                   HubBody::multipart(std::move(form->contentType), std::move(form->data)));
}

// pageAct and groupAct.
Error act(const HubDeps& deps, const RequestContext& ctx, const Request& req, std::string_view folder, json body) {
  auto id = segment(req, "id");
  if (!id) return id.error();
  auto action = segment(req, "action");
  if (!action) return action.error();
  return deps.call(ctx.cfg, "POST", fmt::format("/api/{}/{}/{}", folder, *id, *action),
                   HubBody::fromJSON(std::move(body)));
}

// The age of the about section: the field's decimal digits in order, everything else skipped.
int64_t ageOf(std::string_view s) {
  int64_t n = 0;
  // The cap is applied at each digit, so n * 10 stays far inside 64 bits: "99999999999" ends at
  // 2147483647. "1a7" gives 17, "-5" gives 5, and a text without digits gives 0.
  for (char ch : s)
    if (ch >= '0' && ch <= '9') n = std::min(kMaxAge, n * 10 + (ch - '0'));
  return n;
}

json aboutBody(const Request& req) {
  // Fields the request lacks stay out of the body, so a field sent empty can be told from one not
  // sent.
  json body = json::object();
  for (const char* f : {"rel", "relWith", "location", "hometown", "work", "song"})
    if (req.has(f)) body[f] = req.get(f);
  if (req.has("age")) body["age"] = ageOf(req.get("age"));
  if (req.has("traits")) {
    // Blank parts are dropped: "kind, ,shy" gives two traits, and a blank field gives an empty
    // array.
    json traits = json::array();
    for (const std::string& part : splitText(req.get("traits"), ','))
      if (std::string t = trimSpace(part); !t.empty()) traits.push_back(std::move(t));
    body["traits"] = std::move(traits);
  }
  return body;
}

// A new feed shuffle for the asking identity: never 0, which means "none".
void feedRefresh(const HubDeps& deps, const Request& req) {
  auto run = deps.runs.runFor(playerKey(req));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deps.clock.wallNow().time_since_epoch()).count();
  // In C++ the result of % keeps the sign of the dividend, so adding the modulus and reducing
  // again brings a time before the epoch into range too: ns = -5 gives 1000000002, then the seed
  // 1000000003. The final + 1 makes the range 1 to 1000000007.
  int64_t seed = int64_t(((ns % 1000000007) + 1000000007) % 1000000007) + 1;
  Lock l(run->mu);
  run->seed = seed;
}

}  // namespace

bool pagesKind(std::string_view kind) {
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

Error handleSocial4(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  const std::string& k = req.kind;
  auto text = [&req](const char* f) { return req.get(f); };
  if (k == "poke") {
    json ans;
    if (auto err = deps.call(ctx.cfg, "POST", "/api/poke", HubBody::fromJSON({{"id", text("id")}}), &ans)) return err;
    return addAnswerTexts(ans, res, {"name"});
  }
  if (k == "pageGet") return pageGet(deps, ctx, req, res);
  // The page's own id goes into the path inside act; the id in the body is the request's `who`.
  if (k == "pageAct")
    return act(deps, ctx, req, "pages",
               {{"id", text("who")}, {"name", text("name")}, {"category", text("category")}, {"about", text("about")}});
  if (k == "pageList") return list<xPage>(deps, ctx, req, res, "pages");
  if (k == "pageCreate")
    return create(deps, ctx, "/api/pages",
                  {{"name", text("name")}, {"category", text("category")}, {"about", text("about")}}, "page", res);
  if (k == "pageCover") return sendPicture(deps, ctx, req, "pages", "cover");
  if (k == "pageAvatar") return sendPicture(deps, ctx, req, "pages", "avatar");
  if (k == "groupGet") return groupGet(deps, ctx, req, res);
  if (k == "groupAct") {
    json body{{"id", text("who")}, {"name", text("name")}, {"about", text("about")}};
    // Without the field, groupAct sends no private member rather than false, while groupCreate
    // below always sends one. A text other than "true" counts as false.
    if (req.has("private")) body["private"] = text("private") == "true";
    return act(deps, ctx, req, "groups", std::move(body));
  }
  if (k == "groupList") return list<xGroup>(deps, ctx, req, res, "groups");
  if (k == "groupCreate")
    return create(deps, ctx, "/api/groups",
                  {{"name", text("name")}, {"about", text("about")}, {"private", text("private") == "true"}}, "group",
                  res);
  if (k == "groupCover") return sendPicture(deps, ctx, req, "groups", "cover");
  if (k == "aboutSet") return deps.call(ctx.cfg, "POST", "/api/me/about", HubBody::fromJSON(aboutBody(req)));
  if (k == "feedRefresh") {
    feedRefresh(deps, req);
    return {};
  }
  return errUnknown(k);
}

void registerPagesRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink({pagesKind, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      return handleSocial4(deps, ctx, req, res);
                    }});
}

}  // namespace tl
