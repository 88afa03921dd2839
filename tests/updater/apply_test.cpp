#include "updater/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "updater/download.h"
#include "updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::UpdWorld;

TEST(GameRunning, ProcessNames) {
  struct Case {
    std::vector<std::string> names;
    bool want;
  };
  const Case cases[] = {
      {{"explorer.exe", "FarmingSimulator2025Game.exe"}, true},
      {{"FARMINGSIMULATOR2025.EXE"}, true},
      {{"FarmingSimulato"}, true},  // a short name cut by the kernel: in doubt, the game
      {{"FarmingSimulator2022Game.exe", "steam"}, false},
      {{"FarmingSim"}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gameInProcessList(c.names), c.want) << (c.names.empty() ? "" : c.names.front());
  EXPECT_TRUE(gameInProcessList(Result<std::vector<std::string>>(fail("no list"))));
}

TEST(GameRunning, TheProcessListOfThisSystemNamesThisProgram) {
  auto names = platform::runningProcessNames();
  ASSERT_TRUE(names) << names.error().message();
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  std::string self = exe->filename().string();
  bool found = false;
  for (const auto& n : *names) found = found || n == self;
  EXPECT_TRUE(found) << self;
  EXPECT_FALSE(gameRunning());
}

TEST(ApplyHelpers, SafeVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.0 beta/2", "1.2.0_beta_2"},
      {"", "unknown"},
      {"1.0-rc_1", "1.0-rc_1"},
      {"v\u00e9", "v_"},
      {std::string(40, '9'), std::string(31, '9') + "\u2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeVersion(in), want) << in;
}

TEST(ApplyHelpers, MoveFileRenamesOrCopies) {
  test::TempDir t;
  auto a = t.write("a", "one");
  auto b = t.write("b", "old");
  ASSERT_FALSE(moveFile(a, b));
  EXPECT_EQ(test::slurp(b), "one");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(moveFile(t / "missing", t / "c"));
  EXPECT_FALSE(fs::exists(t / "c"));
  // Across file systems the rename fails and the copy through ".yeltnew" takes over.
  struct stat tmpInfo {
  }, shmInfo{};
  if (stat(t.path().c_str(), &tmpInfo) != 0 || stat("/dev/shm", &shmInfo) != 0 ||
      tmpInfo.st_dev == shmInfo.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  fs::path other = fs::path("/dev/shm") / ("tl-move-" + std::to_string(::getpid()));
  auto src = t.write("src", std::string(200000, 'z'));
  ASSERT_FALSE(moveFile(src, other));
  EXPECT_EQ(test::slurp(other), std::string(200000, 'z'));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(other.string() + ".yeltnew"));
  fs::remove(other);
}

TEST(ApplyHelpers, PruneBackupsKeepsTheNewestAndTheOneJustMade) {
  test::TempDir t;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    auto p = t.write("QZ25_Tillvale_Mod_v1." + std::to_string(i) + "_x.zip", "z");
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  t.write("other.zip", "keep me");
  fs::create_directories(t / "QZ25_Tillvale_Mod_vfolder");
  pruneBackups(t.path(), 2);
  EXPECT_FALSE(fs::exists(t / "QZ25_Tillvale_Mod_v1.0_x.zip"));
  EXPECT_FALSE(fs::exists(t / "QZ25_Tillvale_Mod_v1.1_x.zip"));
  EXPECT_TRUE(fs::exists(t / "QZ25_Tillvale_Mod_v1.2_x.zip"));
  EXPECT_TRUE(fs::exists(t / "QZ25_Tillvale_Mod_v1.3_x.zip"));
  EXPECT_TRUE(fs::exists(t / "other.zip"));
  EXPECT_TRUE(fs::exists(t / "QZ25_Tillvale_Mod_vfolder"));
  // The backup just made keeps its place even when its zip is older than the others.
  auto made = t.write("QZ25_Tillvale_Mod_v0.9_x.zip", "z");
  fs::last_write_time(made, now - std::chrono::hours(100));
  pruneBackups(t.path(), 2, made);
  EXPECT_TRUE(fs::exists(made));
  EXPECT_TRUE(fs::exists(t / "QZ25_Tillvale_Mod_v1.3_x.zip"));
  EXPECT_FALSE(fs::exists(t / "QZ25_Tillvale_Mod_v1.2_x.zip"));
}

// A staged 1.1 over an installed 1.0.
struct Apply : ::testing::Test {
  UpdWorld w;
  std::string staged = test::modZip("1.1", 5000);
  std::string old;
  fs::path dir = w.updates();
  Apply() {
    w.install("1.0 beta/2");
    old = test::slurp(w.installedZip());
    stage("1.1", staged);
  }
  void stage(const std::string& version, const std::string& zip) {
    w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", zip);
    ignore(writeReadyInfo(dir / kReadyInfo, {version, sha256Hex(zip), int64_t(zip.size()), ""}));
  }
  ApplyResult apply(const MoveFn& move = moveFileFn) {
    return applyUpdate(
        w.mods, [this] { return w.gameRuns; }, w.clock.wallNow(), move);
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    if (auto l = platform::listFolder(dir / "backup"))
      for (const auto& e : *l) out.push_back(dir / "backup" / e.name);
    return out;
  }
};

TEST_F(Apply, PutsTheNewZipInPlaceAndKeepsTheOld) {
  ApplyResult r = apply();
  EXPECT_EQ(r.state, UpdState::Applied);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(test::slurp(w.installedZip()), staged);
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(test::slurp(b[0]), old);
  std::string name = b[0].filename().string();
  EXPECT_TRUE(name.starts_with("QZ25_Tillvale_Mod_v1.0_beta_2_")) << name;
  EXPECT_EQ(name.size(), std::string("QZ25_Tillvale_Mod_v1.0_beta_2_20250301_140509.zip").size());
  EXPECT_FALSE(fs::exists(dir / kReadyInfo));
  EXPECT_FALSE(fs::exists(dir / kModZipName));
  EXPECT_EQ(apply().state, std::nullopt);  // nothing staged any more
}

TEST_F(Apply, NothingMovesWhileTheGameRuns) {
  w.gameRuns = true;
  EXPECT_EQ(apply().state, UpdState::Ready);
  EXPECT_EQ(test::slurp(w.installedZip()), old);
  EXPECT_TRUE(readReady(dir));
  // tryApply records it once, not on every retry.
  tryApply(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Ready);
  fs::remove(w.link / "modupdate.xml");
  tryApply(w.d, w.game);
  EXPECT_FALSE(fs::exists(w.link / "modupdate.xml"));
  w.gameRuns = false;
  tryApply(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Applied);
  EXPECT_EQ(w.status().applied, "1.1");
  EXPECT_EQ(w.status().installed, "1.1");
}

TEST_F(Apply, AStagedZipChangedAfterVerificationIsDropped) {
  std::string changed = staged;
  changed[100] ^= 1;
  w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", changed);
  ApplyResult r = apply();
  EXPECT_EQ(r.state, UpdState::Error);
  EXPECT_EQ(r.err.message(), "the downloaded update changed on disk - download it again");
  EXPECT_EQ(test::slurp(w.installedZip()), old);
  EXPECT_FALSE(fs::exists(dir / kModZipName));
  EXPECT_FALSE(fs::exists(dir / kReadyInfo));
}

TEST_F(Apply, NotNewerOrNotAZipInstall) {
  stage("1.0 beta/2", staged);
  EXPECT_EQ(apply().state, UpdState::UpToDate);
  EXPECT_FALSE(fs::exists(dir / kModZipName));
  stage("1.1", staged);
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc("1.0"));
  EXPECT_EQ(apply().state, UpdState::Developer);
  EXPECT_TRUE(readReady(dir));
  fs::remove_all(w.mods / "QZ25_Tillvale_Mod");
  fs::remove(w.installedZip());
  EXPECT_EQ(apply().state, UpdState::NotFound);
  EXPECT_TRUE(readReady(dir));
}

TEST_F(Apply, FailedMovesNeverLoseTheInstalledZip) {
  int calls = 0;
  // The old zip cannot be moved aside after a copy was written: the copy goes again.
  auto firstFails = [&](const fs::path& src, const fs::path& dst) -> Error {
    ++calls;
    ignore(platform::replaceFile(dst, fs::path(dst.string() + ".tmp"), "copy", fs::perms(0644), WriteKind::Durable));
    return Error("in use");
  };
  ApplyResult r = apply(firstFails);
  EXPECT_EQ(r.state, UpdState::Ready);
  EXPECT_EQ(r.err.message(), "could not move the old mod aside (is the game still running?): in use");
  EXPECT_EQ(test::slurp(w.installedZip()), old);
  EXPECT_TRUE(backups().empty());
  // The second move fails: the old zip is put back.
  calls = 0;
  auto secondFails = [&](const fs::path& src, const fs::path& dst) -> Error {
    if (++calls == 2) return Error("disk full");
    return moveFile(src, dst);
  };
  r = apply(secondFails);
  EXPECT_EQ(r.state, UpdState::Ready);
  EXPECT_EQ(r.err.message(), "could not put the new mod in place: disk full");
  EXPECT_EQ(test::slurp(w.installedZip()), old);
  EXPECT_TRUE(readReady(dir));
  // Neither the new zip nor the old one can be moved in: the message names the backup.
  calls = 0;
  auto bothFail = [&](const fs::path& src, const fs::path& dst) -> Error {
    if (++calls >= 2) return Error("disk full");
    return moveFile(src, dst);
  };
  r = apply(bothFail);
  EXPECT_EQ(r.state, UpdState::Error);
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(r.err.message(), "update failed and the old mod could not be put back - it is in " +
                                 b[0].string() + ": disk full");
  EXPECT_EQ(test::slurp(b[0]), old);
}

TEST_F(Apply, ThreeInstallsKeepTwoBackups) {
  for (const char* v : {"1.1", "1.2", "1.3"}) {
    std::string zip = test::modZip(v);
    stage(v, zip);
    w.clock.advance(std::chrono::seconds(2));
    ASSERT_EQ(apply().state, UpdState::Applied) << v;
  }
  auto b = backups();
  ASSERT_EQ(b.size(), 2u);
  std::vector<std::string> names;
  for (auto& p : b) names.push_back(p.filename().string().substr(0, 23));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"QZ25_Tillvale_Mod_v1.1_", "QZ25_Tillvale_Mod_v1.2_"}));
}

}  // namespace
}  // namespace tl
