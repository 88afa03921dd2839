// The game's user folder, the mod's data folder, the link folder and the mods folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/state.h"

namespace tl {

inline constexpr const char* kModFolderName = "QZ25_Tillvale_Mod";
inline constexpr const char* kOldModFolderName = "FS25_Facewright";

std::vector<std::filesystem::path> gameFolderCandidates();

struct GameFolder {
  std::filesystem::path path;
  bool found = false;
};
GameFolder findGameFolder(const Config& cfg);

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
