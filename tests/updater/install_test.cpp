// Installs killed at every step, with the mods folder on the same disk as the updates folder and
// on another one (where every move is a copy): the next recovery finishes or rolls back, and the
// target is never missing, never a part and never left with a stray copy beside it.
#include "updater/install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/json.h"
#include "platform/files.h"
#include "support/other_disk.h"
#include "support/temp_dir.h"
#include "updater/apply.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

// Stops everything from the n-th step on, as a kill would: every later question answers "stop".
struct Kill {
  // Counts down with each question: 1 kills at the first, 3 at the third. A start value of 0 would
  // step past zero and not kill.
  int left;
  // Stays set once the count is reached. A test can also read it to tell a kill from an ordinary
  // failure.
  bool dead = false;
  explicit Kill(int n) : left(n) {}
  // The returned function keeps a pointer to this object, so the Kill must outlive it and stay
  // where it is. Functions from several calls share one counter.
  CutPoint point() {
    return [this] {
      if (!dead && --left == 0) dead = true;
      return dead;
    };
  }
  // Passes the same counter into moveFile, so the steps inside a move and the steps of the install
  // around it are numbered in one sequence.
  MoveFn move() {
    return [this](const fs::path& src, const fs::path& dst) { return moveFile(src, dst, point()); };
  }
};

// Binary mode keeps the bytes as they were hashed. The stream is a temporary that closes at the
// end of its statement, so the file is complete when put returns.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Files whose names end in ".yeltnew" below dir (partial copies).
std::vector<fs::path> strayCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Links have to be followed because the mods folder may itself be one. With an error code
  // nothing is thrown: a folder that cannot be opened ends the loop, and what was found so far is
  // returned.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with(".yeltnew")) out.push_back(it->path());
  return out;
}

// A game folder whose mods folder is a link to another disk when `across` is set.
struct Place {
  test::TempDir tmp;
  // Null when both folders share a disk. It is declared after tmp and so destroyed first, while
  // the temporary folder it was made with still exists.
  std::unique_ptr<test::OtherDisk> other;
  fs::path mods;
  explicit Place(bool across) {
    fs::path game = tmp / "game";
    fs::create_directories(game);
    mods = game / "mods";
    if (across) {
      other = std::make_unique<test::OtherDisk>(tmp.path());
      // Leaves the place without a mods folder. ready() is then false, and a test has to skip
      // before it uses the paths.
      if (!other->ok()) return;
      fs::create_directories(other->path() / "mods");
      // With the link at mods itself, paths look the same in both cases, and a move from the
      // updates folder into mods crosses to the other disk.
      fs::create_directory_symlink(other->path() / "mods", mods);
    } else {
      fs::create_directories(mods);
    }
  }
  bool ready() const { return !other || other->ok(); }
  fs::path updates() const { return updateFolder(mods); }
};

struct Scenario {
  bool across;
  // Whether a zip is already installed. Without one there is no backup, and a recovery has nothing
  // to roll back to.
  bool oldTarget;
};

class InstallKilled : public ::testing::TestWithParam<Scenario> {};

// Kills one step later in each round until an install gets through to Done, so the number of steps
// need not be known here. A round builds its own Place; only the recovery texts are carried over.
TEST_P(InstallKilled, AtEveryStepTheNextRecoveryFinishesOrRollsBack) {
  const Scenario sc = GetParam();
  const std::string fresh = test::modZip("2.0", 300000), old = test::modZip("1.0", 1000);
  std::set<std::string> outcomes;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    Place at(sc.across);
    if (!at.ready()) GTEST_SKIP() << at.other->why();
    const fs::path updates = at.updates();
    fs::create_directories(updates / "backup");
    InstallPlan plan{at.mods / "x.zip",
                     updates / "x.zip.new",
                     {},
                     sha256Hex(fresh),
                     int64_t(fresh.size()),
                     "x.zip",
                     "2.0",
                     "id"};
    put(plan.fresh, fresh);
    if (sc.oldTarget) {
      put(plan.target, old);
      // The plan's backup path stays empty unless there is an old zip to put aside.
      plan.backup = updates / "backup" / "x_1.zip";
    }
    const fs::path journal = journalFolder(at.mods) / "x.json";
    int finished = 0;
    // Runs when the new zip is in place, which it checks itself. The same counter serves the
    // install and the recovery after it.
    auto finish = [&](const InstallPlan& p) {
      EXPECT_EQ(test::slurp(p.target), fresh);
      ++finished;
    };
    Kill kill(n);
    SwapResult r = installFile(journal, at.mods, plan, kill.move(), finish, kill.point());
    // The kill was not reached, so this is the whole install: finish ran once and the journal is
    // gone.
    if (r.failed == SwapStage::Done) {
      EXPECT_EQ(test::slurp(plan.target), fresh);
      EXPECT_EQ(finished, 1);
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_FALSE(installsPending(at.mods));
      break;
    }
    ASSERT_EQ(r.failed, SwapStage::Cut);
    // This holds for a kill at step 1 as well, so the journal has to be written before the first
    // question is asked. Otherwise a recovery would have nothing to go by.
    EXPECT_TRUE(installsPending(at.mods));

    // The real move without a kill, as a restarted program would use.
    auto rec = recoverInstall(journal, at.mods, moveFileFn, finish);
    ASSERT_TRUE(rec);
    const std::string text = recoveryText(*rec, "the install of x.zip 2.0");
    outcomes.insert(text);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(installsPending(at.mods));
    EXPECT_EQ(strayCopies(at.tmp.path()), std::vector<fs::path>{});
    if (at.other) {
      EXPECT_EQ(strayCopies(at.other->path()), std::vector<fs::path>{});
    }
    switch (rec->outcome) {
      case Recovery::Finished:
        EXPECT_TRUE(text.find("finished it") != std::string::npos) << text;
        EXPECT_EQ(test::slurp(plan.target), fresh);
        EXPECT_FALSE(fs::exists(plan.fresh));
        // A kill after finish has run but before the journal is removed makes the recovery call it
        // a second time, so whatever is passed as finish must bear repeating.
        EXPECT_GE(finished, 1);
        if (sc.oldTarget) {
          EXPECT_EQ(test::slurp(plan.backup), old);
        }
        break;
      case Recovery::RolledBack:
        EXPECT_TRUE(text.find("rolled back") != std::string::npos) << text;
        // With no old zip, finishing is the one right way out.
        ASSERT_TRUE(sc.oldTarget);
        EXPECT_EQ(test::slurp(plan.target), old);
        EXPECT_EQ(test::slurp(plan.fresh), fresh);  // kept for the next attempt
        EXPECT_FALSE(fs::exists(plan.backup));      // no twin of the old zip left behind
        EXPECT_EQ(finished, 0);
        break;
      case Recovery::Failed:
        ADD_FAILURE() << text;
        break;
    }
    // A failed EXPECT does not end the test, and without this the same fault would be reported
    // again for step after step.
    if (HasFailure()) break;
  }
  // Across disks every move has its own steps; with an old zip both ways out are taken.
  EXPECT_GE(outcomes.size(), sc.oldTarget ? 3u : 2u);
  for (const auto& t : outcomes) RecordProperty("outcome", t);
}

// The lambda builds the test names, for example AcrossDisksNew for a mods folder on another disk
// with no old zip. googletest needs them to be unique.
INSTANTIATE_TEST_SUITE_P(Installs, InstallKilled,
                         ::testing::Values(Scenario{false, true}, Scenario{true, true},
                                           Scenario{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.across ? "AcrossDisks" : "OneDisk") +
                                  (info.param.oldTarget ? "Replacing" : "New");
                         });

// A kill during the recovery itself: the recovery after it still settles the install.
TEST(InstallRecovery, KilledWhileRecoveringIsSettledByTheNextOne) {
  const std::string fresh = test::modZip("2.0", 300000), old = test::modZip("1.0", 1000);
  // Up to 11 kills of the install times 5 of the recovery, 55 pairs, each with a Place of its own.
  for (int n = 1; n < 12; ++n) {
    for (int m = 1; m < 6; ++m) {
      SCOPED_TRACE("install killed at " + std::to_string(n) + ", recovery at " + std::to_string(m));
      Place at(true);
      if (!at.ready()) GTEST_SKIP() << at.other->why();
      const fs::path updates = at.updates();
      fs::create_directories(updates / "backup");
      const InstallPlan plan{at.mods / "x.zip",
                             updates / "x.zip.new",
                             updates / "backup" / "x_1.zip",
                             sha256Hex(fresh),
                             int64_t(fresh.size()),
                             "x.zip",
                             "2.0",
                             ""};
      put(plan.fresh, fresh);
      put(plan.target, old);
      const fs::path journal = journalFolder(at.mods) / "x.json";
      Kill kill(n);
      // Once the install gets through there is nothing to recover, and a larger n would only do
      // the same.
      if (installFile(journal, at.mods, plan, kill.move(), {}, kill.point()).failed == SwapStage::Done)
        return;
      // A counter of its own, as the recovery stands for a new run of the program. Here the kill
      // can strike only inside a move, because recoverInstall is given no cut point.
      Kill again(m);
      auto first = recoverInstall(journal, at.mods, again.move(), {});
      ASSERT_TRUE(first);
      auto second = recoverInstall(journal, at.mods, moveFileFn, {});
      // Failed means that the journal was kept and the second call must settle the install. After
      // another outcome the journal is gone, and the second call returns nothing.
      if (first->outcome == Recovery::Failed) {
        ASSERT_TRUE(second) << "the journal went although nothing was settled";
        EXPECT_NE(second->outcome, Recovery::Failed) << recoveryText(*second, "x");
      } else {
        EXPECT_FALSE(second);
      }
      ASSERT_TRUE(fs::is_regular_file(plan.target));
      const std::string now = test::slurp(plan.target);
      // Either version will do, as long as it is a whole one.
      EXPECT_TRUE(now == fresh || now == old);
      EXPECT_EQ(strayCopies(at.other->path()), std::vector<fs::path>{});
      EXPECT_FALSE(installsPending(at.mods));
      if (HasFailure()) return;
    }
  }
}

TEST(InstallRecovery, AFailingMoveIsLoggedOnceAndTriedAgain) {
  Place at(false);
  const fs::path updates = at.updates();
  const std::string fresh = "new zip", old = "old zip";
  const InstallPlan plan{at.mods / "x.zip",
                         updates / "x.zip.new",
                         updates / "backup" / "x_1.zip",
                         sha256Hex(fresh),
                         int64_t(fresh.size()),
                         "x.zip",
                         "2.0",
                         ""};
  // The target is not written, so x.zip is missing while both the new zip and the old one are at
  // hand.
  put(plan.fresh, fresh);
  put(plan.backup, old);  // cut short after the old zip went aside
  const fs::path journal = journalFolder(at.mods) / "x.json";
  // A cut point that says stop at the first question is enough to leave a journal behind.
  ASSERT_EQ(installFile(journal, at.mods, plan, moveFileFn, {}, [] { return true; }).failed, SwapStage::Cut);
  // Finishing and rolling back both need a move, so neither can succeed, and the text of this
  // error has to reach the message.
  MoveFn refused = [](const fs::path&, const fs::path&) { return Error("disk full"); };
  auto r1 = recoverInstall(journal, at.mods, refused, {});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->outcome, Recovery::Failed);
  EXPECT_FALSE(r1->repeated);
  EXPECT_EQ(recoveryText(*r1, "the install of x.zip 2.0"),
            "the install of x.zip 2.0 was cut short and could not be finished or rolled back: disk full");
  auto r2 = recoverInstall(journal, at.mods, refused, {});
  ASSERT_TRUE(r2);
  // The same failure as the time before is marked, so a caller can log it once. The install stays
  // pending for another try.
  EXPECT_TRUE(r2->repeated);
  EXPECT_TRUE(installsPending(at.mods));
  auto r3 = recoverInstall(journal, at.mods, moveFileFn, {});
  ASSERT_TRUE(r3);
  // Both zips are usable here, and the new one is preferred to going back to the old.
  EXPECT_EQ(r3->outcome, Recovery::Finished);
  EXPECT_EQ(recoveryText(*r3, "the install of x.zip 2.0"),
            "the install of x.zip 2.0 was cut short - finished it from the downloaded zip");
  EXPECT_EQ(test::slurp(plan.target), fresh);
  EXPECT_EQ(test::slurp(plan.backup), old);
  EXPECT_FALSE(recoverInstall(journal, at.mods, moveFileFn, {}));
}

TEST(InstallRecovery, AJournalNamingFilesElsewhereMovesNothing) {
  Place at(false);
  const fs::path journal = journalFolder(at.mods) / "x.json";
  const fs::path outside = at.tmp / "precious.zip";
  put(outside, "precious");
  // The hash and the size of 8 below fit precious.zip, so checks of the content would pass. The
  // paths alone have to be the reason to refuse.
  const std::string sha = sha256Hex("precious");
  // The records step outside by the target, by a relative and an absolute path to the new zip, and
  // by the backup. The last is valid JSON but no object.
  for (const json& j :
       {json{{"target", "../precious.zip"}, {"fresh", "x.new"}, {"sha256", sha}, {"size", 8}},
        json{{"target", "x.zip"}, {"fresh", "../../precious.zip"}, {"sha256", sha}, {"size", 8}},
        json{{"target", "x.zip"}, {"fresh", outside.string()}, {"sha256", sha}, {"size", 8}},
        json{{"target", "x.zip"}, {"fresh", "x.new"}, {"backup", "/etc/passwd"}}, json("not an object")}) {
    put(journal, j.dump());
    auto r = recoverInstall(journal, at.mods, moveFileFn, {});
    ASSERT_TRUE(r) << j.dump();
    EXPECT_EQ(r->outcome, Recovery::Failed);
    EXPECT_EQ(r->err.message(), "the install record is damaged");
    // Unlike after a failed move, the journal is removed, since reading the same record again
    // could not go better.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(test::slurp(outside), "precious");
    EXPECT_FALSE(fs::exists(at.mods / "x.zip"));
  }
}

// The updater's own install on another disk, killed at each step: the next pass of the updater
// finishes it or rolls it back and installs again, and says which in the log.
TEST(ApplyKilled, TheNextPassSettlesItAndTheUpdateGoesIn) {
  const std::string staged = test::modZip("1.1", 200000);
  std::set<std::string> said;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    test::UpdWorld w;
    test::OtherDisk other(w.tmp.path());
    if (!other.ok()) GTEST_SKIP() << other.why();
    // The folder has to be gone before a link of that name can be made. install() comes after the
    // link, so that the old zip lands on the other disk.
    fs::remove_all(w.mods);
    fs::create_directories(other.path() / "mods");
    fs::create_directory_symlink(other.path() / "mods", w.mods);
    w.install("1.0");
    const std::string old = test::slurp(w.installedZip());
    w.tmp.write("game/YeltTillvaleUpdate/QZ25_Tillvale_Mod.zip", staged);
    // Hash and size are taken from the staged zip, so it passes as a finished download of 1.1.
    ASSERT_FALSE(
        writeReadyInfo(w.updates() / kReadyInfo, {"1.1", sha256Hex(staged), int64_t(staged.size()), ""}));
    Kill kill(n);
    ApplyResult r = applyUpdate(
        w.mods, [] { return false; }, w.clock.wallNow(), kill.move(), kill.point());
    if (r.state == UpdState::Applied) break;
    // If the update did not go in, the kill must be the reason; another failure would make the
    // rest of the round meaningless.
    ASSERT_TRUE(kill.dead) << (r.state ? updStateText(*r.state) : "nothing staged") << " " << r.err.message();

    tryApply(w.d, w.game);
    EXPECT_EQ(test::slurp(w.installedZip()), staged);
    EXPECT_EQ(w.status().state, UpdState::Applied);
    EXPECT_EQ(w.status().installed, "1.1");
    EXPECT_FALSE(fs::exists(w.updates() / kReadyInfo));
    EXPECT_FALSE(installsPending(w.mods));
    EXPECT_EQ(strayCopies(w.tmp.path()), std::vector<fs::path>{});
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(w.updates() / "backup")) backups.push_back(e.path());
    // One backup even where the install ran twice: rolling back has to take the old zip out of the
    // backup folder and not leave a twin there.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::slurp(backups[0]), old);
    bool cutShort = false;
    for (const auto& line : w.state.logCopy()) {
      if (line.find("the install of Yelt Tillvale 1.1 was cut short") == std::string::npos) continue;
      cutShort = true;
      // Keeps the text from the first " - " on, such as " - finished it from the downloaded zip",
      // which names the way out. A line without it is kept whole.
      said.insert(line.substr(line.find(" - ") == std::string::npos ? 0 : line.find(" - ")));
    }
    EXPECT_TRUE(cutShort);
    if (HasFailure()) break;
  }
  EXPECT_GE(said.size(), 3u);  // finished, rolled back from the backup, the old one had stayed
}

}  // namespace
}  // namespace tl
