// Paths as text on Linux: names are bytes, taken and given back unchanged.
#include "platform/paths.h"

namespace tl::platform {

namespace fs = std::filesystem;

fs::path pathFromUTF8(std::string_view s) { return fs::path(std::string(s)); }

std::string pathToUTF8(const fs::path& p) { return p.native(); }

std::string slashPath(const fs::path& p) { return p.generic_string(); }

bool namesIgnoreCase() { return false; }
bool filesHaveModes() { return true; }

}  // namespace tl::platform
