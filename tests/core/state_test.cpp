/*
 * Checks what the program's state leaves behind: the activity log in memory and on disk, the
 * settings file, the service addresses read from the environment, and the autostart entry. Most
 * tests point a Folders value or a log at a temporary folder, act through the real functions, then
 * read the files back. Saving settings and setting autostart return a value that is true on
 * failure, so ASSERT_FALSE on such a call means that it worked.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/autostart.h"
#include "core/env.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

TEST(ActivityLog, KeepsTheSixtyNewestAndWritesAllToTheFile) {
  test::TempDir dir;
  State S;
  S.file.open(dir / "tillvalelink.log");
  for (int i = 1; i <= 61; ++i) S.logf("line {}", i);
  auto log = S.logCopy();
  ASSERT_EQ(log.size(), 60u);
  EXPECT_TRUE(log.front().ends_with("  line 2"));
  EXPECT_TRUE(log.back().ends_with("  line 61"));
  EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(\d\d:\d\d:\d\d  line 61)")));
  std::string file = test::slurp(dir / "tillvalelink.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 61);
  EXPECT_NE(file.find("  line 1\n"), std::string::npos);
  S.file.open(dir / "missing" / "x.log");  // unwritable: lines go to standard error, nothing breaks
  S.logf("still {}", "fine");
}

TEST(ActivityLog, TheFileIsOwnerOnlyOneLinePerCallAndKeptBelowItsCap) {
  test::TempDir dir;
  const fs::path p = dir / "t.log";
  dir.write("t.log", "from an older run\n");
  // The file starts out readable by others and with old text in it. Opening it must narrow the
  // permissions to 0600, and the exact comparison below also shows that the old text is gone in
  // the default mode.
  fs::permissions(p, fs::perms(0644));
  {
    LogFile f(200);
    f.open(p);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
    // A line break in a message (an outside service's error text) cannot forge a log line.
    f.line("failed: bad\n12:00:00  settings saved\r\n");
    // Each line break character turns into one space, so the \r\n at the end leaves two before the
    // real line break.
    EXPECT_EQ(test::slurp(p), "failed: bad 12:00:00  settings saved  \n");
    // Each call writes 21 bytes, 840 in all against a cap of 200. Nine such lines take 189 bytes
    // and a tenth would pass the cap, so the full file has to move to .old along the way; the
    // check for more than 150 bytes there shows that it was moved nearly full.
    for (int i = 0; i < 40; ++i) f.line(std::string(20, 'a' + i % 26));
    EXPECT_LE(fs::file_size(p), 200u);
    fs::path old = p;
    old += ".old";
    EXPECT_LE(fs::file_size(old), 200u);
    EXPECT_GT(fs::file_size(old), 150u);
    // With its line break this takes 151 bytes, which fits under the cap only if at most 49 bytes
    // stand before it.
    f.line(std::string(150, 'x'));
    EXPECT_LE(fs::file_size(p), 200u);
  }
  {
    LogFile f;
    // The first LogFile has gone out of scope, so this is a reopening of a closed file. The added
    // line is 5 bytes long, and a size above 5 proves that earlier text survived.
    f.open(p, LogFile::Mode::Append);
    f.line("more");
    std::string text = test::slurp(p);
    EXPECT_TRUE(text.ends_with("more\n")) << text;
    EXPECT_GT(text.size(), 5u) << "appending keeps what was there";
  }
  // Never written through a link.
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.log");
  // The link's target does not exist, and opening through the link would create it. Its absence
  // afterwards shows that the link was not followed.
  LogFile f;
  f.open(dir / "link.log");
  f.line("to standard error");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

TEST(ActivityLog, LongAndMultiLineMessagesStayOneLine) {
  State S;
  // A message of over 5 MiB with a line break after it: the entry in memory must be cut to near
  // kLogLineCap and still be one line. No log file is opened, so only the copy in memory is
  // checked.
  S.logf("hub failed: {}", std::string(5 << 20, 'e') + "\n00:00:00  forged");
  auto log = S.logCopy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_LE(log[0].size(), kLogLineCap + 4);
  EXPECT_EQ(log[0].find('\n'), std::string::npos);
}

// Two savers racing: the copy taken later wins on disk whichever finishes last.
TEST(SettingsSaves, AnOlderCopyNeverOverwritesANewerOne) {
  test::TempDir dir;
  Folders folders;
  folders.settings = dir / "TillvaleLink";
  State S(folders);
  Config older = defaultConfig(), newer = defaultConfig();
  older.hubToken = "old-token";
  newer.hubToken = "new-token";
  // The second argument is the copy's number, and the higher one wins. Copy 2 is written first, so
  // copy 1 is dropped, and dropping it is not reported as a failure.
  ASSERT_FALSE(S.saveConfigCopy(newer, 2));
  ASSERT_FALSE(S.saveConfigCopy(older, 1));  // arrives late: dropped
  EXPECT_EQ(loadConfig(folders.settings).hubToken, "new-token");

  // Edits number their copies themselves; an edit that changes nothing saves nothing.
  State S2(folders);
  // A callback that returns nothing counts as a change and is saved; the one below returns false
  // to say that nothing changed.
  ASSERT_FALSE(S2.editConfig([](Config& c) { c.place = "Lincoln, NE"; }));
  EXPECT_EQ(loadConfig(folders.settings).place, "Lincoln, NE");
  // Removing the file makes an unwanted save visible: had the next edit written anything,
  // config.json would be back.
  fs::remove(dir / "TillvaleLink" / "config.json");
  ASSERT_FALSE(S2.editConfig([](Config&) { return false; }));
  EXPECT_FALSE(fs::exists(dir / "TillvaleLink" / "config.json"));
}

TEST(Env, EmptyVariableKeepsTheDefault) {
  test::EnvGuard env;
  env.set("TILLVALELINK_ADDR", "");
  env.set("TILLVALELINK_NWS", "http://127.0.0.1:9/x ");
  Services sv = servicesFromEnv();
  EXPECT_EQ(sv.listenAddr, "127.0.0.1:47321");
  EXPECT_EQ(sv.nwsBase, "http://127.0.0.1:9/x ");  // used exactly as written
  // The environment is read again at each call, so the default returns as soon as the variable is
  // gone.
  env.unset("TILLVALELINK_NWS");
  EXPECT_EQ(servicesFromEnv().nwsBase, "https://api.weather.gov");
}

TEST(AutoStart, StartupFileUnderAppData) {
  test::TempDir tmp;
  // A user name with letters outside ASCII.
  const fs::path dir = tmp.path() / pathFromUTF8("Zo\u00eb \u00c5se");
  Folders folders;
  folders.startup = dir / "Microsoft/Windows/Start Menu/Programs/Startup";
  const fs::path& startup = folders.startup;
  fs::create_directories(startup);
  // An entry under another name in the same folder; turning autostart on must remove it as well as
  // write the new one.
  std::ofstream(startup / "PellickLink.cmd") << "old";
  EXPECT_EQ(startupFile(folders), startup / "TillvaleLink.cmd");

  ASSERT_FALSE(setAutoStart(true, folders));
  std::string text = test::slurp(startup / "TillvaleLink.cmd");
  std::smatch m;
  // The pattern has to match the whole file, and the captured path must be that of an existing
  // file, checked next. The accented letters are in the startup folder, not in the program's path,
  // so no chcp line is expected.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("@echo off\r\nstart \"\" \"(/[^\"]+)\" --background\r\n"))) << text;
  EXPECT_TRUE(fs::exists(m[1].str()));
  EXPECT_FALSE(fs::exists(startup / "PellickLink.cmd"));

  ASSERT_FALSE(setAutoStart(false, folders));
  EXPECT_FALSE(fs::exists(startup / "TillvaleLink.cmd"));
  EXPECT_FALSE(setAutoStart(false, folders));  // no file: success
}

// What cmd.exe reads: ASCII paths in two lines; a path with other letters in UTF-8 after a switch
// of the console code page to UTF-8 (the console's own code page cannot hold every letter).
TEST(AutoStart, StartupScriptBytes) {
  // In a batch file a single percent sign starts a variable or an argument, so 100%sure has to be
  // written as 100%%sure to be read as the real folder name.
  struct Case {
    const char* name;
    std::string exe;  // UTF-8
    std::string want;
  } cases[] = {
      {"ASCII", "C:\\Program Files\\Tillvale Link\\tillvalelink.exe",
       "@echo off\r\nstart \"\" \"C:\\Program Files\\Tillvale Link\\tillvalelink.exe\" --background\r\n"},
      {"accented user name", "C:\\Users\\Zo\u00eb\\tillvalelink.exe",
       "@echo off\r\nchcp 65001 >nul\r\nstart \"\" \"C:\\Users\\Zo\xc3\xab\\tillvalelink.exe\" "
       "--background\r\n"},
      {"CJK and Cyrillic", "C:\\Users\\\u7530\u4e2d\\\u0418\u0432\u0430\u043d\\t.exe",
       "@echo off\r\nchcp 65001 >nul\r\nstart \"\" "
       "\"C:\\Users\\\xe7\x94\xb0\xe4\xb8\xad\\\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\\t.exe\" --background\r\n"},
      {"percent sign", "C:\\Users\\100%sure\\t.exe",
       "@echo off\r\nstart \"\" \"C:\\Users\\100%%sure\\t.exe\" --background\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startupScript(pathFromUTF8(c.exe)), c.want);
  }
}

TEST(AutoStart, WithoutAppDataUsesTheDesktopAutostartEntry) {
  test::TempDir dir;
  Folders folders;
  // Only userConfig is set. With no startup folder startupFile gives an empty path, and
  // setAutoStart turns to the desktop entry, making the autostart folder itself.
  folders.userConfig = dir.path();
  EXPECT_TRUE(startupFile(folders).empty());
  ASSERT_FALSE(setAutoStart(true, folders));
  std::string text = test::slurp(dir / "autostart/tillvalelink.desktop");
  EXPECT_NE(text.find("--background"), std::string::npos);
  ASSERT_FALSE(setAutoStart(false, folders));
  EXPECT_FALSE(fs::exists(dir / "autostart/tillvalelink.desktop"));
}

}  // namespace
}  // namespace tl
