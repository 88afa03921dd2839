#include "panel/api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/autostart.h"
#include "core/env.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/client.h"
#include "hub/status.h"
#include "link/bus.h"

namespace tl {

void PanelActions::exitProcess(int status) { tl::exitProcess(status); }

namespace {

constexpr auto kActiveWindow = std::chrono::minutes(15);
constexpr std::string_view kMaskPrefix = "\u2022\u2022\u2022\u2022";

// A settings record whose fields all start empty, zero or false: a save stores exactly what was
// posted, and a member missing from the body stays empty rather than taking a default.
Config zeroConfig() {
  Config c;
  c.place.clear();
  c.lat = 0;
  c.lon = 0;
  c.minutes = 0;
  c.weather = c.alerts = c.radar = c.radarLoop = c.news = false;
  c.radarSite.clear();
  c.feeds.clear();
  c.gameFolder.clear();
  c.autoStart = c.aiOn = false;
  c.aiProvider.clear();
  c.aiKey.clear();
  c.aiModel.clear();
  c.videoOn = false;
  c.videoMaxMB = 0;
  c.hubURL.clear();
  c.hubToken.clear();
  c.hubID.clear();
  c.hubCode.clear();
  c.hubFor.clear();
  c.hubName.clear();
  c.hubDiscord.clear();
  c.hubAccounts.clear();
  c.allowServerSigned = c.voiceCalls = c.noImport = false;
  c.playerName.clear();
  c.farmName.clear();
  c.shareStats = false;
  c.ids.clear();
  return c;
}

enum class Kind { Text, Number, Integer, Bool, TextList, Map };

struct KeyKind {
  const char* key;
  Kind kind;
};

// Every settings key and the JSON type the record stores for it.
constexpr KeyKind kKeys[] = {
    {"place", Kind::Text},         {"lat", Kind::Number},
    {"lon", Kind::Number},         {"minutes", Kind::Integer},
    {"weather", Kind::Bool},       {"alerts", Kind::Bool},
    {"radar", Kind::Bool},         {"radarLoop", Kind::Bool},
    {"radarSite", Kind::Text},     {"news", Kind::Bool},
    {"feeds", Kind::TextList},     {"gameFolder", Kind::Text},
    {"autoStart", Kind::Bool},     {"aiOn", Kind::Bool},
    {"aiProvider", Kind::Text},    {"aiKey", Kind::Text},
    {"aiModel", Kind::Text},       {"videoOn", Kind::Bool},
    {"videoMaxMB", Kind::Integer}, {"hubURL", Kind::Text},
    {"hubToken", Kind::Text},      {"hubID", Kind::Text},
    {"hubCode", Kind::Text},       {"hubFor", Kind::Text},
    {"hubName", Kind::Text},       {"hubDiscord", Kind::Text},
    {"hubAccounts", Kind::Map},    {"allowServerSigned", Kind::Bool},
    {"voiceCalls", Kind::Bool},    {"noImportPictures", Kind::Bool},
    {"playerName", Kind::Text},    {"farmName", Kind::Text},
    {"shareStats", Kind::Bool},    {"ids", Kind::Map},
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text: return "a text";
    case Kind::Number: return "a number";
    case Kind::Integer: return "a whole number";
    case Kind::Bool: return "true or false";
    case Kind::TextList: return "a list of texts";
    case Kind::Map: return "an object";
  }
  return "";
}

bool hasKind(const json& v, Kind k) {
  if (v.is_null()) return true;  // null leaves the member as it is
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Number: return v.is_number();
    case Kind::Integer:
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max());
      if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
      }
      return false;
    case Kind::Bool: return v.is_boolean();
    case Kind::TextList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case Kind::Map: return v.is_object();
  }
  return false;
}

// Checks the posted settings and gives them with the record's own key spelling (members are
// matched regardless of case, an exact key first). Unknown members are ignored.
Result<json> readSettingsBody(std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return fail(parsed.error());
  const json& in = *parsed;
  if (!in.is_object()) return fail("the settings must be a JSON object");
  json out = json::object();
  for (const auto& kk : kKeys) {
    const json* v = jfind(in, kk.key);
    if (v == nullptr || v->is_null()) continue;
    if (!hasKind(*v, kk.kind)) return fail(fmt::format("the setting {} must be {}", kk.key, kindName(kk.kind)));
    out[kk.key] = *v;
  }
  return out;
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

json publicCfg(const Config& c) {
  json j = json(configToJSON(c));
  j["aiKey"] = maskKey(c.aiKey);
  j["hubToken"] = maskKey(c.hubToken);
  j.erase("ids");
  j.erase("hubAccounts");
  return j;
}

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

  Config cfg;
  std::shared_ptr<const Live> live;
  std::string game;
  std::vector<Download> downloads;  // newest first
  int64_t aiCount = 0;
  std::vector<std::string> log;
  {
    Lock l(st.mu);
    cfg = st.cfg;
    live = st.live;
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
  for (const auto& p : gameFolderCandidates()) candidates.push_back(pathText(p));
  j["candidates"] = std::move(candidates);
  return j;
}

ApiAnswer saveSettings(const PanelDeps& d, std::string_view body) {
  State& st = d.state;
  if (body.size() > kMaxSettingsBody) body = body.substr(0, kMaxSettingsBody);
  auto posted = readSettingsBody(body);
  if (!posted) return {400, posted.error().message()};
  Config c = zeroConfig();
  applyConfigJSON(c, *posted);
  if (c.minutes < 5) c.minutes = 5;
  if (c.lat < -90 || c.lat > 90 || c.lon < -180 || c.lon > 180) return {400, "latitude / longitude out of range"};

  // Edits are saved in the order they were made; the file is written with the State lock
  // released.
  Lock saving(st.saveMu);
  Config old, saved;
  {
    Lock l(st.mu);
    old = st.cfg;
    if (startsWith(c.aiKey, kMaskPrefix)) c.aiKey = old.aiKey;
    c.hubToken = old.hubToken;
    c.hubID = old.hubID;
    c.hubCode = old.hubCode;
    c.hubFor = old.hubFor;
    c.hubName = old.hubName;
    c.hubDiscord = old.hubDiscord;
    c.hubAccounts = old.hubAccounts;
    c.ids = old.ids;
    d.actions.switchHubAccount(c);
    if (c.videoMaxMB < 1) c.videoMaxMB = 300;
    st.cfg = c;
    saved = c;
  }
  if (saved.lat != old.lat || saved.lon != old.lon) d.actions.resetPoints();
  if (auto err = saveConfig(saved)) return {500, err.message()};
  if (saved.autoStart != old.autoStart) {
    if (auto err = setAutoStart(saved.autoStart)) st.logf("start with Windows: {}", err.message());
  }
  st.logf("settings saved");
  st.wake.post();
  d.hub.wake.post();
  return {204, ""};
}

json nameCheck(const PanelDeps& d, const std::string& name) {
  Config cfg = d.state.config();
  // Only the hub address: the check carries no sign-in token.
  Config bare = zeroConfig();
  bare.hubURL = cfg.hubURL;
  json out;
  std::string path = "/api/name?name=" + queryEscape(name) + "&for=" + queryEscape(cfg.hubID);
  if (auto err = hubDo(d.services.hubCAFile, bare, "GET", path, HubBody::none(), &out))
    return {{"ok", false}, {"error", err.message()}};
  if (!out.is_object()) return {{"ok", false}, {"error", "the server sent a bad answer"}};
  return out;
}

void signOutHub(const PanelDeps& d) {
  (void)d.state.editConfig([](Config& c) {
    c.hubToken.clear();
    c.hubID.clear();
    c.hubCode.clear();
    c.hubFor.clear();
    c.hubName.clear();
    c.hubDiscord.clear();
  });
  d.state.logf("signed out of the Hub");
}

void refreshNow(const PanelDeps& d) { d.state.wake.post(); }

void stopSoon(const PanelDeps& d, std::chrono::milliseconds delay) {
  d.state.logf("stopping");
  PanelActions* actions = &d.actions;
  std::thread([delay, actions] {
    std::this_thread::sleep_for(delay);
    actions->exitProcess(0);
  }).detach();
}

std::optional<std::filesystem::path> radarFile(const PanelDeps& d, const std::optional<std::string>& f) {
  std::shared_ptr<const Live> live;
  std::string game;
  {
    Lock l(d.state.mu);
    live = d.state.live;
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
