#include "social/social.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/xml.h"
#include "hub/identity.h"
#include "hub/records.h"
#include "hub/sync.h"

namespace tl {

namespace {

// How a request field becomes a member of a JSON body.
enum class As {
  Text,      // the field as it is
  Yes,       // true only for exactly "true"
  Int,       // a 64-bit integer; 0 when unreadable
  Float,     // a 64-bit float; 0 when unreadable
  FloatCut,  // read as a float, the fraction cut off
};

struct Member {
  std::string_view name;
  As as = As::Text;
  std::string_view from = {};  // the request field when it is not `name`
};

// What a kind adds to the answer from the hub's reply.
enum class Reply { None, ID, Friend, Webcode };

// Whether a multipart kind sends the picture named by the request field `file`.
enum class Picture { None, Required, WhenNamed };

struct Kind {
  std::string_view kind;
  std::string_view method;
  std::string_view path;  // for a shared route: the route's folder, the action follows
  std::string_view cut;   // the prefix cut from the kind to make the action ("" for none)
  bool json = true;       // a JSON body; false: multipart (text fields, then `image`)
  bool noBody = false;
  std::vector<Member> members;
  Picture picture = Picture::None;
  Reply reply = Reply::None;
  std::vector<std::pair<std::string_view, std::string_view>> fixed = {};  // constant form fields
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"search", "GET", "/api/search?q=", "", true, true},
      {"profile", "GET", "/api/profile?id=", "", true, true},
      {"nameSet", "POST", "/api/me", "", true, false, {{"name"}}},
      {"bioSet", "POST", "/api/me", "", true, false, {{"bio"}}},
      {"avatarSet", "POST", "/api/me/", "", false, false, {}, Picture::Required},
      {"coverSet", "POST", "/api/me/", "", false, false, {}, Picture::Required},
      {"avatarRemove", "POST", "/api/me/avatar?remove=1", "", true, true},
      {"follow", "POST", "/api/follow", "", true, false, {{"id"}, {"on", As::Yes}}},
      {"friendAdd",
       "POST",
       "/api/friends/add",
       "",
       true,
       false,
       {{"code"}, {"id"}},
       Picture::None,
       Reply::Friend},
      {"friendAccept", "POST", "/api/friends/", "friend", true, false, {{"id"}}},
      {"friendDecline", "POST", "/api/friends/", "friend", true, false, {{"id"}}},
      {"friendRemove", "POST", "/api/friends/", "friend", true, false, {{"id"}}},
      {"friendBlock", "POST", "/api/friends/", "friend", true, false, {{"id"}}},
      {"gramPost",
       "POST",
       "/api/posts",
       "",
       false,
       false,
       {{"caption"}, {"place"}, {"tags"}},
       Picture::Required,
       Reply::ID},
      {"bookPost",
       "POST",
       "/api/posts",
       "",
       false,
       false,
       {{"caption", As::Text, "text"}, {"audience"}, {"group"}, {"page"}, {"feeling"}, {"place"}, {"tags"}},
       Picture::WhenNamed,
       Reply::ID,
       {{"kind", "book"}}},
      {"gramLike", "POST", "/api/posts/like", "", true, false, {{"id"}, {"on", As::Yes}}},
      {"react", "POST", "/api/posts/react", "", true, false, {{"id"}, {"text", As::Text, "react"}}},
      {"gramComment", "POST", "/api/posts/comment", "", true, false, {{"id"}, {"text"}}},
      {"share", "POST", "/api/posts/share", "", true, false, {{"id"}, {"text"}}},
      {"gramDelete", "POST", "/api/posts/delete", "", true, false, {{"id"}}},
      {"storyPost",
       "POST",
       "/api/stories",
       "",
       false,
       false,
       {{"text"}, {"song"}, {"studio"}},
       Picture::Required},
      {"storyView", "POST", "/api/stories/", "story", true, false, {{"id"}}},
      {"storyDelete", "POST", "/api/stories/", "story", true, false, {{"id"}}},
      {"notifRead", "POST", "/api/notifications", "", true, false, {}},
      {"callStart", "POST", "/api/calls/start", "", true, false, {{"to"}}, Picture::None, Reply::ID},
      {"callAnswer", "POST", "/api/calls/answer", "", true, false, {{"id"}, {"accept", As::Yes}}},
      {"callEnd", "POST", "/api/calls/end", "", true, false, {{"id"}}},
      {"gameScore", "POST", "/api/game", "", true, false, {{"game"}, {"score", As::Int}}},
      {"stats",
       "POST",
       "/api/stats",
       "",
       true,
       false,
       {{"money", As::Float}, {"hectares", As::Float}, {"munchie", As::FloatCut}, {"map"}}},
      {"webcode", "POST", "/api/webcode", "", true, false, {}, Picture::None, Reply::Webcode},
      {"report", "POST", "/api/report", "", true, false, {{"kind"}, {"target"}, {"extra"}, {"reason"}}},
      {"msgSend", "POST", "/api/messages", "", true, false, {{"to"}, {"text"}}},
  };
  return k;
}

const Kind* findKind(std::string_view kind) {
  for (const Kind& k : kinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

// A float cut to a whole number, kept within the range of int64 (NaN gives 0).
int64_t cutToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(std::trunc(v));
}

json memberValue(const Member& m, const Request& req) {
  const std::string v = req.get(m.from.empty() ? m.name : m.from);
  switch (m.as) {
    case As::Yes:
      return v == "true";
    case As::Int:
      return parseIntOr0(v);
    case As::Float:
      return parseFloatOr0(v);
    case As::FloatCut:
      return cutToInt(parseFloatOr0(v));
    case As::Text:
      break;
  }
  return v;
}

// The route of a kind: shared routes take the action from the kind's own name.
std::string routeOf(const Kind& k) {
  std::string path(k.path);
  if (!k.cut.empty())
    path += asciiLower(k.kind.substr(k.cut.size()));
  else if (endsWith(k.kind, "Set") && endsWith(path, "/"))
    path += k.kind.substr(0, k.kind.size() - 3);
  return path;
}

// A text member of an answer: absent or null reads as "", any other type is a bad answer.
bool answerText(const json& ans, std::string_view key, std::string& out) {
  out.clear();
  if (ans.is_null()) return true;
  if (!ans.is_object()) return false;
  const json* v = jfind(ans, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// Adds the named members of the answer as answer fields.
Error addAnswerTexts(const json& ans, Response& res, std::initializer_list<std::string_view> keys) {
  std::vector<std::pair<std::string, std::string>> got;
  for (std::string_view k : keys) {
    std::string v;
    if (!answerText(ans, k, v)) return Error(kErrBadAnswer);
    got.emplace_back(std::string(k), std::move(v));
  }
  for (auto& [k, v] : got) res.add(k, v);
  return {};
}

// An answer that must be a JSON object: an empty body reads as an empty one.
Result<json> objectAnswer(json ans) {
  if (ans.is_null()) return json::object();
  if (!ans.is_object()) return fail(Error(kErrBadAnswer));
  return ans;
}

std::string playerKey(const Request& req) {
  std::string as = req.get("as");
  return as.empty() ? "host" : as;
}

// The identity's folder and picture resolver for one request.
Picker pickerFor(const HubDeps& deps, const RequestContext& ctx, const Request& req) {
  const std::string key = playerKey(req);
  return Picker{ctx.cfg, idFolder(ctx.game, key), isHostKey(key), &deps.vids, deps.decodes, deps.pictures};
}

Error writeDocument(const Picker& pk, const std::string& name, const XmlElement& doc, Response& res) {
  if (auto err = makeDirs(pk.dir)) return err;
  // Profiles, pages, groups and picture chats of people: owner-only.
  if (auto err = writePrivateXMLFile(pk.dir / name, doc, WriteKind::Replaced)) return err;
  res.add("file", name);
  return {};
}

namespace {

Error search(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/search?q=" + queryEscape(req.get("q")), {}, &raw))
    return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  Picker pk = pickerFor(deps, ctx, req);
  XmlElement doc("search");
  doc.attr("q", req.get("q"));
  for (xPlayer& p : recordsFromJSON<xPlayer>(*ans, "players")) {
    p.avFile = pk.get("avatars", p.avatar);
    doc.add(p.toXML());
  }
  return writeDocument(pk, "search.xml", doc, res);
}

Error profile(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json raw;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/profile?id=" + queryEscape(req.get("id")), {}, &raw))
    return err;
  auto ans = objectAnswer(std::move(raw));
  if (!ans) return ans.error();
  const json& a = *ans;
  Picker pk = pickerFor(deps, ctx, req);

  XmlElement doc("profile");
  doc.attr("bio", jstrOr(a, "bio"));
  doc.attrIf("cover", pk.get("covers", jstrOr(a, "cover")));
  for (const char* n : {"followers", "following", "friends"}) doc.attrInt(n, jintOr(a, n));
  for (const char* b : {"isFollowing", "isFriend", "followsYou", "requested", "me", "poked", "pokedYou"})
    doc.attr(b, jboolOr(a, b));

  xPlayer player;
  if (const json* p = jfind(a, "player")) player = xPlayer::fromJSON(*p);
  player.avFile = pk.get("avatars", player.avatar);
  doc.add(player.toXML());
  for (const char* list : {"gram", "book"}) {
    auto posts = recordsFromJSON<xPost>(a, list);
    for (xPost& p : posts) pk.post(p);
    doc.add(recordsToXML(list, posts));
  }
  const json* games = jfind(a, "games");
  doc.add(recordsToXML("games", xGame::listFromJSON(games ? *games : json::object())));
  const json* about = jfind(a, "about");
  doc.add(xAbout::fromJSON(about ? *about : json::object()).toXML("about"));
  doc.add(recordsToXML("groups", recordsFromJSON<xGroup>(a, "groups")));
  return writeDocument(pk, "profile.xml", doc, res);
}

// The multipart form of a picture kind; the picture is taken before anything is sent.
Result<HubBody> formBody(const Kind& k, const RequestContext& ctx, const Request& req) {
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : k.fixed) fields[std::string(name)] = std::string(value);
  for (const Member& m : k.members) fields[std::string(m.name)] = req.get(m.from.empty() ? m.name : m.from);
  std::map<std::string, std::vector<upPic>> files;
  if (k.picture == Picture::Required || (k.picture == Picture::WhenNamed && !req.get("file").empty())) {
    auto pic = pictureTaker(req, ctx.game)("file");
    if (!pic) return fail(pic.error());
    files["image"].push_back(std::move(*pic));
  }
  auto form = uploadForm(fields, files);
  if (!form) return fail(form.error());
  return HubBody::multipart(std::move(form->contentType), std::move(form->data));
}

}  // namespace

bool socialKind(std::string_view kind) { return kind == "hello" || findKind(kind) != nullptr; }

Error handleHub(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (req.kind == "hello") {
    res.add("code", ctx.cfg.hubCode);
    return {};
  }
  const Kind* k = findKind(req.kind);
  if (!k) return errUnknown(req.kind);
  if (k->kind == "search") return search(deps, ctx, req, res);
  if (k->kind == "profile") return profile(deps, ctx, req, res);

  HubBody body;
  if (!k->json) {
    auto form = formBody(*k, ctx, req);
    if (!form) return form.error();
    body = std::move(*form);
  } else if (!k->noBody) {
    json obj = json::object();
    for (const Member& m : k->members) obj[std::string(m.name)] = memberValue(m, req);
    body = HubBody::fromJSON(std::move(obj));
  }

  json ans;
  if (auto err = deps.call(ctx.cfg, k->method, routeOf(*k), body, k->reply == Reply::None ? nullptr : &ans))
    return err;
  switch (k->reply) {
    case Reply::None:
      return {};
    case Reply::ID:
      return addAnswerTexts(ans, res, {"id"});
    case Reply::Friend:
      return addAnswerTexts(ans, res, {"state", "name"});
    case Reply::Webcode:
      if (auto err = addAnswerTexts(ans, res, {"code"})) return err;
      res.add("site", hubAppURL(ctx.cfg));
      return {};
  }
  return {};
}

std::pair<bool, Error> handleMsgPhoto(const HubDeps& deps, const RequestContext& ctx, const PictureTaker& pic,
                                      const Request& req, Response& res) {
  if (req.kind != "msgPhoto") return {false, {}};
  auto p = pic("file");
  if (!p) return {true, p.error()};
  auto form = uploadForm({{"to", req.get("to")}, {"text", req.get("text")}}, {{"image", {std::move(*p)}}});
  if (!form) return {true, form.error()};
  json ans;
  if (auto err = deps.call(ctx.cfg, "POST", "/api/messages/photo",
                           HubBody::multipart(std::move(form->contentType), std::move(form->data)), &ans))
    return {true, err};
  return {true, addAnswerTexts(ans, res, {"id"})};
}

void registerSocialRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink({socialKind, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      return handleHub(deps, ctx, req, res);
                    }});
  // The message photos close the chain: the links of later subsystems take their own kinds.
  table.addHubLink({[](std::string_view kind) { return kind == "msgPhoto"; },
                    [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      auto [served, err] = handleMsgPhoto(deps, ctx, pictureTaker(req, ctx.game), req, res);
                      return served ? err : errUnknown(req.kind);
                    }});
}

}  // namespace tl
