/*
 * Checks that the settings record survives being saved, loaded, damaged and edited through the
 * panel. The ConfigTest tests work on real files in a temporary folder: they write config.json
 * through saveConfig or by hand and look at what loadConfig makes of it. The SettingsList tests
 * touch no files; they go by configSettings() and compare the file's JSON, the panel's JSON and
 * the record with one another. A save from the panel takes two steps in a fixed order:
 * configFromPanelJSON reads the post, then keepStoredSettings puts back what the panel may not
 * change.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <set>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // Not created here: a first save has to make the folder itself, and SaveFailureIsReturned puts a
  // file in its place.
  fs::path settings() const { return dir / "TillvaleLink"; }
  // The names of the settings folder that end in ".tmp".
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(settings()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  test::TempDir dir;
};

TEST_F(ConfigTest, NoFileGivesEveryDefault) {
  Config c = loadConfig(settings());
  EXPECT_EQ(c, defaultConfig());
  EXPECT_EQ(c.place, "Erick, OK");
  EXPECT_DOUBLE_EQ(c.lat, 35.2148);
  EXPECT_DOUBLE_EQ(c.lon, -99.8665);
  EXPECT_EQ(c.minutes, 10);
  ASSERT_EQ(c.feeds.size(), 1u);
  EXPECT_EQ(c.feeds[0], kDefaultNewsFeed);
  EXPECT_EQ(c.aiProvider, "anthropic");
  EXPECT_EQ(c.hubURL, kDefaultHubURL);
  EXPECT_EQ(c.videoMaxMB, 300);
  EXPECT_TRUE(c.shareStats && c.voiceCalls && c.videoOn && c.radar);
}

TEST_F(ConfigTest, FileContentsAndClamps) {
  // minutes below 5 are raised to 5, and a videoMaxMB of 0 becomes 300. The 20000 nested brackets
  // must neither exhaust the stack nor count as settings. A check that uses ASSERT leaves just its
  // own lambda.
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"minutes": 2})", [](const Config& c) { EXPECT_EQ(c.minutes, 5); }},
      {R"({"minutes": 5})", [](const Config& c) { EXPECT_EQ(c.minutes, 5); }},
      {R"({"videoMaxMB": 0})", [](const Config& c) { EXPECT_EQ(c.videoMaxMB, 300); }},
      {R"({"place":"Lincoln, NE"})",
       [](const Config& c) {
         EXPECT_EQ(c.place, "Lincoln, NE");
         EXPECT_TRUE(c.radar);
         EXPECT_TRUE(c.shareStats);
       }},
      // A cut-off file: all defaults.
      {R"({"place":"Lincoln, NE", "minu)", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      // A wrongly typed key keeps its default; the others still apply.
      {R"({"minutes":"often","radar":false,"lat":"north","place":"Ord, NE","feeds":[1,2]})",
       [](const Config& c) {
         EXPECT_EQ(c.minutes, 10);
         EXPECT_FALSE(c.radar);
         EXPECT_DOUBLE_EQ(c.lat, 35.2148);
         EXPECT_EQ(c.place, "Ord, NE");
         // One element that is no text rejects the whole list, so the default feeds stay.
         EXPECT_EQ(c.feeds, defaultConfig().feeds);
       }},
      {R"({"minutes": 12.5, "videoMaxMB": 7})",
       [](const Config& c) {
         // 12.5 is not cut to 12: it counts as the wrong type, and the default 10 stays.
         EXPECT_EQ(c.minutes, 10);
         EXPECT_EQ(c.videoMaxMB, 7);
       }},
      {R"([1,2,3])", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {"\xff\xfe garbage", [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {std::string(20000, '[') + std::string(20000, ']'), [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
      {R"({"ids":{"p1":{"token":"t","id":"i","code":"c","name":"n","farm":"f","for":"h"}},"noImportPictures":true})",
       [](const Config& c) {
         ASSERT_EQ(c.ids.count("p1"), 1u);
         // The file's key is "for", which C++ reserves as a keyword, so the member has another
         // name; noImportPictures likewise fills noImport.
         EXPECT_EQ(c.ids.at("p1").forHub, "h");
         EXPECT_TRUE(c.noImport);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // A folder for each case: a load may set a file aside and write config.json anew, which must
    // not reach the next case.
    test::TempDir local;
    local.write("TillvaleLink/config.json", c.text);
    c.check(loadConfig(local / "TillvaleLink"));
  }
}

TEST_F(ConfigTest, OlderEditionFolderIsReadButNeverWritten) {
  auto old = dir.write("PellickLink/config.json", R"({"place":"Old Town"})");
  Config c = loadConfig(settings());
  EXPECT_EQ(c.place, "Old Town");
  c.minutes = 20;
  ASSERT_FALSE(saveConfig(settings(), c));
  EXPECT_TRUE(fs::exists(settings() / "config.json"));
  EXPECT_EQ(test::slurp(old), R"({"place":"Old Town"})");
  // Once the new file exists it is the one that is read, or minutes would be the default 10 again.
  EXPECT_EQ(loadConfig(settings()).minutes, 20);
}

TEST_F(ConfigTest, SaveWritesOwnerOnlyFileInKeyOrderWithOmissions) {
  Config c = defaultConfig();
  ASSERT_FALSE(saveConfig(settings(), c));
  auto path = settings() / "config.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Read and write for the owner and nothing for others, because the file holds the hub token and
  // the AI key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tempFiles().empty());
  std::string text = test::slurp(path);
  for (const char* absent : {"hubDiscord", "hubAccounts", "allowServerSigned", "\"ids\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // Every other key, in field order.
  const char* keys[] = {"place", "lat", "lon", "minutes", "weather", "alerts", "radar", "radarLoop", "radarSite",
                        "news", "feeds", "gameFolder", "autoStart", "aiOn", "aiProvider", "aiKey", "aiModel",
                        "videoOn", "videoMaxMB", "hubURL", "hubToken", "hubID", "hubCode", "hubFor", "hubName",
                        "voiceCalls", "noImportPictures", "playerName", "farmName", "shareStats"};
  // The positions must rise strictly. Starting from 0 is fine, as a brace, a line break and two
  // blanks come before the first key.
  size_t at = 0;
  for (const char* k : keys) {
    size_t pos = text.find(std::string("\"") + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  EXPECT_NE(text.find("\n  \"place\": \"Erick, OK\""), std::string::npos) << "two-blank indentation";

  // These four are left out of the file while unset; once set they must be written, in their
  // places among the other keys.
  c.hubDiscord = "farmer#1";
  c.allowServerSigned = true;
  c.ids["p2"] = Ident{"tok", "id2", "c2", "Ann", "Hill", "https://h", ""};
  c.hubAccounts["https://old"] = Ident{"t", "i", "c", "n", "", "https://old", "d"};
  ASSERT_FALSE(saveConfig(settings(), c));
  EXPECT_EQ(loadConfig(settings()), c);
  text = test::slurp(path);
  EXPECT_LT(text.find("\"hubDiscord\""), text.find("\"hubAccounts\""));
  EXPECT_LT(text.find("\"allowServerSigned\""), text.find("\"voiceCalls\""));
}

TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAHalfFile) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([this, i] {
      Config c = defaultConfig();
      c.place = std::string(5000 + i, 'a' + char(i));
      for (int k = 0; k < 20; ++k) EXPECT_FALSE(saveConfig(settings(), c));
    });
  for (auto& t : ts) t.join();
  Config got = loadConfig(settings());
  // Whichever save came last is fine, but the default place would mean that no whole file was
  // found.
  EXPECT_NE(got.place, defaultConfig().place);
  EXPECT_TRUE(tempFiles().empty());
}

// A save cut off by a crash leaves its temporary file; the next start removes it once it is
// old, and leaves a fresh one (a save under way) and files of other names alone.
TEST_F(ConfigTest, LoadSweepsOldTemporaryFilesOfSaves) {
  ASSERT_FALSE(saveConfig(settings(), defaultConfig()));
  // An hour back counts as old; the file with old set to false keeps the time of its writing just
  // now.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool old;
    bool kept;
  };
  // Swept are old files named after config.json or its copy with two further parts before .tmp.
  // The notes.json one has another base name, and config.json.tmp lacks those parts, so both stay
  // however old they are.
  const Case cases[] = {
      {"config.json.1a2b.3c.tmp", true, false},
      {"config.json.bak.1a2b.4.tmp", true, false},
      {"config.json.1a2b.5.tmp", false, true},
      {"notes.json.1a2b.6.tmp", true, true},
      {"config.json.tmp", true, true},
  };
  for (const Case& k : cases) {
    auto path = dir.write(std::string("TillvaleLink/") + k.name, "{\"place\":");
    if (k.old) fs::last_write_time(path, old);
  }
  (void)loadConfig(settings());
  for (const Case& k : cases) EXPECT_EQ(fs::exists(settings() / k.name), k.kept) << k.name;
}

// A save leaves a second copy; a settings file cut off or emptied by a crash is kept aside under
// a new name (never overwritten) and the copy of the last good save is read instead, so the hub
// token is not lost.
TEST_F(ConfigTest, TornSettingsFileFallsBackToTheLastGoodSave) {
  Config c = defaultConfig();
  c.hubToken = "tok-precious";
  c.place = "Lincoln, NE";
  ASSERT_FALSE(saveConfig(settings(), c));
  EXPECT_EQ(test::slurp(settings() / "config.json.bak"), test::slurp(settings() / "config.json"));
  EXPECT_EQ((fs::status(settings() / "config.json.bak").permissions() & fs::perms::all), fs::perms(0600));

  const std::string whole = test::slurp(settings() / "config.json");
  // The last two are readable JSON objects, and the place "Elsewhere" could even be used, but with
  // a good copy at hand the whole file is given up in favour of it.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut off", whole.substr(0, whole.size() / 2)},
      {"emptied", ""},
      {"zeros", std::string(200, '\0')},
      {"not an object", "[1, 2]"},
      // Valid JSON of the wrong shape: a setting of the wrong type, or none of the settings.
      {"token of the wrong type", R"({"hubToken": {"t": 1}, "place": "Elsewhere"})"},
      {"another program's file", R"({"settings": {"hubToken": "tok-precious"}})"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Replaces just config.json; the copy from the save above stays and serves the whole list.
    dir.write("TillvaleLink/config.json", tc.text);
    std::string note;
    Config got = loadConfig(settings(), &note);
    EXPECT_EQ(got, c);
    EXPECT_NE(note.find("last save"), std::string::npos) << note;
    // Each torn file is kept under its own name.
    ++n;
    // The numbers go up from 1 as earlier files are kept: six cases leave broken-1 to broken-6.
    fs::path aside = settings() / fmt::format("config.json.broken-{}", n);
    EXPECT_EQ(test::slurp(aside), tc.text);
    EXPECT_NE(note.find(aside.filename().string()), std::string::npos) << note;
    // The copy took the file's place: the next start finds the settings, and the next save keeps
    // the token in both.
    EXPECT_EQ(test::slurp(settings() / "config.json"), whole);
    EXPECT_EQ(loadConfig(settings()), c);
  }
  ASSERT_FALSE(saveConfig(settings(), c));
  EXPECT_EQ(loadConfig(settings()), c);
  EXPECT_NE(test::slurp(settings() / "config.json.bak").find("tok-precious"), std::string::npos);
  for (int i = 1; i <= n; ++i) EXPECT_TRUE(fs::exists(settings() / fmt::format("config.json.broken-{}", i)));
}

TEST_F(ConfigTest, TornFileWithoutACopyGivesDefaultsAndNeverTheOlderEdition) {
  dir.write("PellickLink/config.json", R"({"place":"Old Town"})");
  dir.write("TillvaleLink/config.json", R"({"place":"Lin)");
  std::string note;
  // A torn file is still a file of this edition, so the older folder isn't consulted; a missing
  // file, by contrast, falls back to it.
  EXPECT_EQ(loadConfig(settings(), &note), defaultConfig());
  EXPECT_NE(note.find("defaults"), std::string::npos) << note;
  EXPECT_TRUE(fs::exists(settings() / "config.json.broken-1"));
  // A good file reads as before, with nothing to report.
  dir.write("TillvaleLink/config.json", R"({"place":"Lincoln, NE"})");
  note.clear();
  EXPECT_EQ(loadConfig(settings(), &note).place, "Lincoln, NE");
  EXPECT_EQ(note, "");
}

TEST_F(ConfigTest, MisshapenFileWithoutACopyKeepsWhatCanBeRead) {
  dir.write("TillvaleLink/config.json", R"({"place":"Ord, NE","minutes":"often"})");
  std::string note;
  // Without a copy the readable settings are used one by one: place is taken and minutes falls
  // back to 10. The file is set aside all the same.
  Config got = loadConfig(settings(), &note);
  EXPECT_EQ(got.place, "Ord, NE");
  EXPECT_EQ(got.minutes, 10);
  EXPECT_NE(note.find("config.json.broken-1"), std::string::npos) << note;
  EXPECT_EQ(loadConfig(settings()), got) << "what was used is in the file again";
}

TEST_F(ConfigTest, ADeletedSettingsFileIsNotBroughtBackFromTheCopy) {
  Config c = defaultConfig();
  c.hubToken = "tok-old";
  c.place = "Lincoln, NE";
  ASSERT_FALSE(saveConfig(settings(), c));
  // The copy from the save stays behind. It is used for a damaged file, not for a missing one, so
  // the token doesn't return after a deletion.
  fs::remove(settings() / "config.json");
  EXPECT_EQ(loadConfig(settings()), defaultConfig());
  // The older edition's file is read, as on a first start.
  dir.write("PellickLink/config.json", R"({"place":"Old Town"})");
  EXPECT_EQ(loadConfig(settings()).place, "Old Town");
  EXPECT_EQ(loadConfig(settings()).hubToken, "");
}

TEST_F(ConfigTest, SaveFailureIsReturned) {
  dir.write("TillvaleLink", "a file where the folder should be");
  EXPECT_TRUE(saveConfig(settings(), defaultConfig()));
  // No folder named: an error, and nothing is written where the program happens to run.
  EXPECT_TRUE(saveConfig({}, defaultConfig()));
  EXPECT_FALSE(fs::exists("config.json"));
}

TEST(MaskKey, ShowsOnlyTheLastFourBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  sk-abcdef1234  ", "\u2022\u2022\u2022\u20221234"},
      {"abcd", "\u2022\u2022\u2022\u2022"},
      {"a", "\u2022\u2022\u2022\u2022"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.in), c.want) << c.in;
}


// ---- the settings list: every form of the record is worked out from it ----

// Gives the setting a value that differs from the default and passes every clamp and range.
void changeSetting(Config& c, const Setting& s) {
  // The key becomes part of the text, list and map values, so two settings of one such type don't
  // get the same value and a mix-up of members shows.
  const std::string key(s.key);
  // s.member is a variant of pointers to members of Config, so c.*m is the field itself. minutes
  // goes from 10 to 27, videoMaxMB from 300 to 317, lat from 35.2148 to 36.4648 and lon from
  // -99.8665 to -98.6165, none of which a clamp or range touches. The last branch takes the maps.
  std::visit(
      [&](auto m) {
        using T = std::remove_reference_t<decltype(c.*m)>;
        if constexpr (std::is_same_v<T, bool>) c.*m = !(c.*m);
        else if constexpr (std::is_same_v<T, int>) c.*m += 17;
        else if constexpr (std::is_same_v<T, double>) c.*m += 1.25;
        else if constexpr (std::is_same_v<T, std::string>) c.*m = "value of " + key + " 9876";
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) c.*m = {"https://a.example/" + key, "b"};
        else c.*m = {{"https://" + key, Ident{"t-" + key, "i", "c", "n", "f", "https://h", "d"}}};
      },
      s.member);
}

// The setting's value in the file's form; null when the file leaves it out.
ojson fileValue(const Config& c, std::string_view key) {
  ojson j = configToJSON(c);
  auto it = j.find(std::string(key));
  return it == j.end() ? ojson(nullptr) : *it;
}

const std::string* secretText(const Config& c, const Setting& s) {
  // Gives null for a setting that is no text. The pointer leads into c, so it is good only as long
  // as c lives.
  auto m = std::get_if<std::string Config::*>(&s.member);
  return m ? &(c.**m) : nullptr;
}

TEST(SettingsList, EveryKeyRoundTripsThroughItsOwnMemberOnly) {
  const Config base = defaultConfig();
  std::set<std::string_view> keys;
  for (const Setting& s : configSettings()) {
    SCOPED_TRACE(std::string(s.key));
    EXPECT_TRUE(keys.insert(s.key).second) << "key listed twice";
    Config want = base;
    changeSetting(want, s);
    // If the record's comparison missed this member, the equality checks below would pass without
    // testing it.
    ASSERT_NE(want, base) << "the member is not part of the record's comparison";

    // Only this key's value differs in the file's form.
    for (const Setting& t : configSettings()) {
      if (t.key == s.key) continue;
      EXPECT_EQ(fileValue(want, t.key), fileValue(base, t.key)) << "also changed " << t.key;
    }
    ASSERT_NE(fileValue(want, s.key), fileValue(base, s.key));

    // Written out and read back whole, and from this one key alone.
    auto text = dumpJSON(configToJSON(want), 2);
    auto whole = parseJSON(text);
    ASSERT_TRUE(whole);
    Config got = base;
    applyConfigJSON(got, *whole);
    EXPECT_EQ(got, want);
    Config alone = base;
    // With one key alone applied to the defaults, the result must equal the fully changed record,
    // so reading a key touches its own member and no other.
    applyConfigJSON(alone, json{{std::string(s.key), json(fileValue(want, s.key))}});
    EXPECT_EQ(alone, want);
  }
}

TEST(SettingsList, OmittedKeysAreLeftOutOnlyWhenUnset) {
  const ojson zero = configToJSON(emptyConfig());
  for (const Setting& s : configSettings()) {
    SCOPED_TRACE(std::string(s.key));
    auto it = zero.find(std::string(s.key));
    if (s.omit == Omit::WhenUnset) {
      EXPECT_EQ(it, zero.end());
      continue;
    }
    // The key has to be in the file even with an empty value. If radar were dropped when false,
    // the next load would take the default, which is true.
    ASSERT_NE(it, zero.end());
    // A zero record holds nothing: false, 0, "" or [].
    EXPECT_TRUE(*it == false || *it == 0 || *it == "" || *it == ojson::array()) << it->dump();
  }
}

TEST(SettingsList, PanelFormMasksSecretsAndLeavesOutHiddenSettings) {
  Config c = defaultConfig();
  for (const Setting& s : configSettings()) changeSetting(c, s);
  const ojson file = configToJSON(c);
  const ojson panel = panelConfigJSON(c);
  const std::string dumped = panel.dump();
  std::vector<std::string> wantOrder;
  for (const Setting& s : configSettings()) {
    SCOPED_TRACE(std::string(s.key));
    const std::string key(s.key);
    if (s.panel == Panel::Hidden) {
      EXPECT_FALSE(panel.contains(key));
      continue;
    }
    wantOrder.push_back(key);
    ASSERT_TRUE(panel.contains(key));
    if (s.secret == Secret::Yes) {
      const std::string* text = secretText(c, s);
      ASSERT_NE(text, nullptr) << "a secret must be a text";
      EXPECT_EQ(panel.at(key), maskKey(*text));
      // Searches the whole panel text, so a secret that came out under another key would be found
      // too.
      EXPECT_EQ(dumped.find(*text), std::string::npos) << "secret in the clear";
      // A posted text with this mask at its front counts as an unchanged secret when the panel
      // saves.
      EXPECT_TRUE(panel.at(key).get<std::string>().starts_with(kSecretMask));
    } else {
      EXPECT_EQ(panel.at(key), file.at(key));
    }
  }
  std::vector<std::string> order;
  for (auto it = panel.begin(); it != panel.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, wantOrder);
}

TEST(SettingsList, PanelSaveTakesEditableSettingsAndKeepsTheRest) {
  Config stored = defaultConfig();
  for (const Setting& s : configSettings()) changeSetting(stored, s);
  Config edited = defaultConfig();  // differs from stored in every setting
  edited.hubAccounts = {{"https://forged", Ident{"forged"}}};
  edited.ids = {{"p9", Ident{"forged"}}};

  // The panel posts back what it was shown, edited; secrets still masked.
  ojson shown = panelConfigJSON(edited);
  // The mask of "shown-secret" ends in "cret" while the stored secrets end in "9876", so a masked
  // text must be recognised by its front and not by comparing it with the stored secret's mask.
  for (const Setting& s : configSettings())
    if (s.secret == Secret::Yes) shown[std::string(s.key)] = maskKey("shown-secret");
  json body = json::parse(shown.dump());
  body["ids"] = json(configToJSON(edited)["ids"]);
  body["hubAccounts"] = json(configToJSON(edited)["hubAccounts"]);
  auto posted = configFromPanelJSON(body);
  ASSERT_TRUE(posted) << posted.error().message();
  // Comes after parsing, because the parsed record shows which secrets were posted masked; those
  // and the settings the panel may not edit are taken from stored.
  keepStoredSettings(*posted, stored);
  for (const Setting& s : configSettings()) {
    SCOPED_TRACE(std::string(s.key));
    // The rule in one line: the post wins for editable settings that are no secrets, the stored
    // value for the rest. Editable secrets belong to the rest here because they were posted
    // masked.
    const Config& from = (s.panel == Panel::Editable && s.secret == Secret::No) ? edited : stored;
    EXPECT_EQ(fileValue(*posted, s.key), fileValue(from, s.key));
  }

  // A secret posted in the clear replaces the stored one, and an empty one clears it.
  for (const Setting& s : configSettings()) {
    if (s.secret == Secret::No) continue;
    SCOPED_TRACE(std::string(s.key));
    for (std::string value : {"typed-in-new-secret", ""}) {
      auto p = configFromPanelJSON(json{{std::string(s.key), value}});
      ASSERT_TRUE(p);
      keepStoredSettings(*p, stored);
      // An empty text is not a mask and so clears the secret. A secret the panel may not edit
      // keeps its stored value whatever was posted.
      EXPECT_EQ(*secretText(*p, s), s.panel == Panel::Editable ? value : *secretText(stored, s));
    }
  }
}

TEST(SettingsList, PanelSaveRefusesAValueOfTheWrongType) {
  struct Case {
    json value;
    std::string want;  // message for a setting of that type; empty when accepted
  };
  // The whole-number limits are those of a 32-bit int: 2147483647 is accepted, while 2147483648
  // and -2147483649 are refused and not wrapped round. A double setting takes a whole 7, and a
  // list is refused for a single element that is no text.
  std::map<std::string, std::vector<Case>> byType = {
      {"bool", {{"yes", "true or false"}, {1, "true or false"}, {true, ""}}},
      {"int",
       {{1.5, "a whole number"}, {"10", "a whole number"}, {2147483648LL, "a whole number"},
        {-2147483649LL, "a whole number"}, {2147483647, ""}}},
      {"double", {{"north", "a number"}, {false, "a number"}, {7, ""}}},
      {"text", {{7, "a text"}, {json::array({"a"}), "a text"}, {"x", ""}}},
      {"list", {{json::array({"a", 1}), "a list of texts"}, {"a", "a list of texts"}, {json::array(), ""}}},
      {"map", {{json::array({1}), "an object"}, {"m", "an object"}, {json::object(), ""}}},
  };
  for (const Setting& s : configSettings()) {
    // Finds the table's row from the member's C++ type. A type not named here would be treated as
    // a map.
    const char* type = std::visit(
        [](auto m) {
          using T = std::remove_cvref_t<decltype(std::declval<Config&>().*m)>;
          if constexpr (std::is_same_v<T, bool>) return "bool";
          else if constexpr (std::is_same_v<T, int>) return "int";
          else if constexpr (std::is_same_v<T, double>) return "double";
          else if constexpr (std::is_same_v<T, std::string>) return "text";
          else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list";
          else return "map";
        },
        s.member);
    for (const Case& c : byType.at(type)) {
      SCOPED_TRACE(std::string(s.key) + " = " + c.value.dump());
      // Matched regardless of case, as the panel's page may spell it.
      std::string upper(s.key);
      for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& key : {std::string(s.key), upper}) {
        // unknownMember goes along to show that a member that is no setting is ignored.
        auto got = configFromPanelJSON(json{{key, c.value}, {"unknownMember", 1}});
        if (c.want.empty()) {
          EXPECT_TRUE(got);
        } else {
          ASSERT_FALSE(got);
          // The message spells the key as in the list, also when it came in capitals.
          EXPECT_EQ(got.error().message(), "the setting " + std::string(s.key) + " must be " + c.want);
        }
      }
    }
    // Null leaves the member empty, as if it were missing.
    auto nulled = configFromPanelJSON(json{{std::string(s.key), nullptr}});
    ASSERT_TRUE(nulled);
    EXPECT_EQ(*nulled, emptyConfig());
  }
  for (json bad : {json::array(), json("text"), json(nullptr)}) {
    auto got = configFromPanelJSON(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the settings must be a JSON object");
  }
}

TEST(SettingsList, ClampsAndRanges) {
  struct Case {
    std::function<void(Config&)> set;
    std::function<bool(const Config&)> clamped;
    bool inRange;
  } cases[] = {
      {[](Config& c) { c.minutes = 4; }, [](const Config& c) { return c.minutes == 5; }, true},
      {[](Config& c) { c.minutes = 5; }, [](const Config& c) { return c.minutes == 5; }, true},
      {[](Config& c) { c.minutes = -40; }, [](const Config& c) { return c.minutes == 5; }, true},
      {[](Config& c) { c.videoMaxMB = 0; }, [](const Config& c) { return c.videoMaxMB == 300; }, true},
      {[](Config& c) { c.videoMaxMB = 1; }, [](const Config& c) { return c.videoMaxMB == 1; }, true},
      {[](Config& c) { c.lat = 90; }, [](const Config& c) { return c.lat == 90; }, true},
      {[](Config& c) { c.lat = -90.0001; }, [](const Config& c) { return c.lat == -90.0001; }, false},
      {[](Config& c) { c.lon = -180; }, [](const Config& c) { return c.lon == -180; }, true},
      {[](Config& c) { c.lon = 180.5; }, [](const Config& c) { return c.lon == 180.5; }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Config c = defaultConfig();
    cases[i].set(c);
    // Checked before clamping, so minutes of -40 still count as in range: the cases that fail here
    // are lat and lon beyond 90 and 180, and the limits themselves pass. clampConfig in turn
    // corrects minutes and videoMaxMB and leaves lat and lon as they are.
    EXPECT_EQ(settingsInRange(c), cases[i].inRange);
    clampConfig(c);
    EXPECT_TRUE(cases[i].clamped(c));
  }
}

}  // namespace
}  // namespace tl
