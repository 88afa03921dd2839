// The desktop's named user folders (the XDG user directories of Linux desktops: the download
// folder and the like), as the desktop's own user-dirs.dirs file names them.
#pragma once
#include <filesystem>
#include <string_view>

namespace tl::platform {

// The folder that the text of a user-dirs.dirs file gives for name (such as "DOWNLOAD", the line
// XDG_DOWNLOAD_DIR="$HOME/Downloads"), with "$HOME" replaced by home. "" when the text names none,
// or names it other than as an absolute path or one under "$HOME/" (the desktop then uses the
// home folder itself for it).
std::filesystem::path userDirFromConfig(std::string_view text, std::string_view name,
                                        const std::filesystem::path& home);

}  // namespace tl::platform
