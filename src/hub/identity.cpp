#include "hub/identity.h"

#include <mutex>

#include "core/folders.h"
#include "core/json.h"
#include "core/state.h"
#include "hub/client.h"
#include "hub/messages.h"
#include "hub/runs.h"
#include "hub/status.h"

namespace tl {

namespace {

// The text of a JSON value as the log shows it.
std::string valueText(const json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return dumpJSON(*v);
}

struct Registered {
  std::string id, token, code, name;
};

// POST /api/register; the answer must at least carry a token.
Result<Registered> registerPlayer(const HubDeps& deps, const Config& c, json body) {
  json ans;
  if (auto err = deps.call(c, "POST", "/api/register", HubBody::fromJSON(std::move(body)), &ans)) return fail(err);
  if (!ans.is_object()) return fail(Error(kErrBadAnswer));
  Registered r{jstrOr(ans, "id"), jstrOr(ans, "token"), jstrOr(ans, "code"), jstrOr(ans, "name")};
  if (r.token.empty()) return fail(Error(kErrBadAnswer));
  return r;
}

}  // namespace

bool isHostKey(std::string_view key) { return key.empty() || key == "host"; }

bool validPlayerKey(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  for (char ch : key) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path idFolder(const std::filesystem::path& game, const std::string& key) {
  auto dir = linkFolder(game);
  if (isHostKey(key)) return dir;
  return dir / "p" / key;
}

namespace {

// GET /api/info: the hub's name and feature switches, kept in the hub status; returns the name.
Result<std::string> readHubInfo(const HubDeps& deps, const Config& c) {
  json info;
  if (auto err = deps.call(c, "GET", "/api/info", {}, &info)) return fail(err);
  if (info.is_null()) info = json::object();
  if (!info.is_object()) return fail(Error(kErrBadAnswer));
  std::map<std::string, bool> features;
  if (auto f = jfind(info, "features"); f && f->is_object())
    for (auto& [k, v] : f->items()) features[k] = v.is_boolean() && v.get<bool>();
  std::string serverName = valueText(jfind(info, "name"));
  Lock l(deps.status.mu);
  deps.status.info = std::move(info);
  deps.status.features = std::move(features);
  return serverName;
}

// Registers a new host account at the hub of base and takes it into the settings and into c.
Error registerHost(const HubDeps& deps, Config& c, const std::string& base, const std::string& serverName) {
  Config bare;  // only the address: no Authorization
  bare.hubURL = base;
  std::string name = c.playerName.empty() ? "Farmer" : c.playerName;
  auto reg = registerPlayer(deps, bare, json{{"name", name}, {"farm", c.farmName}});
  if (!reg) return reg.error();
  // Only the account's own fields: a save made while this ran keeps its other settings, and
  // `c` stays what the handshake goes on with.
  auto take = [&](Config& cfg) {
    cfg.hubToken = reg->token;
    cfg.hubID = reg->id;
    cfg.hubCode = reg->code;
    cfg.hubFor = base;
    cfg.hubName = reg->name;
    cfg.playerName = reg->name;
  };
  (void)deps.state.editConfig(take);
  take(c);
  resetMessages(*deps.runs.runFor("host"));
  deps.state.logf("joined {} as {} ({})", serverName, reg->name, reg->code);
  return {};
}

// POST /api/me: farm, stats sharing and, when it changed, the wanted user name. A refused name is
// noted in the hub status and the profile is sent again without it.
Result<json> sendProfile(const HubDeps& deps, const Config& c) {
  json body{{"farm", c.farmName}, {"shareStats", c.shareStats}};
  bool sentName = !c.playerName.empty() && !c.hubName.empty() && c.playerName != c.hubName;
  if (sentName) body["name"] = c.playerName;
  json me;
  std::string nameErr;
  Error err = deps.call(c, "POST", "/api/me", HubBody::fromJSON(body), &me);
  if (err && sentName) {
    nameErr = err.message();
    body.erase("name");
    me = json();
    err = deps.call(c, "POST", "/api/me", HubBody::fromJSON(body), &me);
  }
  if (err) return fail(err);
  if (me.is_null()) me = json::object();
  if (!me.is_object()) return fail(Error(kErrBadAnswer));
  {
    Lock l(deps.status.mu);
    deps.status.nameErr = nameErr;
  }
  if (!nameErr.empty()) deps.state.logf("name not changed: {}", nameErr);
  return me;
}

// Takes the friend code and user name the hub answered into the settings and into c when they
// differ.
void takeOwnAccount(const HubDeps& deps, Config& c, const json& me) {
  std::string code, name;
  if (auto m = jfind(me, "me"); m && m->is_object()) {
    code = jstrOr(*m, "code");
    name = jstrOr(*m, "name");
  }
  if ((code.empty() || code == c.hubCode) && (name.empty() || (name == c.hubName && name == c.playerName))) return;
  auto take = [&](Config& cfg) {
    if (!code.empty()) cfg.hubCode = code;
    if (!name.empty()) {
      cfg.hubName = name;
      cfg.playerName = name;
    }
  };
  (void)deps.state.editConfig(take);
  take(c);
}

}  // namespace

Error hubConnect(const HubDeps& deps, Config* used) {
  Config scratch;
  Config& c = used ? *used : scratch;
  c = deps.state.config();
  std::string base = hubURL(c);
  if (base.empty()) return Error("no server set");

  auto serverName = readHubInfo(deps, c);
  if (!serverName) return serverName.error();
  // A host without a token for this hub registers a new account. The address is compared in its
  // normal form: a change of letter case in the scheme or host, or a trailing "/", is the same hub.
  if (c.hubToken.empty() || normHub(c.hubFor) != normHub(base))
    if (Error err = registerHost(deps, c, base, *serverName)) return err;

  auto me = sendProfile(deps, c);
  if (!me) return me.error();
  takeOwnAccount(deps, c, *me);
  Lock l(deps.status.mu);
  deps.status.aiLeft = jintOr(*me, "aiLeft");
  return {};
}

Result<Config> identCfg(const HubDeps& deps, const Config& c, const std::string& key, const std::string& name, const std::string& farm) {
  if (isHostKey(key)) return c;
  if (!validPlayerKey(key)) return fail("bad player key");
  std::string base = hubURL(c);

  std::optional<Ident> id;
  {
    Lock l(deps.state.mu);
    if (auto it = deps.state.cfg.ids.find(key); it != deps.state.cfg.ids.end()) id = it->second;
  }

  if (!id || normHub(id->forHub) != normHub(base) || id->token.empty()) {
    if (name.empty()) return fail("unknown player");
    // Each player is an account on the hub made in the host's name: a game (or a mod) sending
    // made-up players must not make accounts without end.
    {
      Lock l(deps.state.mu);
      if (!deps.state.cfg.ids.contains(key) && deps.state.cfg.ids.size() >= kMaxPlayerIdentities)
        return fail(errorf("this game already has {} players on the Hub - no room for more", kMaxPlayerIdentities));
    }
    {
      const SteadyTime now = deps.clock.steadyNow();
      Lock l(deps.status.mu);
      auto& recent = deps.status.registrations;
      while (!recent.empty() && now - recent.front() >= kRegistrationWindow) recent.pop_front();
      if (recent.size() >= kMaxRegistrations)
        return fail(Error("too many new players at once - try again in a minute", ErrKind::Busy));
      recent.push_back(now);
    }
    auto reg = registerPlayer(deps, c, json{{"name", name}, {"farm", farm}, {"auto", true}});
    if (!reg) return fail(reg.error());
    id = Ident{reg->token, reg->id, reg->code, reg->name, farm, base, ""};
    (void)deps.state.editConfig([&](Config& cfg) { cfg.ids[key] = *id; });
    deps.state.logf("{} joined the Hub through this game ({})", reg->name, reg->code);
  } else if (!farm.empty() && farm != id->farm) {
    Config as = c;
    as.hubToken = id->token;
    as.hubFor = id->forHub;
    if (!deps.call(as, "POST", "/api/me", HubBody::fromJSON(json{{"farm", farm}}))) {
      id->farm = farm;
      ignore(deps.state.editConfig([&](Config& cfg) {
        auto it = cfg.ids.find(key);
        if (it == cfg.ids.end()) return false;
        it->second.farm = farm;
        return true;
      }));
    }
  }

  Config out = c;
  out.hubToken = id->token;
  out.hubID = id->id;
  out.hubCode = id->code;
  out.hubFor = id->forHub;
  return out;
}

void clearHubAccount(Config& c) {
  c.hubToken.clear();
  c.hubID.clear();
  c.hubCode.clear();
  c.hubFor.clear();
  c.hubName.clear();
  c.hubDiscord.clear();
}

void switchHubAccount(Config& c) {
  std::string key = normHub(hubURL(c));
  if (!c.hubFor.empty() && normHub(c.hubFor) == key) return;
  if (!c.hubToken.empty() && !c.hubFor.empty())
    c.hubAccounts[normHub(c.hubFor)] = Ident{c.hubToken, c.hubID, c.hubCode, c.hubName, "", c.hubFor, c.hubDiscord};
  clearHubAccount(c);
  if (auto it = c.hubAccounts.find(key); it != c.hubAccounts.end() && !it->second.token.empty()) {
    c.hubToken = it->second.token;
    c.hubID = it->second.id;
    c.hubCode = it->second.code;
    c.hubName = it->second.name;
    c.hubDiscord = it->second.discord;
    c.hubFor = hubURL(c);
    c.hubAccounts.erase(it);
  }
}

}  // namespace tl
