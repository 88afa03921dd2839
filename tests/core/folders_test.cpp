#include "core/folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "core/state.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) env.unset(v);
    env.set("HOME", (dir / "home").string());
  }
  fs::path game(const fs::path& base) const { return base / "Documents" / "My Games" / "FarmingSimulator2025"; }
  test::TempDir dir;
  test::EnvGuard env;
};

TEST_F(FoldersTest, CandidatesInOrder) {
  env.set("OneDrive", "/od");
  env.set("OneDriveConsumer", "");
  env.set("OneDriveCommercial", "/odc");
  auto c = gameFolderCandidates();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], game("/od"));
  EXPECT_EQ(c[1], game("/odc"));
  EXPECT_EQ(c[2], game(dir / "home" / "OneDrive"));
  EXPECT_EQ(c[3], game(dir / "home"));
}

TEST_F(FoldersTest, ChoosingTheGameFolder) {
  Config cfg;
  // Nothing exists: the last candidate, not found.
  auto g = findGameFolder(cfg);
  EXPECT_EQ(g.path, game(dir / "home"));
  EXPECT_FALSE(g.found);

  // The first existing candidate wins when none has modSettings.
  fs::create_directories(game(dir / "home" / "OneDrive"));
  fs::create_directories(game(dir / "home"));
  g = findGameFolder(cfg);
  EXPECT_EQ(g.path, game(dir / "home" / "OneDrive"));
  EXPECT_TRUE(g.found);

  // One with modSettings beats an earlier one without.
  fs::create_directories(game(dir / "home") / "modSettings");
  g = findGameFolder(cfg);
  EXPECT_EQ(g.path, game(dir / "home"));
  EXPECT_TRUE(g.found);

  // A set folder is the answer even when it does not exist.
  cfg.gameFolder = (dir / "nowhere").string();
  g = findGameFolder(cfg);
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
