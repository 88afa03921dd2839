#include "core/config.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

Config defaultConfig() { return Config{}; }

namespace {

// Every field of a remembered account, in the order of config.json; "discord" only when set.
struct IdentField {
  std::string_view key;
  std::string Ident::*member;
  bool omitEmpty = false;
};
constexpr IdentField kIdentFields[] = {
    {"token", &Ident::token}, {"id", &Ident::id},        {"code", &Ident::code},
    {"name", &Ident::name},   {"farm", &Ident::farm},    {"for", &Ident::forHub},
    {"discord", &Ident::discord, true},
};

}  // namespace

ojson identToJSON(const Ident& id) {
  ojson j = ojson::object();
  for (const IdentField& f : kIdentFields)
    if (!f.omitEmpty || !(id.*f.member).empty()) j[std::string(f.key)] = id.*f.member;
  return j;
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce it for aggregates

// Every setting of Config, in the order of config.json.
constexpr Setting kSettings[] = {
    {"place", &Config::place},
    {"lat", &Config::lat, Omit::Never, Secret::No, Panel::Editable, {}, Range{-90, 90}},
    {"lon", &Config::lon, Omit::Never, Secret::No, Panel::Editable, {}, Range{-180, 180}},
    {"minutes", &Config::minutes, Omit::Never, Secret::No, Panel::Editable, IntFloor{5, 5}},
    {"weather", &Config::weather},
    {"alerts", &Config::alerts},
    {"radar", &Config::radar},
    {"radarLoop", &Config::radarLoop},
    {"radarSite", &Config::radarSite},
    {"news", &Config::news},
    {"feeds", &Config::feeds},
    {"gameFolder", &Config::gameFolder},
    {"autoStart", &Config::autoStart},
    {"aiOn", &Config::aiOn},
    {"aiProvider", &Config::aiProvider},
    {"aiKey", &Config::aiKey, Omit::Never, Secret::Yes},
    {"aiModel", &Config::aiModel},
    {"videoOn", &Config::videoOn},
    {"videoMaxMB", &Config::videoMaxMB, Omit::Never, Secret::No, Panel::Editable, IntFloor{1, 300}},
    {"hubURL", &Config::hubURL},
    {"hubToken", &Config::hubToken, Omit::Never, Secret::Yes, Panel::Shown},
    {"hubID", &Config::hubID, Omit::Never, Secret::No, Panel::Shown},
    {"hubCode", &Config::hubCode, Omit::Never, Secret::No, Panel::Shown},
    {"hubFor", &Config::hubFor, Omit::Never, Secret::No, Panel::Shown},
    {"hubName", &Config::hubName, Omit::Never, Secret::No, Panel::Shown},
    {"hubDiscord", &Config::hubDiscord, Omit::WhenUnset, Secret::No, Panel::Shown},
    {"hubAccounts", &Config::hubAccounts, Omit::WhenUnset, Secret::No, Panel::Hidden},
    {"allowServerSigned", &Config::allowServerSigned, Omit::WhenUnset},
    {"voiceCalls", &Config::voiceCalls},
    {"noImportPictures", &Config::noImport},
    {"playerName", &Config::playerName},
    {"farmName", &Config::farmName},
    {"shareStats", &Config::shareStats},
    {"ids", &Config::ids, Omit::WhenUnset, Secret::No, Panel::Hidden},
};

// The number of members of an aggregate, found by how many values it can be brace-initialised
// from; keeps the list above in step with the record.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, class... A>
constexpr size_t memberCount() {
  if constexpr (requires { T{A{}..., AnyValue{}}; }) return memberCount<T, A..., AnyValue>();
  else return sizeof...(A);
}
static_assert(memberCount<Config>() == std::size(kSettings), "every member of Config needs a line in kSettings");

// ---- reading: a value of the wrong type leaves the field as it was ----

std::optional<int> asInt(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  int64_t n = v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX)) : v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return int(n);
}

std::optional<std::vector<std::string>> asTextList(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads v into the setting's member; false when v is not of the setting's type. Null empties a
// list or a map.
bool readSetting(Config& c, const Setting& s, const json& v) {
  return std::visit(
      Overloaded{
          [&](bool Config::*m) {
            if (!v.is_boolean()) return false;
            c.*m = v.get<bool>();
            return true;
          },
          [&](int Config::*m) {
            auto n = asInt(v);
            if (n) c.*m = *n;
            return n.has_value();
          },
          [&](double Config::*m) {
            if (!v.is_number()) return false;
            c.*m = v.get<double>();
            return true;
          },
          [&](std::string Config::*m) {
            if (!v.is_string()) return false;
            c.*m = v.get<std::string>();
            return true;
          },
          [&](std::vector<std::string> Config::*m) {
            if (v.is_null()) {
              (c.*m).clear();
              return true;
            }
            auto list = asTextList(v);
            if (list) c.*m = std::move(*list);
            return list.has_value();
          },
          [&](IdentMap Config::*m) {
            if (v.is_null()) {
              (c.*m).clear();
              return true;
            }
            if (!v.is_object()) return false;
            IdentMap map;
            for (auto it = v.begin(); it != v.end(); ++it)
              if (it->is_object()) map[it.key()] = identFromJSON(*it);
            c.*m = std::move(map);
            return true;
          },
      },
      s.member);
}

// What a member is called in a message about a value of the wrong type.
const char* typeName(const SettingMember& m) {
  return std::visit(Overloaded{
                        [](bool Config::*) { return "true or false"; },
                        [](int Config::*) { return "a whole number"; },
                        [](double Config::*) { return "a number"; },
                        [](std::string Config::*) { return "a text"; },
                        [](std::vector<std::string> Config::*) { return "a list of texts"; },
                        [](IdentMap Config::*) { return "an object"; },
                    },
                    m);
}

// ---- writing ----

bool isUnset(const Config& c, const SettingMember& m) {
  return std::visit(Overloaded{
                        [&](bool Config::*p) { return !(c.*p); },
                        [&](int Config::*p) { return c.*p == 0; },
                        [&](double Config::*p) { return c.*p == 0; },
                        [&](auto p) { return (c.*p).empty(); },
                    },
                    m);
}

ojson settingToJSON(const Config& c, const SettingMember& m) {
  return std::visit(Overloaded{
                        [&](IdentMap Config::*p) {
                          ojson o = ojson::object();
                          for (const auto& [k, v] : c.*p) o[k] = identToJSON(v);
                          return o;
                        },
                        [&](auto p) { return ojson(c.*p); },
                    },
                    m);
}

// The text a setting holds, or null for a setting of another type.
template <class C>
auto textMember(C& c, const SettingMember& m) -> decltype(&c.place) {
  auto p = std::get_if<std::string Config::*>(&m);
  return p ? &(c.**p) : nullptr;
}

}  // namespace

std::span<const Setting> configSettings() { return kSettings; }

Ident identFromJSON(const json& j) {
  Ident id;
  for (const IdentField& f : kIdentFields)
    if (const json* v = jfind(j, f.key); v && v->is_string()) id.*f.member = v->get<std::string>();
  return id;
}

ojson configToJSON(const Config& c) {
  ojson j = ojson::object();
  for (const Setting& s : kSettings) {
    if (s.omit == Omit::WhenUnset && isUnset(c, s.member)) continue;
    j[std::string(s.key)] = settingToJSON(c, s.member);
  }
  return j;
}

void applyConfigJSON(Config& c, const json& j) {
  if (!j.is_object()) return;
  for (const Setting& s : kSettings)
    if (const json* v = jfind(j, s.key)) (void)readSetting(c, s, *v);
}

void clampConfig(Config& c) {
  for (const Setting& s : kSettings) {
    if (!s.floor) continue;
    if (auto m = std::get_if<int Config::*>(&s.member); m && c.**m < s.floor->below) c.**m = s.floor->becomes;
  }
}

Config emptyConfig() {
  Config c;
  for (const Setting& s : kSettings) std::visit([&](auto m) { c.*m = {}; }, s.member);
  return c;
}

ojson panelConfigJSON(const Config& c) {
  ojson j = configToJSON(c);
  for (const Setting& s : kSettings) {
    if (s.panel == Panel::Hidden) {
      j.erase(std::string(s.key));
    } else if (s.secret == Secret::Yes) {
      const std::string* text = textMember(c, s.member);
      j[std::string(s.key)] = text ? maskKey(*text) : std::string();
    }
  }
  return j;
}

Result<Config> configFromPanelJSON(const json& posted) {
  if (!posted.is_object()) return fail("the settings must be a JSON object");
  Config c = emptyConfig();
  for (const Setting& s : kSettings) {
    const json* v = jfind(posted, s.key);
    if (v == nullptr || v->is_null()) continue;
    if (!readSetting(c, s, *v)) return fail(fmt::format("the setting {} must be {}", s.key, typeName(s.member)));
  }
  return c;
}

void keepStoredSettings(Config& posted, const Config& stored) {
  for (const Setting& s : kSettings) {
    if (s.panel != Panel::Editable) {
      std::visit([&](auto m) { posted.*m = stored.*m; }, s.member);
    } else if (s.secret == Secret::Yes) {
      std::string* text = textMember(posted, s.member);
      if (text && text->starts_with(kSecretMask)) *text = *textMember(stored, s.member);
    }
  }
}

bool settingsInRange(const Config& c) {
  for (const Setting& s : kSettings) {
    if (!s.range) continue;
    if (auto m = std::get_if<double Config::*>(&s.member)) {
      double v = c.**m;
      if (v < s.range->lo || v > s.range->hi) return false;
    }
  }
  return true;
}

namespace {

constexpr uint64_t kMaxConfigBytes = 16 << 20;

// The JSON object of a settings file, or nothing when it holds none (cut off by a crash,
// emptied, or written by something else).
std::optional<json> settingsObject(const std::string& text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Whether a settings object has the shape of ours: at least one of the settings, and each of
// them of its own type. Read leniently, a file of another shape would lose a setting (the hub
// token, say) without a word, and the next save would carry the loss into the spare copy too.
bool settingsShaped(const json& j) {
  Config scratch;
  bool any = false;
  for (const Setting& s : kSettings) {
    const json* v = jfind(j, s.key);
    if (!v) continue;
    if (!readSetting(scratch, s, *v)) return false;
    any = true;
  }
  return any;
}

// The settings of a file when it can be used as it is.
std::optional<json> readSettingsObject(const std::string& text) {
  auto j = settingsObject(text);
  if (!j || !settingsShaped(*j)) return std::nullopt;
  return j;
}

// Moves an unreadable settings file out of the way under a name nothing else uses, so the next
// save cannot write over what may still be recovered from it by hand.
fs::path setAside(const fs::path& file) {
  for (int i = 1; i < 1000; ++i) {
    fs::path to = file;
    to += fmt::format(".broken-{}", i);
    if (platform::pathExists(to)) continue;
    if (platform::renamePath(file, to)) return {};
    return to;
  }
  return {};
}

bool isSettingsFileName(std::string_view name) { return name == "config.json" || name == kConfigBackupName; }

// A save takes well under a second; a temporary file this old belongs to no running save.
constexpr std::chrono::minutes kStaleSaveAge{10};

}  // namespace

Config loadConfig(const fs::path& dir, std::string* note) {
  Config c = defaultConfig();
  // Temporary files of saves cut off by a crash or a power cut.
  ignore(sweepOwnFiles(
      dir, [](std::string_view name) { return isTempOf(name, isSettingsFileName); }, kStaleSaveAge, SystemTime()));
  const fs::path file = dir / "config.json";
  const fs::path backup = dir / kConfigBackupName;
  std::optional<json> got;
  auto text = readFile(file, kMaxConfigBytes);
  if (text) {
    std::optional<json> own = settingsObject(*text);
    if (own && settingsShaped(*own)) {
      applyConfigJSON(c, *own);
      clampConfig(c);
      return c;
    }
    // A torn, foreign or misshapen file: keep it aside and use the copy of the last good save;
    // without one, whatever of the file can be read, else the defaults.
    fs::path aside = setAside(file);
    if (auto bak = readFile(backup, kMaxConfigBytes)) got = readSettingsObject(*bak);
    const char* used = got ? "the copy of the last save is used"
                       : own ? "the settings in it that could be read are used"
                             : "the defaults are used";
    if (!got) got = std::move(own);
    if (note)
      *note = fmt::format("the settings file could not be read{}; {}",
                          aside.empty() ? "" : " (kept as " + pathToUTF8(aside.filename()) + ")", used);
    if (got) applyConfigJSON(c, *got);
    clampConfig(c);
    // What is used takes the file's place again, so the next start reads the same (a failure
    // leaves that start to the copy or the defaults once more).
    if (!aside.empty()) ignore(saveConfig(dir, c));
    return c;
  }
  if (platform::pathExists(file)) {
    // There but unreadable (locked, too large): left as it is, and the copy of the last save used.
    if (auto bak = readFile(backup, kMaxConfigBytes)) got = readSettingsObject(*bak);
  } else {
    // No settings file (a first start, or the player deleted it to start afresh): the older
    // edition's file, else the defaults. The spare copy is for a damaged file only.
    if (auto old = readFile(dir.parent_path() / "PellickLink" / "config.json", kMaxConfigBytes))
      if (auto j = parseJSON(*old)) got = std::move(*j);
  }
  if (got) applyConfigJSON(c, *got);
  clampConfig(c);
  return c;
}

Error saveConfig(const fs::path& dir, const Config& c) {
  // No folder named: nothing is written (never config.json in whatever the working folder is).
  if (dir.empty()) return Error("no settings folder");
  if (auto err = makeDirs(dir)) return err;
  const std::string text = dumpJSON(configToJSON(c), 2);
  // Each save goes through a temporary file of its own, so saves at the same time never move
  // each other's half-written file: the last rename wins with a whole file.
  if (auto err = writeFileAtomic(dir / "config.json", text, WriteKind::Durable, fs::perms(0600))) return err;
  // The second copy is written only once the first is safely on disk, so at every moment one of
  // the two holds a whole save.
  return writeFileAtomic(dir / kConfigBackupName, text, WriteKind::Durable, fs::perms(0600));
}

std::string maskKey(std::string_view k) {
  std::string t = trimSpace(k);
  if (t.empty()) return {};
  const std::string bullets(kSecretMask);
  if (t.size() > 4) return bullets + t.substr(t.size() - 4);
  return bullets;
}

std::string hubURL(const Config& c) {
  std::string s = trimSpace(c.hubURL);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace tl
