// The settings record, its defaults and config.json.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tl {

// Default addresses; each is one named setting.
inline constexpr const char* kDefaultHubURL = "https://hub.tillvale.net";
inline constexpr const char* kDefaultNewsFeed = "https://www.usda.gov/rss/latest-releases.xml";

// One hub identity.
struct Ident {
  std::string token, id, code, name, farm, forHub, discord;
  bool operator==(const Ident&) const = default;
};

struct Config {
  std::string place = "Erick, OK";
  double lat = 35.2148;
  double lon = -99.8665;
  int minutes = 10;
  bool weather = true;
  bool alerts = true;
  bool radar = true;
  bool radarLoop = true;
  std::string radarSite;
  bool news = true;
  std::vector<std::string> feeds{kDefaultNewsFeed};
  std::string gameFolder;
  bool autoStart = false;
  bool aiOn = false;
  std::string aiProvider = "anthropic";
  std::string aiKey;
  std::string aiModel;
  bool videoOn = true;
  int videoMaxMB = 300;
  std::string hubURL = kDefaultHubURL;
  std::string hubToken;
  std::string hubID;
  std::string hubCode;
  std::string hubFor;
  std::string hubName;
  std::string hubDiscord;
  std::map<std::string, Ident> hubAccounts;
  bool allowServerSigned = false;
  bool voiceCalls = true;
  bool noImport = false;
  std::string playerName;
  std::string farmName;
  bool shareStats = true;
  std::map<std::string, Ident> ids;

  bool operator==(const Config&) const = default;
};

Config defaultConfig();
// TillvaleLink under APPDATA, else under the user's configuration folder, else relative.
std::filesystem::path configDir();
Config loadConfig();
Error saveConfig(const Config& c);
// The configured hub address, trimmed, without trailing "/".
std::string hubURL(const Config& c);
std::string maskKey(std::string_view k);

// The JSON forms (keys in field order; empty optional members omitted).
ojson identToJSON(const Ident& id);
Ident identFromJSON(const json& j);
ojson configToJSON(const Config& c);
// Applies the keys present in j over c; a key of the wrong type keeps c's value. No clamping.
void applyConfigJSON(Config& c, const json& j);
// minutes >= 5, videoMaxMB >= 1 (else 300).
void clampConfig(Config& c);

}  // namespace tl
