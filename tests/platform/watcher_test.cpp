#include "platform/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Long enough never to be reached when an event is due; waits that must time out use short ones.
constexpr auto kDue = 5s;
constexpr auto kQuiet = 50ms;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "outbox");
    auto w = platform::watchFolder(tmp / "outbox");
    ASSERT_TRUE(w) << w.error().message();
    watcher = std::move(*w);
  }
  fs::path outbox() const { return tmp / "outbox"; }

  TempDir tmp;
  std::unique_ptr<platform::DirWatcher> watcher;
};

TEST_F(WatcherTest, NothingLandedTimesOut) {
  EXPECT_EQ(watcher->folder(), outbox());
  EXPECT_FALSE(watcher->wait(kQuiet));
  EXPECT_FALSE(watcher->wait(0ms));
}

TEST_F(WatcherTest, FileWrittenInPiecesWakesOnceClosed) {
  std::ofstream out(outbox() / "a.xml", std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out);
  for (std::string piece : {"<req id=\"a\" ", "kind=\"hello\">", "</req>"}) {
    ASSERT_TRUE(out.write(piece.data(), std::streamsize(piece.size())).flush());
    EXPECT_FALSE(watcher->wait(kQuiet)) << "woken while the file was still open after \"" << piece << "\"";
  }
  out.close();
  EXPECT_TRUE(watcher->wait(kDue));
  EXPECT_FALSE(watcher->wait(kQuiet));  // the event was taken
}

TEST_F(WatcherTest, RenameIntoTheFolderWakes) {
  // Written beside the folder, then moved in whole: the usual way to land a file.
  std::ofstream(tmp / "b.tmp") << "<req id=\"b\" kind=\"hello\"/>";
  EXPECT_FALSE(watcher->wait(kQuiet));
  fs::rename(tmp / "b.tmp", outbox() / "b.xml");
  EXPECT_TRUE(watcher->wait(kDue));
}

TEST_F(WatcherTest, NamesEachLandedFileOnce) {
  // Written in place (twice, so two closes), moved in, and written beside the folder: only the
  // files of the folder are named, in landing order, each once.
  std::ofstream(outbox() / "b.xml") << "1";
  std::ofstream(outbox() / "b.xml", std::ios::app) << "2";
  std::ofstream(tmp / "a.tmp") << "<req/>";
  fs::rename(tmp / "a.tmp", outbox() / "a.xml");
  std::ofstream(tmp / "elsewhere.xml") << "x";
  platform::Landings got = watcher->wait(kDue);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(got.names, (std::vector<fs::path>{"b.xml", "a.xml"}));
}

TEST_F(WatcherTest, ChangesThatLandNothingDoNotWake) {
  std::ofstream(outbox() / "c.xml") << "x";
  std::ofstream(outbox() / "d.xml") << "x";
  ASSERT_TRUE(watcher->wait(kDue));
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"file read", [&] { std::string s; std::ifstream(outbox() / "c.xml") >> s; }},
      {"file removed", [&] { fs::remove(outbox() / "c.xml"); }},
      {"folder made", [&] { fs::create_directory(outbox() / "sub"); }},
      {"file moved out", [&] { fs::rename(outbox() / "d.xml", tmp / "d.xml"); }},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_FALSE(watcher->wait(kQuiet)) << c.what;
  }
}

TEST_F(WatcherTest, BurstWakesAndDrains) {
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; i++) std::ofstream(outbox() / fmt::format("r{}.xml", i)) << "<req/>";
  platform::Landings got = watcher->wait(kDue);
  EXPECT_TRUE(got);
  // Each file is named once at most, and only files of the burst.
  std::set<std::string> named;
  for (const fs::path& name : got.names) {
    EXPECT_TRUE(named.insert(name.string()).second) << name;
    EXPECT_EQ(name.string().rfind('r', 0), 0u) << name;
  }
  // inotify names every one. ReadDirectoryChangesW may report an overflow instead, and Wine keeps
  // no changes between two reads, so there the bus's timed pass finds the rest.
  if (!platform::kWindowsBuild) {
    EXPECT_EQ(got.names.size(), size_t(kFiles));
  }
  // Every event of the burst was taken by that one wake.
  EXPECT_FALSE(watcher->wait(kQuiet));
  // And the watch still works afterwards.
  std::ofstream(outbox() / "late.xml") << "<req/>";
  EXPECT_TRUE(watcher->wait(kDue));
}

TEST(Watcher, MissingFolderOrFileFails) {
  TempDir tmp;
  std::ofstream(tmp / "plain.txt") << "x";
  for (const fs::path& p : {tmp / "missing", tmp / "plain.txt"}) {
    auto w = platform::watchFolder(p);
    EXPECT_FALSE(w) << p;
  }
}

}  // namespace
}  // namespace tl
