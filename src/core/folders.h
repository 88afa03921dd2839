// The game's user folder, the mod's data folder, the link folder and the mods folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/state.h"

namespace tl {

inline constexpr const char* kModFolderName = "QZ25_Tillvale_Mod";
inline constexpr const char* kOldModFolderName = "FS25_Facewright";

// Where the game's user folder may be, in order: under each of the game roots, then inside the
// game prefixes of Steam's Proton under the home folder.
std::vector<std::filesystem::path> gameFolderCandidates(const Folders& folders);

struct GameFolder {
  std::filesystem::path path;
  bool found = false;
};
// The configured game folder, else the first candidate holding modSettings, else the first that
// exists, else the last candidate (not found).
GameFolder findGameFolder(const Config& cfg, const Folders& folders);

// <game>/modSettings/QZ25_Tillvale_Mod.
std::filesystem::path modDataFolder(const std::filesystem::path& game);
// Moves the older mod folder over to the new one: renames it, or moves over each of its entries
// that the new folder lacks. Returns the log line of a rename ("" otherwise).
std::string migrateModFolder(const std::filesystem::path& game);
// migrateModFolder once for the program whose State this is, as soon as a game folder is known
// (before its mod folder is first used); a rename is noted in the log file.
void migrateModFolderOnce(State& st, const std::filesystem::path& game);
std::filesystem::path linkFolder(const std::filesystem::path& game);
std::filesystem::path modsFolder(const std::filesystem::path& game);
// The first mods-folder override in the raw text of gameSettings.xml.
bool findModsOverride(std::string_view text, std::string& active, std::string& directory);

}  // namespace tl
