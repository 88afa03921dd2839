// The desktop's named folders as its user-dirs.dirs file gives them.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

namespace tl::platform {
namespace {

TEST(UserDirFromConfig, ReadsTheDesktopsOwnForms) {
  const std::string file =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/T\\u00e9l\\\"\"\n";
  struct Case {
    std::string text;
    const char* name;
    const char* dir;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "DOWNLOAD", "/home/ann/Downloads"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\r\n", "DOWNLOAD", "/home/ann/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "DOWNLOAD", "/data/dl/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"", "DOWNLOAD", "/home/ann/a\"b"},
      {file, "DESKTOP", "/home/ann/Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/old\"\nXDG_DOWNLOAD_DIR=\"$HOME/new\"\n", "DOWNLOAD", "/home/ann/new"},
      // The home folder itself, or forms the desktop does not write: no folder of its own.
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "DOWNLOAD", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "DOWNLOAD", ""},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", "DOWNLOAD", ""},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", "DOWNLOAD", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/Downloads\"\n", "DOWNLOAD", ""},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "DOWNLOAD", ""},
      {"XDG_DOWNLOADS_DIR=\"$HOME/Downloads\"\n", "DOWNLOAD", ""},
      {"", "DOWNLOAD", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(userDirFromConfig(c.text, c.name, "/home/ann").string(), c.dir) << c.text;
}

}  // namespace
}  // namespace tl::platform
