#include "core/autostart.h"

#include "core/files.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

fs::path startupFile(const Folders& folders) {
  if (folders.startup.empty()) return {};
  return folders.startup / "TillvaleLink.cmd";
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

Error setAutoStart(bool on, const Folders& folders) {
  fs::path file = startupFile(folders);
  if (file.empty()) {
    // No APPDATA: the system's own autostart entry (none on Windows, where APPDATA is always set).
    auto exe = platform::executablePath();
    if (on && !exe) return exe.error();
    auto entry = platform::nativeAutoStart(exe ? *exe : fs::path(), folders.userConfig);
    if (!entry) return entry.error();
    if (!on) return platform::removeFile(entry->file);
    if (auto err = makeDirs(entry->file.parent_path())) return err;
    return writeFileAtomic(entry->file, entry->text, WriteKind::Durable, fs::perms(0644));
  }
  (void)platform::removeFile(file.parent_path() / "PellickLink.cmd");
  if (on) {
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    if (auto err = makeDirs(file.parent_path())) return err;
    return writeFileAtomic(file, startupScript(*exe), WriteKind::Durable, fs::perms(0644));
  }
  return platform::removeFile(file);
}

}  // namespace tl
