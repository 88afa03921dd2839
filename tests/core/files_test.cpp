#include "core/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(pathToUTF8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Both kinds of write promise the same to a reader (the old or the new file whole, nothing left
// behind); they differ only in what reaches the disk before a power cut.
class AtomicWrite : public ::testing::TestWithParam<WriteKind> {};

TEST_P(AtomicWrite, ReplacesAndLeavesNothingBehind) {
  test::TempDir dir;
  fs::path target = dir / "Weather.xml";
  ASSERT_FALSE(writeFileAtomic(target, "first", GetParam()));
  ASSERT_FALSE(writeFileAtomic(target, std::string(200000, 'x'), GetParam()));
  ASSERT_FALSE(writeFileAtomic(target, "second", GetParam()));
  EXPECT_EQ(test::slurp(target), "second");
  ASSERT_FALSE(writeFileAtomic(dir / "empty.xml", "", GetParam()));
  EXPECT_EQ(test::slurp(dir / "empty.xml"), "");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Weather.xml", "empty.xml"}));
}

TEST_P(AtomicWrite, FailsCleanly) {
  test::TempDir dir;
  // The folder does not exist: an error naming the file, nothing created.
  Error err = writeFileAtomic(dir / "missing" / "a.xml", "x", GetParam());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("a.xml"), std::string::npos) << err.message();
  EXPECT_TRUE(names(dir.path()).empty());
  // The target is a folder: the temporary file is removed again and the folder is untouched.
  ASSERT_FALSE(makeDirs(dir / "taken" / "inner"));
  EXPECT_TRUE(writeFileAtomic(dir / "taken", "x", GetParam()));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"taken"}));
  EXPECT_TRUE(isDir(dir / "taken" / "inner"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AtomicWrite, ::testing::Values(WriteKind::Durable, WriteKind::Replaced),
                         [](const auto& info) {
                           return std::string(info.param == WriteKind::Durable ? "Durable" : "Replaced");
                         });

TEST(Files, WriteViaGivenTemporaryAndPermissions) {
  test::TempDir dir;
  fs::path target = dir / "config.json", tmp = dir / "config.json.tmp";
  // A stale temporary file from an earlier crash is simply overwritten.
  dir.write("config.json.tmp", "stale stale stale");
  ASSERT_FALSE(writeFileVia(target, tmp, "{}", fs::perms(0600), WriteKind::Durable));
  EXPECT_EQ(test::slurp(target), "{}");
  EXPECT_FALSE(fs::exists(tmp));
  if (platform::filesHaveModes()) {
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
    ASSERT_FALSE(writeFileAtomic(dir / "shared.xml", "x", WriteKind::Replaced));
    EXPECT_EQ(fs::status(dir / "shared.xml").permissions() & fs::perms::all, fs::perms(0644));
  }
}

TEST(Files, ReadFileWithCap) {
  test::TempDir dir;
  fs::path p = dir.write("a.bin", std::string("a\0b\r\n", 5));
  auto whole = readFile(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string("a\0b\r\n", 5));
  EXPECT_TRUE(readFile(p, 5));
  auto capped = readFile(p, 4);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "a.bin is too large");
  EXPECT_FALSE(readFile(dir / "none.bin"));
}

TEST(Files, MakeDirsAndAge) {
  test::TempDir dir;
  EXPECT_FALSE(makeDirs(dir / "a" / "b" / "c"));
  EXPECT_FALSE(makeDirs(dir / "a" / "b"));  // already there
  EXPECT_TRUE(isDir(dir / "a" / "b" / "c"));
  dir.write("file", "x");
  EXPECT_TRUE(makeDirs(dir / "file" / "sub"));
  EXPECT_TRUE(isFile(dir / "file"));
  EXPECT_FALSE(isFile(dir / "a"));

  // The age is measured against the clock handed in, from the file's time on disk.
  SystemTime real;
  auto age = fileAge(dir / "file", real);
  ASSERT_TRUE(age);
  EXPECT_GE(age->count(), 0);
  EXPECT_LT(age->count(), 600);
  ManualTime clock;
  clock.advance(std::chrono::hours(2));
  age = fileAge(dir / "file", clock);
  ASSERT_TRUE(age);
  EXPECT_GE(age->count(), 2 * 3600 - 600);
  EXPECT_LT(age->count(), 2 * 3600 + 600);
  fs::last_write_time(dir / "file", fs::file_time_type::clock::now() - std::chrono::hours(2));
  age = fileAge(dir / "file", real);
  ASSERT_TRUE(age);
  EXPECT_GE(age->count(), 2 * 3600 - 600);
  EXPECT_LT(age->count(), 2 * 3600 + 600);
  EXPECT_FALSE(fileAge(dir / "none", real));
}

TEST(Files, UTF8Names) {
  test::TempDir dir;
  for (std::string name : {"plain.xml", "Grüße.xml", "ферма.png", "農場 1.jpg", "emoji 🚜.txt"}) {
    SCOPED_TRACE(name);
    fs::path p = dir.path() / pathFromUTF8(name);
    ASSERT_FALSE(writeFileAtomic(p, name, WriteKind::Replaced));
    EXPECT_EQ(pathToUTF8(p.filename()), name);
    auto back = readFile(dir.path() / pathFromUTF8(name));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, name);
    EXPECT_EQ(slashPath(pathFromUTF8("dir") / pathFromUTF8(name)), "dir/" + name);
  }
}

}  // namespace
}  // namespace tl
