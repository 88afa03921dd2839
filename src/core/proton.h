// The Windows game run through Steam's Proton on Linux: where Steam keeps the game's prefix,
// where the game's user folder lies inside it, and what the Windows-form paths that the mod
// writes ("C:\users\steamuser\...", "Z:\home\...") name on this system.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

// Steam's app id of the game; its Proton prefix is steamapps/compatdata/<id>/pfx.
inline constexpr const char* kSteamAppId = "2300320";

// The "path" values of a Steam libraryfolders.vdf text, in file order. Empty when the text is
// not a well-formed VDF document (an unterminated string, unbalanced braces, a key without a
// value).
std::vector<std::string> vdfLibraryPaths(std::string_view text);

// The game's user folder inside the Proton prefix of every Steam library under the home folder:
// for each Steam root that exists (~/.local/share/Steam, ~/.steam/steam and the Flatpak one),
// the root itself and then the existing libraries its steamapps/libraryfolders.vdf lists. An
// exact repeat of an earlier folder is left out.
std::vector<std::filesystem::path> protonGameFolders(const std::filesystem::path& home);

// The Wine prefix (the folder holding drive_c) that the game folder lies in; empty when it lies
// in none.
std::filesystem::path winePrefix(const std::filesystem::path& game);

// A path the mod wrote, as a path of this system. For a game folder inside a Wine prefix a
// Windows-form path ("X:\..." or "X:/...", the letter in either case) is mapped: drive C to the
// prefix's drive_c, drive Z to the root "/", any other drive through the prefix's
// dosdevices/<letter>: link; the result has "/" separators. Other text, and every text for a
// game folder outside a prefix, comes back unchanged. nullopt for a drive the prefix does not
// have or a drive letter without a separator after it ("C:name"). Nothing is checked here: the
// caller still checks that the result lies inside the game folder.
std::optional<std::string> prefixPath(const std::filesystem::path& game, std::string_view p);

// A short description of the kind of install the game folder belongs to:
// "Proton (Steam app 2300320)", "Wine prefix", "Windows" or "Linux (native folder)".
std::string installKind(const std::filesystem::path& game);

}  // namespace tl
