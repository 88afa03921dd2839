#include "core/folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "core/state.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

fs::path game(const fs::path& base) { return base / "Documents" / "My Games" / "FarmingSimulator2025"; }

class FoldersTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Home is dir/home; the game roots are home/OneDrive, then home.
  Folders folders = test::foldersUnder(dir.path());
};

// main reads the folders from the environment once; everything below is handed them.
TEST(FoldersFromEnv, SettingsStartupHomeAndGameRootsInOrder) {
  test::TempDir dir;
  test::EnvGuard env;
  const fs::path home = dir / "home";
  env.set("HOME", home.string());
  env.set("USERPROFILE", home.string());
  env.set("APPDATA", (dir / "appdata").string());
  env.set("OneDrive", "/od");
  env.set("OneDriveConsumer", "");
  env.set("OneDriveCommercial", "/odc");
  Folders f = foldersFromEnv();
  EXPECT_EQ(f.settings, dir / "appdata" / "TillvaleLink");
  EXPECT_EQ(f.startup, dir / "appdata" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup");
  EXPECT_EQ(f.home, home);
  EXPECT_EQ(f.oneDrive, fs::path("/od"));
  EXPECT_EQ(f.gameRoots, (std::vector<fs::path>{"/od", "/odc", home / "OneDrive", home}));
  auto c = gameFolderCandidates(f);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], game("/od"));
  EXPECT_EQ(c[1], game("/odc"));
  EXPECT_EQ(c[2], game(home / "OneDrive"));
  EXPECT_EQ(c[3], game(home));

  // Without APPDATA: the settings sit in the user's configuration folder, and no Startup folder
  // is named.
  env.unset("APPDATA");
  for (const char* v : {"OneDrive", "OneDriveCommercial"}) env.unset(v);
  if (!platform::kWindowsBuild) env.set("XDG_CONFIG_HOME", (dir / "xdg").string());
  f = foldersFromEnv();
  EXPECT_TRUE(f.startup.empty());
  EXPECT_TRUE(f.oneDrive.empty());
  EXPECT_EQ(f.gameRoots, (std::vector<fs::path>{home / "OneDrive", home}));
  EXPECT_FALSE(f.userConfig.empty());
  EXPECT_EQ(f.settings, f.userConfig / "TillvaleLink");
  if (!platform::kWindowsBuild) {
    EXPECT_EQ(f.userConfig, dir / "xdg");
  }
}

TEST(FoldersFromEnv, NoFoldersNoCandidates) {
  EXPECT_TRUE(gameFolderCandidates(Folders{}).empty());
  GameFolder g = findGameFolder(Config{}, Folders{});
  EXPECT_TRUE(g.path.empty());
  EXPECT_FALSE(g.found);
}

TEST_F(FoldersTest, ChoosingTheGameFolder) {
  Config cfg;
  // Nothing exists: the last candidate, not found.
  auto g = findGameFolder(cfg, folders);
  EXPECT_EQ(g.path, game(dir / "home"));
  EXPECT_FALSE(g.found);

  // The first existing candidate wins when none has modSettings.
  fs::create_directories(game(dir / "home" / "OneDrive"));
  fs::create_directories(game(dir / "home"));
  g = findGameFolder(cfg, folders);
  EXPECT_EQ(g.path, game(dir / "home" / "OneDrive"));
  EXPECT_TRUE(g.found);

  // One with modSettings beats an earlier one without.
  fs::create_directories(game(dir / "home") / "modSettings");
  g = findGameFolder(cfg, folders);
  EXPECT_EQ(g.path, game(dir / "home"));
  EXPECT_TRUE(g.found);

  // A set folder is the answer even when it does not exist.
  cfg.gameFolder = (dir / "nowhere").string();
  g = findGameFolder(cfg, folders);
  EXPECT_EQ(g.path, dir / "nowhere");
  EXPECT_FALSE(g.found);
}

TEST_F(FoldersTest, ModsFolderOverride) {
  fs::path g = dir / "game";
  fs::path other = dir / "other mods";
  fs::create_directories(other);
  struct Case {
    std::string xml;
    fs::path want;
  } cases[] = {
      {"<x><modsDirectoryOverride active=\"true\" directory=\"  " + other.string() + "  \" /></x>", other},
      {"<modsDirectoryOverride active=\"false\" directory=\"" + other.string() + "\"/>", g / "mods"},
      {"<modsDirectoryOverride active=\"true\" directory=\"" + (dir / "missing").string() + "\"/>", g / "mods"},
      {"<modsDirectoryOverride directory=\"" + other.string() + "\" active=\"true\"/>", g / "mods"},
      {"<modsDirectoryOverride active = \"true\" directory=\"" + other.string() + "\"/>", g / "mods"},
      {"<modsDirectoryOverride active=\"true\" directory=\"   \"/>", g / "mods"},
      {"<modsDirectoryOverride active=\"true\"\n\tdirectory=\"" + other.string() + "\"/>", other},
      {"<modsDirectoryOverride active=\"yes\" directory=\"a\"/><modsDirectoryOverride active=\"true\" directory=\"" +
           other.string() + "\"/>",
       other},
  };
  EXPECT_EQ(modsFolder(g), g / "mods");  // no gameSettings.xml
  for (const auto& c : cases) {
    fs::create_directories(g);
    std::ofstream(g / "gameSettings.xml") << c.xml;
    EXPECT_EQ(modsFolder(g), c.want) << c.xml;
  }
}

TEST(FindModsOverride, TakesTheDirectoryVerbatim) {
  std::string active, dirText;
  ASSERT_TRUE(findModsOverride("<modsDirectoryOverride active=\"true\" directory=\"C:\\a&amp;b\"", active, dirText));
  EXPECT_EQ(active, "true");
  EXPECT_EQ(dirText, "C:\\a&amp;b");
}

// The migration runs once for each program (each State).
TEST_F(FoldersTest, MigrationMovesTheOlderFolderOnce) {
  fs::path g = dir / "game";
  fs::create_directories(g / "modSettings" / kOldModFolderName);
  std::ofstream(g / "modSettings" / kOldModFolderName / "a.xml") << "a";
  State st;
  st.file.open(dir / "log.txt");
  migrateModFolderOnce(st, g);
  fs::path got = modDataFolder(g);
  EXPECT_EQ(got, g / "modSettings" / kModFolderName);
  EXPECT_TRUE(fs::exists(got / "a.xml"));
  EXPECT_FALSE(fs::exists(g / "modSettings" / kOldModFolderName));
  EXPECT_EQ(test::slurp(dir / "log.txt"), "moved " + pathToUTF8(g / "modSettings" / kOldModFolderName) + " -> " +
                                              pathToUTF8(got) + "\n");
  // A second call (and a later old folder) changes nothing.
  fs::create_directories(g / "modSettings" / kOldModFolderName);
  std::ofstream(g / "modSettings" / kOldModFolderName / "b.xml") << "b";
  migrateModFolderOnce(st, g);
  EXPECT_TRUE(fs::exists(g / "modSettings" / kOldModFolderName / "b.xml"));
  EXPECT_EQ(linkFolder(g), got / "link");
}

}  // namespace
}  // namespace tl

namespace tl {
namespace {

TEST(MigrateModFolder, MergesEntriesTheNewFolderLacks) {
  test::TempDir dir;
  fs::path g = dir / "game";
  fs::path oldDir = g / "modSettings" / kOldModFolderName;
  fs::path newDir = g / "modSettings" / kModFolderName;
  dir.write("game/modSettings/" + std::string(kOldModFolderName) + "/a.xml", "old a");
  dir.write("game/modSettings/" + std::string(kOldModFolderName) + "/b.xml", "old b");
  dir.write("game/modSettings/" + std::string(kModFolderName) + "/a.xml", "new a");
  migrateModFolder(g);
  EXPECT_EQ(test::slurp(newDir / "a.xml"), "new a");
  EXPECT_EQ(test::slurp(newDir / "b.xml"), "old b");
  EXPECT_EQ(test::slurp(oldDir / "a.xml"), "old a");
  EXPECT_FALSE(fs::exists(oldDir / "b.xml"));
}

}  // namespace
}  // namespace tl
