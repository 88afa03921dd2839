#include "core/config.h"

#include <cstdlib>
#include <mutex>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

Config defaultConfig() { return Config{}; }

fs::path configDir() {
  fs::path appdata = platform::envPath("APPDATA");
  if (!appdata.empty()) return appdata / "TillvaleLink";
  fs::path base = platform::userConfigDir();
  if (!base.empty()) return base / "TillvaleLink";
  return fs::path("TillvaleLink");
}

ojson identToJSON(const Ident& id) {
  ojson j = ojson::object();
  j["token"] = id.token;
  j["id"] = id.id;
  j["code"] = id.code;
  j["name"] = id.name;
  j["farm"] = id.farm;
  j["for"] = id.forHub;
  if (!id.discord.empty()) j["discord"] = id.discord;
  return j;
}

namespace {

// Typed setters: a value of the wrong type leaves the field as it was.
void setStr(const json& j, std::string_view k, std::string& f) {
  if (const json* v = jfind(j, k); v && v->is_string()) f = v->get<std::string>();
}
void setBool(const json& j, std::string_view k, bool& f) {
  if (const json* v = jfind(j, k); v && v->is_boolean()) f = v->get<bool>();
}
void setInt(const json& j, std::string_view k, int& f) {
  const json* v = jfind(j, k);
  if (!v) return;
  if (v->is_number_integer()) {
    int64_t n = v->is_number_unsigned() ? int64_t(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX)) : v->get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) f = int(n);
  }
}
void setFloat(const json& j, std::string_view k, double& f) {
  if (const json* v = jfind(j, k); v && v->is_number()) f = v->get<double>();
}
void setIdents(const json& j, std::string_view k, std::map<std::string, Ident>& f) {
  const json* v = jfind(j, k);
  if (!v) return;
  if (v->is_null()) {
    f.clear();
    return;
  }
  if (!v->is_object()) return;
  std::map<std::string, Ident> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_object()) m[it.key()] = identFromJSON(*it);
  }
  f = std::move(m);
}

}  // namespace

Ident identFromJSON(const json& j) {
  Ident id;
  setStr(j, "token", id.token);
  setStr(j, "id", id.id);
  setStr(j, "code", id.code);
  setStr(j, "name", id.name);
  setStr(j, "farm", id.farm);
  setStr(j, "for", id.forHub);
  setStr(j, "discord", id.discord);
  return id;
}

ojson configToJSON(const Config& c) {
  ojson j = ojson::object();
  j["place"] = c.place;
  j["lat"] = c.lat;
  j["lon"] = c.lon;
  j["minutes"] = c.minutes;
  j["weather"] = c.weather;
  j["alerts"] = c.alerts;
  j["radar"] = c.radar;
  j["radarLoop"] = c.radarLoop;
  j["radarSite"] = c.radarSite;
  j["news"] = c.news;
  j["feeds"] = c.feeds;
  j["gameFolder"] = c.gameFolder;
  j["autoStart"] = c.autoStart;
  j["aiOn"] = c.aiOn;
  j["aiProvider"] = c.aiProvider;
  j["aiKey"] = c.aiKey;
  j["aiModel"] = c.aiModel;
  j["videoOn"] = c.videoOn;
  j["videoMaxMB"] = c.videoMaxMB;
  j["hubURL"] = c.hubURL;
  j["hubToken"] = c.hubToken;
  j["hubID"] = c.hubID;
  j["hubCode"] = c.hubCode;
  j["hubFor"] = c.hubFor;
  j["hubName"] = c.hubName;
  if (!c.hubDiscord.empty()) j["hubDiscord"] = c.hubDiscord;
  if (!c.hubAccounts.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : c.hubAccounts) m[k] = identToJSON(v);
    j["hubAccounts"] = m;
  }
  if (c.allowServerSigned) j["allowServerSigned"] = true;
  j["voiceCalls"] = c.voiceCalls;
  j["noImportPictures"] = c.noImport;
  j["playerName"] = c.playerName;
  j["farmName"] = c.farmName;
  j["shareStats"] = c.shareStats;
  if (!c.ids.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : c.ids) m[k] = identToJSON(v);
    j["ids"] = m;
  }
  return j;
}

void applyConfigJSON(Config& c, const json& j) {
  if (!j.is_object()) return;
  setStr(j, "place", c.place);
  setFloat(j, "lat", c.lat);
  setFloat(j, "lon", c.lon);
  setInt(j, "minutes", c.minutes);
  setBool(j, "weather", c.weather);
  setBool(j, "alerts", c.alerts);
  setBool(j, "radar", c.radar);
  setBool(j, "radarLoop", c.radarLoop);
  setStr(j, "radarSite", c.radarSite);
  setBool(j, "news", c.news);
  if (const json* v = jfind(j, "feeds")) {
    if (v->is_null()) {
      c.feeds.clear();
    } else if (v->is_array()) {
      std::vector<std::string> feeds;
      bool ok = true;
      for (const auto& e : *v) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        feeds.push_back(e.get<std::string>());
      }
      if (ok) c.feeds = std::move(feeds);
    }
  }
  setStr(j, "gameFolder", c.gameFolder);
  setBool(j, "autoStart", c.autoStart);
  setBool(j, "aiOn", c.aiOn);
  setStr(j, "aiProvider", c.aiProvider);
  setStr(j, "aiKey", c.aiKey);
  setStr(j, "aiModel", c.aiModel);
  setBool(j, "videoOn", c.videoOn);
  setInt(j, "videoMaxMB", c.videoMaxMB);
  setStr(j, "hubURL", c.hubURL);
  setStr(j, "hubToken", c.hubToken);
  setStr(j, "hubID", c.hubID);
  setStr(j, "hubCode", c.hubCode);
  setStr(j, "hubFor", c.hubFor);
  setStr(j, "hubName", c.hubName);
  setStr(j, "hubDiscord", c.hubDiscord);
  setIdents(j, "hubAccounts", c.hubAccounts);
  setBool(j, "allowServerSigned", c.allowServerSigned);
  setBool(j, "voiceCalls", c.voiceCalls);
  setBool(j, "noImportPictures", c.noImport);
  setStr(j, "playerName", c.playerName);
  setStr(j, "farmName", c.farmName);
  setBool(j, "shareStats", c.shareStats);
  setIdents(j, "ids", c.ids);
}

void clampConfig(Config& c) {
  if (c.minutes < 5) c.minutes = 5;
  if (c.videoMaxMB < 1) c.videoMaxMB = 300;
}

Config loadConfig() {
  Config c = defaultConfig();
  fs::path dir = configDir();
  auto text = readFile(dir / "config.json", 16 << 20);
  if (!text) text = readFile(dir.parent_path() / "PellickLink" / "config.json", 16 << 20);
  if (text) {
    if (auto j = parseJSON(*text)) applyConfigJSON(c, *j);
  }
  clampConfig(c);
  return c;
}

Error saveConfig(const Config& c) {
  // One save at a time, so a rename never moves another save's half-written temporary file.
  static std::mutex saveMu;
  std::lock_guard<std::mutex> l(saveMu);
  fs::path dir = configDir();
  if (auto err = makeDirs(dir)) return err;
  return writeFileVia(dir / "config.json", dir / "config.json.tmp", dumpJSON(configToJSON(c), 2), fs::perms(0600));
}

std::string maskKey(std::string_view k) {
  std::string t = trimSpace(k);
  if (t.empty()) return {};
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  if (t.size() > 4) return bullets + t.substr(t.size() - 4);
  return bullets;
}

std::string hubURL(const Config& c) {
  std::string s = trimSpace(c.hubURL);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace tl
