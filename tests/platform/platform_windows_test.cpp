// The Windows side of the platform calls that name folders and the program (APPDATA and the
// Startup folder, the start-up file's exact bytes, environment text in UTF-16), private files,
// paths as text and HTTP dates.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/autostart.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/private_file.h"
#include "platform/timeconv.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

TEST(FoldersWindows, AppDataNamesTheSettingsAndStartupFolders) {
  TempDir tmp;
  EnvGuard env;
  const fs::path appdata = tmp / "Roaming Ærø";
  env.set("APPDATA", platform::pathToUTF8(appdata));
  EXPECT_EQ(platform::userConfigDir(), appdata);
  EXPECT_EQ(platform::envPath("APPDATA"), appdata);
  EXPECT_EQ(platform::envText("APPDATA"), platform::pathToUTF8(appdata));
  EXPECT_EQ(startupFile(foldersFromEnv()),
            appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" / "TillvaleLink.cmd");

  // Without APPDATA the known folder answers; no Startup file is named then.
  env.unset("APPDATA");
  EXPECT_FALSE(platform::userConfigDir().empty());
  EXPECT_TRUE(platform::envPath("APPDATA").empty());
  EXPECT_TRUE(startupFile(foldersFromEnv()).empty());
}

TEST(FoldersWindows, HomeAndProgram) {
  TempDir tmp;
  EnvGuard env;
  env.set("USERPROFILE", platform::pathToUTF8(tmp.path()));
  EXPECT_EQ(platform::homeDir(), tmp.path());
  env.unset("USERPROFILE");
  EXPECT_FALSE(platform::homeDir().empty());

  auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(exe->extension(), ".exe");
}

TEST(StartupFileWindows, Bytes) {
  struct Case {
    const char* exe;
    const char* text;
  } cases[] = {
      {R"(C:\Games\TillvaleLink\tillvalelink.exe)",
       "@echo off\r\nstart \"\" \"C:\\Games\\TillvaleLink\\tillvalelink.exe\" --background\r\n"},
      {R"(C:\100% Tools\tillvalelink.exe)",
       "@echo off\r\nstart \"\" \"C:\\100%% Tools\\tillvalelink.exe\" --background\r\n"},
      {"C:\\Users\\J\xc3\xb8rgen\\tillvalelink.exe",
       "@echo off\r\nchcp 65001 >nul\r\nstart \"\" \"C:\\Users\\J\xc3\xb8rgen\\tillvalelink.exe\" --background\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(startupScript(platform::pathFromUTF8(c.exe)), c.text) << c.exe;
}

TEST(StartupFileWindows, WrittenAndRemoved) {
  TempDir tmp;
  Folders folders;
  folders.startup = tmp / "Microsoft/Windows/Start Menu/Programs/Startup";
  const fs::path file = startupFile(folders);
  // The older edition's file goes when the setting is written.
  tmp.write("Microsoft/Windows/Start Menu/Programs/Startup/PellickLink.cmd", "old");

  ASSERT_FALSE(setAutoStart(true, folders));
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(test::slurp(file), startupScript(*exe));
  EXPECT_FALSE(fs::exists(file.parent_path() / "PellickLink.cmd"));

  ASSERT_FALSE(setAutoStart(false, folders));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(setAutoStart(false, folders));  // nothing to remove is no error
}

TEST(PrivateFileWindows, CreatedOnceAndNamedInUTF8) {
  TempDir tmp;
  // Letters outside every Western ANSI code page: the folder of a user with such a name.
  const fs::path dir = platform::pathFromUTF8(platform::pathToUTF8(tmp.path()) + "/\xe6\x97\xa5\xe6\x9c\xac \xce\xa9");
  fs::create_directories(dir);
  const fs::path key = dir / "panel.key";
  ASSERT_FALSE(platform::createPrivateFile(key, "abc\n"));
  EXPECT_EQ(test::slurp(key), "abc\n");
  Error again = platform::createPrivateFile(key, "other\n");
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("\xe6\x97\xa5\xe6\x9c\xac \xce\xa9"), std::string::npos) << again.message();
  EXPECT_EQ(test::slurp(key), "abc\n");
  Error missing = platform::createPrivateFile(dir / "none" / "panel.key", "x");
  EXPECT_TRUE(missing);

  std::FILE* f = platform::openPrivateFile(dir / "tillvalelink.log", platform::PrivateOpen::Append);
  ASSERT_NE(f, nullptr);
  std::fputs("line\n", f);
  std::fclose(f);
  EXPECT_EQ(test::slurp(dir / "tillvalelink.log"), "line\n");  // no text-mode CR added
}

TEST(PathsWindows, TextAndBack) {
  // A letter outside the basic plane travels as a surrogate pair and back.
  const std::string name = "C:\\Users\\\xf0\x9f\x9a\x9c farm\\save.xml";
  const fs::path p = platform::pathFromUTF8(name);
  EXPECT_EQ(p.native().size(), std::string_view("C:\\Users\\xx farm\\save.xml").size());
  EXPECT_EQ(platform::pathToUTF8(p), name);
  EXPECT_EQ(platform::slashPath(p), "C:/Users/\xf0\x9f\x9a\x9c farm/save.xml");
  // An unpaired surrogate in a name becomes U+FFFD instead of failing.
  EXPECT_EQ(platform::pathToUTF8(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(platform::namesIgnoreCase());
  EXPECT_FALSE(platform::filesHaveModes());
}

TEST(TimeWindows, HttpDates) {
  struct Case {
    const char* text;
    std::optional<std::time_t> at;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 29 Feb 2040 23:59:59 GMT", 2214172799},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parseHTTPDate(c.text), c.at) << c.text;
  auto tm = platform::utcTime(784111777);
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->tm_year, 94);
  EXPECT_EQ(tm->tm_hour, 8);
}

}  // namespace
}  // namespace tl
