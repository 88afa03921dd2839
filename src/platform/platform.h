// The few operating-system calls the program needs, behind one interface.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl::platform {

// Whether this is the Windows program (as opposed to one built for a Unix-like system).
#ifdef _WIN32
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// A folder named by an environment variable ("" when unset or empty). On Windows the variable is
// read in UTF-16, so names outside the ANSI code page survive.
std::filesystem::path envPath(const char* name);
// The text of an environment variable ("" when unset). UTF-8 on every system.
std::string envText(const char* name);
// The user's home folder ("" when unknown).
std::filesystem::path homeDir();
// The per-user configuration folder ("" when unknown).
std::filesystem::path userConfigDir();
// Full path of the running program.
Result<std::filesystem::path> executablePath();
// Opens an address, or a local HTML file by its path, in the user's browser without waiting.
// Fails only when the opener itself cannot be started.
Error openBrowser(const std::string& url);
// A folder where the user's browser can read a page the program writes, even a confined one
// (Linux: snap packages reach no hidden folder of the home folder and have a /tmp of their own,
// Flatpak ones the download folder): on Linux the desktop's download folder, else ~/Downloads,
// else the home folder, each only when it is a folder of this user that no one else may write
// to; on Windows (and when none fits) `settings`.
std::filesystem::path browserPageDir(const std::filesystem::path& settings);
// Whether the program's standard output is a terminal (a person may be reading it).
bool stdoutIsTerminal();
// Names of the running processes (executable file names).
std::vector<std::string> processNames();
// The same, but failing when the process list cannot be read (so callers can treat doubt as
// "running"). On Linux each process is named by the file name of its command (either separator,
// as Windows programs run through a compatibility layer carry Windows paths) when that name
// continues the kernel's short name, which is cut at 15 bytes; otherwise by the short name.
Result<std::vector<std::string>> runningProcessNames();
// Starts a program without a window and without waiting for it.
Error startDetached(const std::string& program, const std::vector<std::string>& args);
// The system's own entry that starts `exe` with the system, where no APPDATA Startup folder
// applies (an XDG autostart entry on Linux, under the per-user configuration folder configDir):
// the file and the text it holds. Fails where the system has none.
struct NativeAutoStart {
  std::filesystem::path file;
  std::string text;
};
Result<NativeAutoStart> nativeAutoStart(const std::filesystem::path& exe,
                                        const std::filesystem::path& configDir);

}  // namespace tl::platform
