#include "core/autostart.h"

#include <cstdlib>

#include "core/files.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

fs::path startupFile() {
  fs::path appdata = platform::envPath("APPDATA");
  if (appdata.empty()) return {};
  return appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" / "TillvaleLink.cmd";
}

std::string startupScript(const fs::path& exe) {
  std::string path;
  bool ascii = true;
  for (char ch : pathToUTF8(exe)) {
    ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    path += ch;
    if (ch == '%') path += '%';
  }
  std::string text = "@echo off\r\n";
  if (!ascii) text += "chcp 65001 >nul\r\n";
  return text + "start \"\" \"" + path + "\" --background\r\n";
}

Error setAutoStart(bool on) {
  fs::path file = startupFile();
  if (file.empty()) {
#ifdef _WIN32
    return Error("no Startup folder");
#else
    auto exe = platform::executablePath();
    if (on && !exe) return exe.error();
    auto done = platform::setNativeAutoStart(on, exe ? *exe : fs::path());
    if (!done) return done.error();
    return {};
#endif
  }
  std::error_code ec;
  fs::remove(file.parent_path() / "PellickLink.cmd", ec);
  if (on) {
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    if (auto err = makeDirs(file.parent_path())) return err;
    return writeFileAtomic(file, startupScript(*exe), fs::perms(0644));
  }
  fs::remove(file, ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace tl
