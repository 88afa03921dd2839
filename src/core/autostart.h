// "Start with the system": the Startup-folder command file, or the platform's own autostart entry.
#pragma once
#include <filesystem>
#include <string>

#include "base/error.h"
#include "core/env.h"

namespace tl {

// <Startup folder>/TillvaleLink.cmd; empty without a Startup folder (APPDATA unset or empty).
std::filesystem::path startupFile(const Folders& folders);
// The start-up file's text for that program: "@echo off", then a line that starts it in the
// background. cmd.exe reads the file in the console's code page, so a path with letters outside
// ASCII is written in UTF-8 after a line that switches the code page to UTF-8; "%" is doubled so
// that it is not taken for a variable.
std::string startupScript(const std::filesystem::path& exe);
// Writes or removes the start-up file (and removes the older edition's). Without a Startup folder
// on a platform that has its own autostart entries (XDG on Linux, under folders.userConfig), that
// entry is written instead.
Error setAutoStart(bool on, const Folders& folders);

}  // namespace tl
