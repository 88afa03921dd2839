#include "social/moderation.h"

#include "core/files.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "hub/identity.h"
#include "hub/record_form.h"
#include "hub/sync.h"
#include "social/social.h"

namespace tl {

namespace {

// (a - b) / per in whole numbers (cut toward zero), without overflow for any times the hub sends.
int64_t elapsed(int64_t a, int64_t b, int64_t per) {
  __int128 d = (__int128(a) - __int128(b)) / per;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return int64_t(d);
}

// Whole minutes left until `until` plus one, when it lies ahead of nowMs; else 0.
int64_t minutesLeft(int64_t until, int64_t nowMs) {
  if (until <= nowMs) return 0;
  int64_t m = elapsed(until, nowMs, 60000);
  return m == INT64_MAX ? m : m + 1;
}

}  // namespace

constexpr rec::RecordField<xWarning> kWarningFields[] = {
    rec::field<xWarning>("time", "", &xWarning::time),
    rec::field<xWarning>("", "agoMins", &xWarning::agoMins),
    rec::field<xWarning>("by", "by", &xWarning::by),
    rec::field<xWarning>("text", "text", &xWarning::text),
};

xWarning xWarning::fromJSON(const json& j) {
  xWarning w;
  if (j.is_object()) rec::readFields<xWarning>(w, j, kWarningFields);
  return w;
}

XmlElement xWarning::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  rec::writeFields<xWarning>(*this, e, kWarningFields);
  return e;
}

// A moderated player: JSON member, XML attribute (in attribute order), member. The address list
// and the recent warnings are lists, read and written beside the fields.
constexpr rec::RecordField<xModPlayer> kModPlayerFields[] = {
    rec::field<xModPlayer>("id", "id", &xModPlayer::id),
    rec::field<xModPlayer>("name", "name", &xModPlayer::name),
    rec::field<xModPlayer>("farm", "farm", &xModPlayer::farm),
    rec::field<xModPlayer>("code", "code", &xModPlayer::code),
    rec::field<xModPlayer>("avatar", "", &xModPlayer::avatar),
    rec::field<xModPlayer>("", "avatar", &xModPlayer::avFile, Omit::WhenUnset),
    rec::field<xModPlayer>("lastSeen", "lastSeen", &xModPlayer::lastSeen),
    rec::field<xModPlayer>("online", "online", &xModPlayer::online),
    rec::field<xModPlayer>("ip", "ip", &xModPlayer::ip, Omit::WhenUnset),
    rec::field<xModPlayer>("", "ips", &xModPlayer::ipList, Omit::WhenUnset),
    rec::field<xModPlayer>("banned", "banned", &xModPlayer::banned),
    rec::field<xModPlayer>("banReason", "banReason", &xModPlayer::banReason, Omit::WhenUnset),
    rec::field<xModPlayer>("muteUntil", "muteUntil", &xModPlayer::muteUntil, Omit::WhenUnset),
    rec::field<xModPlayer>("suspendUntil", "suspendUntil", &xModPlayer::suspendUntil, Omit::WhenUnset),
    rec::field<xModPlayer>("warnings", "warnings", &xModPlayer::warnings),
    rec::field<xModPlayer>("reports", "reports", &xModPlayer::reports),
    rec::field<xModPlayer>("posts", "posts", &xModPlayer::posts),
    rec::field<xModPlayer>("ai", "ai", &xModPlayer::ai, Omit::WhenUnset),
    rec::field<xModPlayer>("staff", "staff", &xModPlayer::staff, Omit::WhenUnset),
    rec::field<xModPlayer>("discord", "discord", &xModPlayer::discord, Omit::WhenUnset),
    rec::field<xModPlayer>("strikes", "strikes", &xModPlayer::strikes, Omit::WhenUnset),
    rec::field<xModPlayer>("flags", "flags", &xModPlayer::openFlags, Omit::WhenUnset),
    rec::field<xModPlayer>("muteReason", "muteReason", &xModPlayer::muteReason, Omit::WhenUnset),
    rec::field<xModPlayer>("suspendReason", "suspendReason", &xModPlayer::suspReason, Omit::WhenUnset),
    rec::field<xModPlayer>("", "seenMins", &xModPlayer::seenMins),
    rec::field<xModPlayer>("", "muteMins", &xModPlayer::muteMins, Omit::WhenUnset),
    rec::field<xModPlayer>("", "suspendMins", &xModPlayer::suspMins, Omit::WhenUnset),
};

xModPlayer xModPlayer::fromJSON(const json& j) {
  xModPlayer p;
  if (!j.is_object()) return p;
  rec::readFields<xModPlayer>(p, j, kModPlayerFields);
  if (const json* a = jfind(j, "ips"); a && a->is_array())
    for (const json& s : *a)
      if (s.is_string()) p.ips.push_back(s.get<std::string>());
  p.last = recordsFromJSON<xWarning>(j, "lastWarnings");
  return p;
}

void xModPlayer::setTimes(int64_t nowMs) {
  ipList.clear();
  for (const std::string& s : ips) ipList += (ipList.empty() ? "" : " ") + s;
  seenMins = elapsed(nowMs / 1000, lastSeen, 60);
  muteMins = minutesLeft(muteUntil, nowMs);
  suspMins = minutesLeft(suspendUntil, nowMs);
  for (xWarning& w : last) w.agoMins = elapsed(nowMs, w.time, 60000);
}

XmlElement xModPlayer::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  rec::writeFields<xModPlayer>(*this, e, kModPlayerFields);
  for (const xWarning& w : last) e.add(w.toXML());
  return e;
}

constexpr rec::RecordField<xFlag> kFlagFields[] = {
    rec::field<xFlag>("id", "id", &xFlag::id),
    rec::field<xFlag>("time", "", &xFlag::time),
    rec::field<xFlag>("", "agoMins", &xFlag::ago),
    rec::field<xFlag>("player", "player", &xFlag::player),
    rec::field<xFlag>("name", "name", &xFlag::name),
    rec::field<xFlag>("where", "where", &xFlag::where),
    rec::field<xFlag>("targetName", "to", &xFlag::target, Omit::WhenUnset),
    rec::field<xFlag>("text", "text", &xFlag::text),
    rec::field<xFlag>("level", "level", &xFlag::level),
    rec::field<xFlag>("source", "source", &xFlag::source),
    rec::field<xFlag>("auto", "auto", &xFlag::autoAction, Omit::WhenUnset),
    rec::field<xFlag>("strikes", "strikes", &xFlag::strikes),
    rec::field<xFlag>("flags", "flags", &xFlag::flags),
    rec::field<xFlag>("muteUntil", "", &xFlag::muteUntil),
    rec::field<xFlag>("", "muteMins", &xFlag::muteMins, Omit::WhenUnset),
    rec::field<xFlag>("banned", "banned", &xFlag::banned, Omit::WhenUnset),
};

xFlag xFlag::fromJSON(const json& j) {
  xFlag f;
  if (!j.is_object()) return f;
  rec::readFields<xFlag>(f, j, kFlagFields);
  if (const json* a = jfind(j, "hits"); a && a->is_array())
    for (const json& s : *a)
      if (s.is_string()) f.hits.push_back(s.get<std::string>());
  return f;
}

void xFlag::setTimes(int64_t nowMs) {
  ago = elapsed(nowMs, time, 60000);
  muteMins = minutesLeft(muteUntil, nowMs);
  if (hits.size() > kFlagHits) hits.resize(kFlagHits);
}

XmlElement xFlag::toXML(std::string_view tag) const {
  XmlElement e{std::string(tag)};
  rec::writeFields<xFlag>(*this, e, kFlagFields);
  for (const std::string& h : hits) e.add("hit").text = h;
  return e;
}

std::vector<xFlag> modFlags(const HubDeps& deps, const Config& c) {
  json ans;
  if (deps.call(c, "GET", "/api/mod/flags?state=open", {}, &ans)) return {};
  return recordsFromJSON<xFlag>(ans, "flags");
}

namespace {

Error modPlayers(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  json ans;
  if (auto err = deps.call(ctx.cfg, "GET", "/api/mod/players?q=" + queryEscape(req.get("q")), {}, &ans))
    return err;
  if (!ans.is_null() && !ans.is_object()) return Error(kErrBadAnswer);
  const std::string key = isHostKey(req.get("as")) ? "host" : req.get("as");
  Picker pk{ctx.cfg, idFolder(ctx.game, key), isHostKey(key), nullptr, deps.decodes, deps.pictures};
  const int64_t now = unixMillis(deps.clock.wallNow());

  auto players = recordsFromJSON<xModPlayer>(ans, "players");
  for (size_t i = 0; i < players.size(); ++i) {
    if (i < kModAvatars) players[i].avFile = pk.get("avatars", players[i].avatar);
    players[i].setTimes(now);
  }
  auto flags = modFlags(deps, ctx.cfg);
  for (xFlag& f : flags) f.setTimes(now);

  XmlElement doc("mod");
  doc.attr("role", ans.is_object() ? jstrOr(ans, "role") : std::string());
  doc.attr("time", now);
  for (const xModPlayer& p : players) doc.add(p.toXML());
  for (const xFlag& f : flags) doc.add(f.toXML());
  if (auto err = makeDirs(pk.dir)) return err;
  if (auto err = writePrivateXMLFile(pk.dir / "mod.xml", doc, WriteKind::Replaced)) return err;
  res.add("file", "mod.xml");
  return {};
}

Error modAct(const HubDeps& deps, const RequestContext& ctx, const Request& req) {
  json body{{"action", req.get("action")},
            {"id", req.get("id")},
            {"text", req.get("text")},
            {"minutes", parseIntOr0(req.get("minutes"))},
            {"ip", req.get("ip") == "true"}};
  return deps.call(ctx.cfg, "POST", "/api/mod/act", HubBody::fromJSON(std::move(body)));
}

}  // namespace

bool modKind(std::string_view kind) { return kind == "modPlayers" || kind == "modAct"; }

Error handleModeration(const HubDeps& deps, const RequestContext& ctx, const Request& req, Response& res) {
  if (req.kind == "modPlayers") return modPlayers(deps, ctx, req, res);
  if (req.kind == "modAct") return modAct(deps, ctx, req);
  return errUnknown(req.kind);
}

void registerModerationRequests(RequestTable& table, const HubDeps& deps) {
  table.addHubLink({modKind, [&deps](const RequestContext& ctx, const Request& req, Response& res) {
                      return handleModeration(deps, ctx, req, res);
                    }});
}

}  // namespace tl
