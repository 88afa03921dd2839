// The game's user folder, the mod's data folder, the link folder and the mods folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"

namespace tl {

inline constexpr const char* kModFolderName = "QZ25_Tillvale_Mod";
inline constexpr const char* kOldModFolderName = "FS25_Facewright";

std::vector<std::filesystem::path> gameFolderCandidates();

struct GameFolder {
  std::filesystem::path path;
  bool found = false;
};
GameFolder findGameFolder(const Config& cfg);

// <game>/modSettings/QZ25_Tillvale_Mod; the first call moves the older folder over once.
std::filesystem::path modDataFolder(const std::filesystem::path& game);
// The move itself (modDataFolder runs it once per process): renames the older folder, or moves
// over each of its entries that the new folder lacks.
void migrateModFolder(const std::filesystem::path& game);
std::filesystem::path linkFolder(const std::filesystem::path& game);
std::filesystem::path modsFolder(const std::filesystem::path& game);
// The first mods-folder override in the raw text of gameSettings.xml.
bool findModsOverride(std::string_view text, std::string& active, std::string& directory);

}  // namespace tl
