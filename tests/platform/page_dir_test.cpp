// Where the program writes pages for the user's browser on Linux: the desktop's download folder,
// then ~/Downloads, then the home folder, each only when no other user may write to it.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace tl::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvFor {
 public:
  EnvFor(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    test::putEnv(name_, value);
  }
  ~EnvFor() { test::putEnv(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(BrowserPageDir, TheDownloadFolderFirstAndNoFolderOthersMayWriteTo) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", settings = home / ".config" / "TillvaleLink";
  fs::create_directories(settings);
  fs::create_directories(home / "Dl");
  fs::create_directories(home / "Downloads");
  tmp.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  for (const fs::path& d : {home, home / "Dl", home / "Downloads"}) ::chmod(d.c_str(), 0755);
  EnvFor h("HOME", home.string()), x("XDG_CONFIG_HOME", (home / ".config").string());

  EXPECT_EQ(browserPageDir(settings), home / "Dl") << "the desktop's own download folder";
  ::chmod((home / "Dl").c_str(), 0777);
  EXPECT_EQ(browserPageDir(settings), home / "Downloads") << "a folder everyone may write to is passed over";
  ::chmod((home / "Downloads").c_str(), 01777);
  EXPECT_EQ(browserPageDir(settings), home) << "sticky or not";
  fs::remove(home / ".config" / "user-dirs.dirs");
  fs::remove(home / "Downloads");
  ::chmod((home / "Dl").c_str(), 0700);
  EXPECT_EQ(browserPageDir(settings), home) << "no download folder: the home folder";
  ::chmod(home.c_str(), 0777);
  EXPECT_EQ(browserPageDir(settings), settings) << "nothing fits: the settings folder";
  ::chmod(home.c_str(), 0700);
}

}  // namespace
}  // namespace tl::platform
