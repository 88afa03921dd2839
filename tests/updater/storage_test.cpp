/*
 * Checks the storage report and the clearing of downloaded data on real files in a temporary game
 * folder. storageInfo gives an ordered list of named values, which asMap turns into a map for
 * lookups by name. storageClear returns the number of bytes it freed or an error when it refuses,
 * and the tests compare that number with the files that are left. Write times are set back by age,
 * because clearing the cache spares recent files.
 */
#include "updater/storage.h"

#include <gtest/gtest.h>

#include <map>

#include "updater/download.h"
#include "updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::UpdWorld;

std::map<std::string, std::string> asMap(const std::vector<Field>& f) {
  std::map<std::string, std::string> m;
  for (const auto& x : f) m[x.name] = x.value;
  return m;
}

// Reckons with the clock of file times, whose epoch may differ from that of the system clock.
void age(const fs::path& p, std::chrono::minutes by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(Storage, DirSizeSkipsOnlyDirectSubfoldersAndLinks) {
  test::TempDir t;
  t.write("a.txt", "12345");
  t.write("photos/p.png", "123");
  t.write("deep/photos/q.png", "1234567");
  fs::create_symlink(t / "a.txt", t / "link.txt");
  fs::create_directory_symlink(t / "deep", t / "linkdir");
  FolderSize s = dirSize(t.path(), {"photos"});
  // 5 bytes of a.txt and 7 of q.png. The photos folder directly below the root is left out, the
  // one inside deep is counted, and the links add nothing.
  EXPECT_EQ(s.bytes, 12);
  EXPECT_EQ(s.files, 2);
  // A missing folder counts as empty and is no error.
  EXPECT_EQ(dirSize(t / "missing").files, 0);
}

TEST(Storage, ReportFieldsInOrder) {
  UpdWorld w;
  w.install("1.0");
  w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/config.xml", "1234");
  w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/photos/a.png", "12");
  w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/link/thumbs/t.png", "123");
  w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/link/social.xml", "1234567");
  w.tmp.write("game/YeltTillvaleUpdate/download.json", "{}");
  auto f = storageInfo(w.game);
  std::vector<std::string> names;
  for (const auto& x : f) names.push_back(x.name);
  std::vector<std::string> want;
  // Seven groups of three fields and then four for the mod, 25 names in a fixed order.
  for (const char* g : {"settings", "photos", "music", "videos", "linkcache", "link", "updates"})
    for (const char* s : {"_path", "_bytes", "_files"}) want.push_back(std::string(g) + s);
  for (const char* s : {"mod_bytes", "mod_kind", "mod_path", "mod_version"}) want.push_back(s);
  EXPECT_EQ(names, want);
  auto m = asMap(f);
  // Just config.xml: photos and link lie in the same folder but are reported in groups of their
  // own.
  EXPECT_EQ(m["settings_bytes"], "4");
  EXPECT_EQ(m["photos_bytes"], "2");
  EXPECT_EQ(m["linkcache_bytes"], "3");
  // The cache is a part of link, so t.png is counted here again, beside social.xml.
  EXPECT_EQ(m["link_files"], "2");
  EXPECT_EQ(m["updates_bytes"], "2");
  EXPECT_EQ(m["mod_bytes"], std::to_string(fs::file_size(w.installedZip())));
  EXPECT_EQ(m["mod_kind"], "zip");
  EXPECT_EQ(m["mod_version"], "1.0");
  // An unzipped mod: no mod_bytes, and its camera pictures count as photos.
  fs::remove(w.installedZip());
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc("2"));
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/camera/c.png", "1234");
  m = asMap(storageInfo(w.game));
  // Looking the name up with [] would insert it with an empty value, so its absence is tested with
  // count.
  EXPECT_EQ(m.count("mod_bytes"), 0u);
  // 2 bytes from the settings folder and 4 from the camera folder.
  EXPECT_EQ(m["photos_bytes"], "6");
  EXPECT_EQ(m["mod_kind"], "folder");
}

TEST(Storage, ClearingUpdatesAndCaches) {
  UpdWorld w;
  w.install("1.0");
  auto backup = w.tmp.write("game/YeltTillvaleUpdate/backup/QZ25_Tillvale_Mod_v0.9_x.zip", "12345");
  w.tmp.write("game/YeltTillvaleUpdate/backup/modstore/other.zip", "123");
  w.tmp.write("game/YeltTillvaleUpdate/" + std::string(kPartName), "12");
  w.tmp.write("game/YeltTillvaleUpdate/download.json", "{}");
  w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", "staged");
  w.tmp.write("game/YeltTillvaleUpdate/ready.json", "{}");
  w.tmp.write("game/YeltTillvaleUpdate/modstore/x.zip", "keep");
  {
    Lock l(w.upd.mu);
    // Set by hand to stand for a running transfer, whose part file must not be deleted under it.
    w.upd.downloading = true;
  }
  EXPECT_EQ(storageClear(w.d, w.game, "updates").error().message(), "a download is running");
  EXPECT_TRUE(fs::exists(backup));
  {
    Lock l(w.upd.mu);
    w.upd.downloading = false;
  }
  // The two backups, the part and download.json. The staged zip, its ready.json and modstore/x.zip
  // are neither counted nor deleted.
  EXPECT_EQ(storageClear(w.d, w.game, "updates").value(), 5 + 3 + 2 + 2);
  EXPECT_EQ(storageClear(w.d, w.game, "updates").value(), 0);
  EXPECT_TRUE(fs::exists(w.updates() / "QZ25_Tillvale_Mod.zip"));
  EXPECT_TRUE(fs::exists(w.updates() / "ready.json"));
  EXPECT_TRUE(fs::exists(w.updates() / "modstore" / "x.zip"));
  EXPECT_TRUE(fs::is_directory(w.updates() / "backup"));
  // While the mod's zip is missing, the backup may be its only copy.
  w.tmp.write("game/YeltTillvaleUpdate/backup/QZ25_Tillvale_Mod_v1.0_x.zip", "12345");
  fs::remove(w.installedZip());
  EXPECT_EQ(storageClear(w.d, w.game, "updates").value(), 0);
  EXPECT_TRUE(fs::exists(w.updates() / "backup" / "QZ25_Tillvale_Mod_v1.0_x.zip"));

  auto fresh = w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/link/thumbs/thumb_new.png", "123");
  auto old = w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/link/videos/0123456789abcdef.ogv", "1234567");
  auto notCache = w.tmp.write("game/modSettings/QZ25_Tillvale_Mod/link/social.xml", "1");
  // Eleven minutes is old enough to be cleared, while the thumb just written is spared. social.xml
  // is older still and stays, as it is not part of the cache.
  age(old, std::chrono::minutes(11));
  age(notCache, std::chrono::minutes(60));
  EXPECT_EQ(storageClear(w.d, w.game, "linkcache").value(), 7);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(notCache));
  // Being listed in the report does not make a group clearable: photos and settings are refused.
  for (const char* other : {"photos", "", "settings"})
    EXPECT_EQ(storageClear(w.d, w.game, other).error().message(),
              "only Tillvale Link's own downloads can be cleared from here");
}

// Cache and backup folders the player linked to folders of their own: clearing deletes only the
// program's own names there, and follows no link below the folder it clears.
TEST(Storage, ClearingLinkedFoldersTakesOnlyOwnNames) {
  UpdWorld w;
  w.install("1.0");
  const fs::path link = w.game / "modSettings/QZ25_Tillvale_Mod/link";
  fs::create_directories(link);
  auto mine = w.tmp.write("pictures/holiday.png", "the player's");
  // Has the 16 hex digits of a cached picture but not the size suffix, so the digits alone must
  // not be enough to delete it.
  auto mineToo = w.tmp.write("pictures/0123456789abcdef.jpg", "the player's");
  auto cached = w.tmp.write("pictures/0123456789abcdef_64x64.png", "1234");
  auto deeper = w.tmp.write("deeper/fedcba9876543210_1x1.png", "theirs");
  fs::create_directory_symlink(w.tmp / "deeper", w.tmp / "pictures/sub");
  // A link whose own name fits the cache. It must neither be removed nor lead to the file it
  // points at.
  fs::create_symlink(deeper, w.tmp / "pictures/fedcba9876543210_2x2.png");
  // The cache folder itself is the link here, and this one is followed, as its 4 bytes are freed
  // below.
  fs::create_directory_symlink(w.tmp / "pictures", link / "gram");
  auto zips = w.tmp.write("zips/QZ25_Tillvale_Mod_v0.9_x.zip", "12345");
  auto notes = w.tmp.write("zips/notes.txt", "the player's");
  auto storeZip = w.tmp.write("storezips/other.zip", "123");
  fs::create_directory_symlink(w.tmp / "storezips", w.tmp / "zips/modstore");
  fs::create_directories(w.updates());
  fs::create_directory_symlink(w.tmp / "zips", w.updates() / "backup");
  // Two hours is well past the age limit, so what survives is spared for its name or its place
  // behind a link.
  for (const fs::path& p : {mine, mineToo, cached, deeper, zips, notes, storeZip}) age(p, std::chrono::hours(2));

  EXPECT_EQ(storageClear(w.d, w.game, "linkcache").value(), 4);
  EXPECT_FALSE(fs::exists(cached));
  // Just the mod's old zip. The 3 bytes in modstore lie behind a link and stay, while the plain
  // modstore folder in the test before was cleared.
  EXPECT_EQ(storageClear(w.d, w.game, "updates").value(), 5);
  EXPECT_FALSE(fs::exists(zips));
  for (const fs::path& p : {mine, mineToo, deeper, notes, storeZip}) EXPECT_TRUE(fs::exists(p)) << p;
  // Looks at the link itself; exists() would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(w.tmp / "pictures/fedcba9876543210_2x2.png"));
}

}  // namespace
}  // namespace tl
