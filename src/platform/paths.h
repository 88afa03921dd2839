// Paths as text and back. Names may hold any letter: on Windows they are UTF-16 and a plain
// std::string goes through the ANSI code page, so every conversion between a path and text goes
// through these (UTF-8 on both sides). On Linux both directions keep the bytes unchanged.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tl::platform {

// A path from UTF-8 text (invalid sequences become U+FFFD on Windows).
std::filesystem::path pathFromUTF8(std::string_view s);
// A path as UTF-8 text with the platform's separators.
std::string pathToUTF8(const std::filesystem::path& p);
// A path as UTF-8 text with forward slashes.
std::string slashPath(const std::filesystem::path& p);
// Whether the file system ignores letter case in names (true on Windows).
bool namesIgnoreCase();
// Whether files carry Unix permission bits (owner-only and the like); false on Windows, where
// access is ruled by the folder's lists.
bool filesHaveModes();

}  // namespace tl::platform
