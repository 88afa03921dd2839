#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <tuple>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(PlatformFiles, ReplaceNeverWritesThroughALeftoverLink) {
  TempDir dir;
  auto victim = dir.write("elsewhere/secret.txt", "untouched");
  // A link left under the temporary name (or planted there) must not redirect the write.
  fs::create_symlink(victim, dir / "config.json.tmp");
  ASSERT_FALSE(platform::replaceFile(dir / "config.json", dir / "config.json.tmp", "{}", fs::perms(0600),
                                          WriteKind::Durable));
  EXPECT_EQ(test::slurp(victim), "untouched");
  EXPECT_EQ(test::slurp(dir / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));
  EXPECT_FALSE(fs::is_symlink(dir / "config.json"));
}

TEST(PlatformFiles, ListFolderTellsFilesFromFolders) {
  TempDir dir;
  dir.write("box/a.xml", "x");
  fs::create_directories(dir / "box/sub");
  fs::create_symlink(dir / "box/a.xml", dir / "box/link.xml");
  fs::create_symlink(dir / "box/none", dir / "box/dangling");
  auto got = platform::listFolder(dir / "box");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::tuple<std::string, bool, bool>> seen;
  for (const auto& e : *got) seen.emplace_back(platform::pathToUTF8(e.name), e.isFile, e.isFolder);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, bool>>{
                      {"a.xml", true, false}, {"dangling", false, false}, {"link.xml", true, false}, {"sub", false, true}}));

  EXPECT_FALSE(platform::listFolder(dir / "missing"));
  EXPECT_FALSE(platform::listFolder(dir / "box/a.xml"));
}

// Listing and removing for clean-ups never follow a link: the folder itself must be real, and
// links, folders and other things inside it are neither listed nor removed.
TEST(PlatformFiles, OwnFilesNeverFollowLinksInTheFolder) {
  TempDir dir;
  dir.write("box/a.png", "x");
  fs::create_directories(dir / "box/sub");
  auto victim = dir.write("elsewhere/b.png", "theirs");
  fs::create_symlink(victim, dir / "box/link.png");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");

  auto got = platform::listOwnFiles(dir / "box");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().name, fs::path("a.png"));
  // A folder the player linked elsewhere is listed through its link.
  auto linked = platform::listOwnFiles(dir / "linked");
  ASSERT_TRUE(linked) << linked.error().message();
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ(linked->front().name, fs::path("b.png"));
  EXPECT_TRUE(platform::isLink(dir / "linked"));
  EXPECT_FALSE(platform::isLink(dir / "box"));

  struct Case {
    const char* folder;
    const char* name;
    bool fails;
    fs::path survives;  // what must still be there afterwards (empty: nothing to check)
  } cases[] = {
      {"box", "link.png", true, victim},       // a name that is a link
      {"box", "sub", true, dir / "box/sub"},   // a folder
      {"box", "missing.png", false, {}},       // nothing there: done
      {"box", "a.png", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    EXPECT_EQ(bool(platform::removeOwnFile(dir / c.folder, c.name)), c.fails);
    if (!c.survives.empty()) {
      EXPECT_TRUE(fs::exists(c.survives));
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir / "box/link.png"));
  EXPECT_FALSE(fs::exists(dir / "box/a.png"));
  // Through a linked folder: its own regular file goes (the names in it are never followed).
  EXPECT_FALSE(platform::removeOwnFile(dir / "linked", "b.png"));
  EXPECT_FALSE(fs::exists(victim));
}

TEST(PlatformFiles, StatRemoveAndRename) {
  TempDir dir;
  dir.write("f.bin", std::string(1234, 'x'));
  fs::create_directories(dir / "d/inner");
  fs::create_symlink(dir / "none", dir / "dangling");

  struct Case {
    std::string name;
    bool exists, file, folder;
    std::optional<uint64_t> size;
  } cases[] = {
      {"f.bin", true, true, false, 1234},
      {"d", true, false, true, std::nullopt},
      {"dangling", true, false, false, std::nullopt},
      {"missing", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::pathExists(dir / c.name), c.exists);
    EXPECT_EQ(platform::isRegularFile(dir / c.name), c.file);
    EXPECT_EQ(platform::isFolder(dir / c.name), c.folder);
    auto size = platform::fileSize(dir / c.name);
    EXPECT_EQ(size ? std::optional<uint64_t>(*size) : std::nullopt, c.size);
    EXPECT_EQ(bool(platform::modifiedTime(dir / c.name)), c.file || c.folder);
  }

  // Removing: a missing name is success, a folder with something in it is not.
  EXPECT_FALSE(platform::removeFile(dir / "missing"));
  EXPECT_TRUE(platform::removeFile(dir / "d"));
  EXPECT_TRUE(fs::is_directory(dir / "d/inner"));
  EXPECT_FALSE(platform::removeFile(dir / "dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dangling")));

  // Renaming replaces a file at the new name; a missing source is an error naming the target.
  dir.write("g.bin", "new");
  ASSERT_FALSE(platform::renamePath(dir / "g.bin", dir / "f.bin"));
  EXPECT_EQ(test::slurp(dir / "f.bin"), "new");
  Error err = platform::renamePath(dir / "g.bin", dir / "h.bin");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("h.bin"), std::string::npos) << err.message();
}

// A folder that cannot be made is reported with the system's reason, never with "Success".
TEST(PlatformFiles, CreateFoldersReportsWhyItFailed) {
  TempDir dir;
  dir.write("f.bin", "x");
  const std::string noError = std::error_code().message();
  for (const std::string name : {"f.bin", "f.bin/backup", "f.bin/backup/deeper"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    Error err = platform::createFolders(p);
    ASSERT_TRUE(err);
    const std::string prefix = "mkdir " + platform::pathToUTF8(p) + ": ";
    ASSERT_TRUE(err.message().starts_with(prefix)) << err.message();
    const std::string reason = err.message().substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason, noError);
  }
  EXPECT_FALSE(platform::createFolders(dir / "new/inner"));
  EXPECT_FALSE(platform::createFolders(dir / "new/inner"));  // already there
  EXPECT_TRUE(fs::is_directory(dir / "new/inner"));
}

// A name that does not exist fails as NotFound wherever the call is made, also when a part of its
// path is a file; other failures carry no such kind, so callers can tell "missing" from
// "unreadable" without looking at the disk again.
TEST(PlatformFiles, FailuresOfMissingNamesAreNotFound) {
  TempDir dir;
  dir.write("f.bin", "x");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "none", dir / "dangling");
  auto readKind = [](const fs::path& p) {
    auto r = platform::readWholeFile(p, 1 << 20);
    return r ? ErrKind::None : r.error().kind();
  };
  struct Case {
    std::string name;
    ErrKind read;  // of readWholeFile (None where it succeeds or fails otherwise)
    bool missing;  // the other calls fail as NotFound
  } cases[] = {
      {"missing", ErrKind::NotFound, true},
      {"missing/deeper", ErrKind::NotFound, true},
      {"f.bin/under-a-file", ErrKind::NotFound, true},
      {"dangling", ErrKind::NotFound, true},
      {"d", ErrKind::None, false},  // a folder: reading it fails, but it is there
      {"f.bin", ErrKind::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    EXPECT_EQ(readKind(p), c.read);
    if (!c.missing) continue;
    EXPECT_TRUE(platform::fileSize(p).error().is(ErrKind::NotFound));
    EXPECT_TRUE(platform::modifiedTime(p).error().is(ErrKind::NotFound));
    EXPECT_TRUE(platform::listFolder(p).error().is(ErrKind::NotFound));
    platform::InputFile in;
    EXPECT_TRUE(in.open(p).is(ErrKind::NotFound));
  }
  ASSERT_FALSE(platform::readWholeFile(dir / "d", 1 << 20));
  // A file over the cap fails, but not as a missing one.
  auto big = platform::readWholeFile(dir / "f.bin", 0);
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().is(ErrKind::NotFound));
  EXPECT_TRUE(platform::renamePath(dir / "missing", dir / "other").is(ErrKind::NotFound));
}

TEST(PlatformFiles, OutputFileStreamsAndReportsFailure) {
  TempDir dir;
  platform::OutputFile f;
  EXPECT_TRUE(f.write("x"));  // not open
  ASSERT_FALSE(f.open(dir / "part"));
  for (const char* piece : {"one ", "two ", "three"}) ASSERT_FALSE(f.write(piece));
  ASSERT_FALSE(f.close());
  EXPECT_EQ(test::slurp(dir / "part"), "one two three");
  EXPECT_TRUE(f.open(dir / "missing" / "part"));
  EXPECT_FALSE(f.isOpen());
  // A device with no room: buffered writes may pass, the close must not.
  ASSERT_FALSE(f.open("/dev/full"));
  Error wrote = f.write(std::string(100000, 'x'));
  Error closed = f.close();
  EXPECT_TRUE(wrote || closed);
}

// The copy half of a move to another disk: a link left under the temporary name is replaced, not
// written through, and a copy that fails leaves nothing behind.
TEST(PlatformFiles, CopyToNewFileNeverWritesThroughALink) {
  test::TempDir t;
  const fs::path src = t.write("src", std::string(100000, 'n'));
  const fs::path victim = t.write("victim", "keep");
  fs::create_symlink(victim, t / "copy");
  ASSERT_FALSE(platform::copyToNewFile(src, t / "copy"));
  EXPECT_EQ(test::slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(t / "copy"));
  EXPECT_EQ(test::slurp(t / "copy"), std::string(100000, 'n'));
  EXPECT_TRUE(platform::copyToNewFile(t / "missing", t / "copy2"));
  EXPECT_FALSE(fs::exists(t / "copy2"));
  EXPECT_TRUE(platform::copyToNewFile(src, t / "no-such-folder" / "copy3"));
}

}  // namespace
}  // namespace tl
