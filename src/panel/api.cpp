#include "panel/api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/autostart.h"
#include "core/env.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/proton.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/client.h"
#include "hub/identity.h"
#include "hub/status.h"
#include "link/bus.h"
#include "live/live.h"

namespace tl {

void PanelActions::exitProcess(int status) { tl::exitProcess(status); }

namespace {

constexpr auto kActiveWindow = std::chrono::minutes(15);
// Reads a posted settings object (see configFromPanelJSON).
Result<Config> readSettingsBody(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return fail(parsed.error());
  return configFromPanelJSON(*parsed);
}

int64_t unixOr0(TimePoint t) { return t == TimePoint{} ? 0 : unixSeconds(t); }

std::string pathText(const std::filesystem::path& p) { return pathToUTF8(p); }

// A file name that stays inside its folder: no separators, no parent or drive references.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name)
    if (ch == '/' || ch == '\\' || ch == ':' || ch == '\0') return false;
  return true;
}

json liveToJSON(const PanelDeps& d, const std::shared_ptr<const Live>& live) {
  if (!live) return nullptr;
  return d.actions.liveJSON(*live);
}

}  // namespace

json publicCfg(const Config& c) { return json(panelConfigJSON(c)); }

json hubStatusJSON(const PanelDeps& d) {
  HubStatus& hub = d.hub;
  State& st = d.state;
  json h = json::object();
  {
    Lock l(hub.mu);
    h["info"] = (hub.info.is_object() && !hub.info.empty()) ? hub.info : json(nullptr);
    h["error"] = hub.err.message();
    h["lastSync"] = unixOr0(hub.lastSync);
    h["aiLeft"] = hub.aiLeft;
    h["nameError"] = hub.nameErr;
  }
  struct Player {
    std::string key, name, code;
  };
  std::vector<Player> players;
  {
    Lock l(st.mu);
    for (const auto& [key, id] : st.cfg.ids) players.push_back({key, id.name, id.code});
  }
  json list = json::array();
  auto now = d.clock.wallNow();
  for (const auto& p : players) {
    TimePoint last = d.actions.playerLastUse(p.key);
    bool active = last != TimePoint{} && now - last < kActiveWindow;
    list.push_back({{"name", p.name}, {"code", p.code}, {"active", active}, {"lastUse", unixOr0(last)}});
  }
  h["players"] = std::move(list);
  return h;
}

json statusSnapshot(const PanelDeps& d) {
  State& st = d.state;
  BusRecord& bus = d.bus;
  json j = json::object();
  j["hub"] = hubStatusJSON(d);
  j["voice"] = d.actions.voiceState();
  j["update"] = d.actions.updateState();
  j["modStore"] = d.actions.modStoreState();

  Config cfg;
  std::shared_ptr<const Live> live = d.live.current();
  std::string game;
  std::vector<Download> downloads;  // newest first
  int64_t aiCount = 0;
  std::vector<std::string> log;
  {
    Lock l(st.mu);
    cfg = st.cfg;
    game = st.game;
    j["gameOK"] = st.gameOK;
    j["running"] = st.running;
    j["lastRun"] = unixOr0(st.lastRun);
    j["nextRun"] = unixOr0(st.nextRun);
    log.assign(st.log.begin(), st.log.end());
    Lock b(bus.mu);  // the bus lock nests inside the State lock
    aiCount = bus.aiCount;
    for (auto id = bus.order.rbegin(); id != bus.order.rend(); ++id)
      if (auto d = bus.downloads.find(*id); d != bus.downloads.end()) downloads.push_back(d->second);
  }
  j["app"] = kProductName;
  j["version"] = kVersion;
  j["config"] = publicCfg(cfg);
  j["live"] = liveToJSON(d, live);
  j["game"] = game;
  j["linkFolder"] = game.empty() ? std::string() : pathText(linkFolder(game));
  j["gameInstall"] = game.empty() ? std::string() : installKind(pathFromUTF8(game));
  j["log"] = log.empty() ? json(nullptr) : json(log);
  j["aiCount"] = aiCount;
  json list = json::array();
  for (const auto& d : downloads)
    list.push_back({{"id", d.id},
                         {"title", d.title},
                         {"progress", d.progress},
                         {"state", d.state},
                         {"file", d.file},
                         {"error", d.error}});
  j["downloads"] = std::move(list);
  json candidates = json::array();
  for (const auto& p : gameFolderCandidates(d.state.folders)) candidates.push_back(pathText(p));
  j["candidates"] = std::move(candidates);
  return j;
}

ApiAnswer saveSettings(const PanelDeps& d, std::string_view body) {
  State& st = d.state;
  if (body.size() > kMaxSettingsBody) body = body.substr(0, kMaxSettingsBody);
  auto posted = readSettingsBody(body);
  if (!posted) return {400, posted.error().message()};
  Config c = std::move(*posted);
  clampConfig(c);
  if (!settingsInRange(c)) return {400, "latitude / longitude out of range"};

  // The copy is saved with the State lock released; a newer save overtaking it wins.
  Config old, saved;
  Error saveErr = st.editConfig([&](Config& cfg) {
    old = cfg;
    keepStoredSettings(c, old);
    d.actions.switchHubAccount(c);
    cfg = c;
    saved = c;
  });
  if (saved.lat != old.lat || saved.lon != old.lon) d.actions.resetPoints();
  if (saveErr) return {500, saveErr.message()};
  if (saved.hubFor != old.hubFor || saved.hubID != old.hubID) d.actions.hostAccountChanged();
  if (saved.autoStart != old.autoStart) {
    if (auto err = setAutoStart(saved.autoStart, st.folders)) st.logf("start with Windows: {}", err.message());
  }
  st.logf("settings saved");
  st.wake.post();
  d.hub.wake.post();
  return {204, ""};
}

json nameCheck(const PanelDeps& d, const std::string& name) {
  Config cfg = d.state.config();
  // Only the hub address: the check carries no sign-in token.
  Config bare = emptyConfig();
  bare.hubURL = cfg.hubURL;
  json out;
  std::string path = "/api/name?name=" + queryEscape(name) + "&for=" + queryEscape(cfg.hubID);
  if (auto err = hubDo(d.services.hubCAFile, bare, "GET", path, HubBody::none(), &out))
    return {{"ok", false}, {"error", err.message()}};
  if (!out.is_object()) return {{"ok", false}, {"error", kErrBadAnswer}};
  return out;
}

void signOutHub(const PanelDeps& d) {
  (void)d.state.editConfig(clearHubAccount);
  d.actions.hostAccountChanged();
  d.state.logf("signed out of the Hub");
}

void refreshNow(const PanelDeps& d) { d.state.wake.post(); }

void stopSoon(const PanelDeps& d, const RunLater& later, std::chrono::milliseconds delay) {
  d.state.logf("stopping");
  PanelActions* actions = &d.actions;
  later(delay, [actions] { actions->exitProcess(0); });
}

std::optional<std::filesystem::path> radarFile(const PanelDeps& d, const std::optional<std::string>& f) {
  std::shared_ptr<const Live> live = d.live.current();
  std::string game;
  {
    Lock l(d.state.mu);
    game = d.state.game;
  }
  json doc = liveToJSON(d, live);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("radar");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::string name = jstrOr(*it, "file");
  if (f) {
    auto frames = it->find("frames");
    if (frames != it->end() && frames->is_array())
      for (const auto& fr : *frames)
        if (fr.is_string() && fr.get<std::string>() == *f) name = *f;
  }
  if (!plainFileName(name) || game.empty()) return std::nullopt;
  return linkFolder(game) / name;
}

}  // namespace tl
