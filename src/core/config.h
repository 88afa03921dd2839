// The settings record, its defaults and config.json.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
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

// ---- one list of the settings ----
//
// Every setting is described once, in the order of config.json: its JSON key, the member of Config
// it lives in, and how the file and the control panel treat it. The file's forms, the panel's
// public form, the checks and carry-overs of a panel save and the empty record a save starts from
// are all worked out from this list.

using IdentMap = std::map<std::string, Ident>;
using SettingMember = std::variant<bool Config::*, int Config::*, double Config::*, std::string Config::*,
                                   std::vector<std::string> Config::*, IdentMap Config::*>;

// A secret is shown to the panel only in its masked form (maskKey).
enum class Secret { No, Yes };
// Hidden: not in the panel's form; Shown: in it, but a save keeps the stored value whatever is
// posted; Editable: in it and taken from a save (a secret posted in its masked form keeps the
// stored value).
enum class Panel { Hidden, Shown, Editable };

// An integer below `below` becomes `becomes`, when loading and when the panel saves.
struct IntFloor {
  int below;
  int becomes;
};
// A number the panel may only save within [lo, hi].
struct Range {
  double lo, hi;
};

struct Setting {
  std::string_view key;
  SettingMember member;
  Omit omit = Omit::Never;
  Secret secret = Secret::No;
  Panel panel = Panel::Editable;
  std::optional<IntFloor> floor;
  std::optional<Range> range;
};

// Every setting, in file order.
std::span<const Setting> configSettings();

// The display form of a masked secret starts with this.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022";

Config defaultConfig();
// The copy of the last good save, beside config.json.
inline constexpr const char* kConfigBackupName = "config.json.bak";
// Reads config.json of the settings folder dir over the defaults. A file holding no JSON object (cut off by a crash) is
// renamed aside, never overwritten, and the copy of the last good save is read instead; `note`
// then receives a line for the activity log. Never fails.
Config loadConfig(const std::filesystem::path& dir, std::string* note = nullptr);
// Writes config.json into the settings folder dir (through a temporary file of its own, flushed to the disk), then its second
// copy. Saves at the same time each leave a whole file; the last one wins.
Error saveConfig(const std::filesystem::path& dir, const Config& c);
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

// ---- the control panel's forms ----

// A record whose settings all start empty, zero or false.
Config emptyConfig();
// The settings as the panel may see them: secrets masked, hidden settings left out.
ojson panelConfigJSON(const Config& c);
// Checks a posted settings object (members matched regardless of case, an exact key first;
// unknown members ignored, null leaves a member as it is) and reads it over emptyConfig(). A member
// of the wrong type is an error naming the setting. Not clamped.
Result<Config> configFromPanelJSON(const json& posted);
// Puts back into a posted record what the panel may not change: every setting that is not
// editable, and a secret posted in its masked form.
void keepStoredSettings(Config& posted, const Config& stored);
// True when every number with a range lies inside it.
bool settingsInRange(const Config& c);

}  // namespace tl
