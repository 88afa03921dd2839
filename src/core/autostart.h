// "Start with the system": the Startup-folder command file, or the platform's own autostart entry.
#pragma once
#include <filesystem>

#include "core/error.h"

namespace tl {

// <APPDATA>/Microsoft/Windows/Start Menu/Programs/Startup/TillvaleLink.cmd; empty when APPDATA is
// unset or empty.
std::filesystem::path startupFile();
// Writes or removes the start-up file (and removes the older edition's). Without APPDATA on a
// platform that has its own autostart entries (XDG on Linux), that entry is written instead.
Error setAutoStart(bool on);

}  // namespace tl
