// The Windows side of the platform calls that name folders and the program: APPDATA and the
// Startup folder, the start-up file's exact bytes, and environment text in UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "core/autostart.h"
#include "platform/paths.h"
#include "platform/platform.h"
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
  EXPECT_EQ(startupFile(),
            appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" / "TillvaleLink.cmd");

  // Without APPDATA the known folder answers; no Startup file is named then.
  env.unset("APPDATA");
  EXPECT_FALSE(platform::userConfigDir().empty());
  EXPECT_TRUE(platform::envPath("APPDATA").empty());
  EXPECT_TRUE(startupFile().empty());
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
  EnvGuard env;
  env.set("APPDATA", platform::pathToUTF8(tmp.path()));
  const fs::path file = startupFile();
  // The older edition's file goes when the setting is written.
  tmp.write("Microsoft/Windows/Start Menu/Programs/Startup/PellickLink.cmd", "old");

  ASSERT_FALSE(setAutoStart(true));
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(test::slurp(file), startupScript(*exe));
  EXPECT_FALSE(fs::exists(file.parent_path() / "PellickLink.cmd"));

  ASSERT_FALSE(setAutoStart(false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(setAutoStart(false));  // nothing to remove is no error
}

}  // namespace
}  // namespace tl
