// Files only their owner may read: the activity log and the panel key. On POSIX systems they are
// created with permissions 0600 and never opened through a symbolic link; on Windows the settings
// folder under APPDATA already carries the user's own access list, which new files inherit.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tl::platform {

enum class PrivateOpen {
  Truncate,  // create or empty
  Append,    // create or add to the end
};

// Opens a private file for writing; nullptr when it cannot be opened.
std::FILE* openPrivateFile(const std::filesystem::path& p, PrivateOpen mode);
// Creates a private file that must not exist yet and writes data to it (flushed to disk). Fails
// when the name is taken (also by a link) or the write fails; a failed write removes the file.
Error createPrivateFile(const std::filesystem::path& p, std::string_view data);

}  // namespace tl::platform
