#include "core/state.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/autostart.h"
#include "core/env.h"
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

TEST(Env, EmptyVariableKeepsTheDefault) {
  test::EnvGuard env;
  env.set("TILLVALELINK_ADDR", "");
  env.set("TILLVALELINK_NWS", "http://127.0.0.1:9/x ");
  Services sv = servicesFromEnv();
  EXPECT_EQ(sv.listenAddr, "127.0.0.1:47321");
  EXPECT_EQ(sv.nwsBase, "http://127.0.0.1:9/x ");  // used exactly as written
  env.unset("TILLVALELINK_NWS");
  EXPECT_EQ(servicesFromEnv().nwsBase, "https://api.weather.gov");
}

TEST(AutoStart, StartupFileUnderAppData) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("APPDATA", dir.path().string());
  fs::path startup = dir / "Microsoft/Windows/Start Menu/Programs/Startup";
  EXPECT_EQ(startupFile(), startup / "TillvaleLink.cmd");
  dir.write("Microsoft/Windows/Start Menu/Programs/Startup/PellickLink.cmd", "old");

  ASSERT_FALSE(setAutoStart(true));
  std::string text = test::slurp(startup / "TillvaleLink.cmd");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("@echo off\r\nstart \"\" \"(/[^\"]+)\" --background\r\n"))) << text;
  EXPECT_TRUE(fs::exists(m[1].str()));
  EXPECT_FALSE(fs::exists(startup / "PellickLink.cmd"));

  ASSERT_FALSE(setAutoStart(false));
  EXPECT_FALSE(fs::exists(startup / "TillvaleLink.cmd"));
  EXPECT_FALSE(setAutoStart(false));  // no file: success
}

TEST(AutoStart, WithoutAppDataUsesTheDesktopAutostartEntry) {
  test::TempDir dir;
  test::EnvGuard env;
  env.unset("APPDATA");
  env.set("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_TRUE(startupFile().empty());
  ASSERT_FALSE(setAutoStart(true));
  std::string text = test::slurp(dir / "autostart/tillvalelink.desktop");
  EXPECT_NE(text.find("--background"), std::string::npos);
  ASSERT_FALSE(setAutoStart(false));
  EXPECT_FALSE(fs::exists(dir / "autostart/tillvalelink.desktop"));
}

}  // namespace
}  // namespace tl
