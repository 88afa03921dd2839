#include "core/folders.h"

#include <mutex>

#include "core/files.h"
#include "core/proton.h"
#include "core/state.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

fs::path gameUnder(const fs::path& base) { return base / "Documents" / "My Games" / "FarmingSimulator2025"; }

}  // namespace

std::string migrateModFolder(const fs::path& game) {
  fs::path oldDir = game / "modSettings" / kOldModFolderName;
  fs::path newDir = game / "modSettings" / kModFolderName;
  if (!isDir(oldDir)) return {};
  if (!platform::pathExists(newDir) && !platform::renamePath(oldDir, newDir))
    return "moved " + pathToUTF8(oldDir) + " -> " + pathToUTF8(newDir);
  (void)platform::createFolders(newDir);
  auto entries = platform::listFolder(oldDir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    fs::path target = newDir / e.name;
    if (platform::pathExists(target)) continue;
    (void)platform::renamePath(oldDir / e.name, target);
  }
  return {};
}

namespace {

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Tries the override pattern at position i: the element name, white space, active="true|false",
// white space, directory="<no quote>".
bool matchOverrideAt(std::string_view t, size_t i, std::string& active, std::string& directory) {
  auto spaces = [&](size_t& k) {
    size_t s0 = k;
    while (k < t.size() && isXMLSpace(t[k])) ++k;
    return k > s0;
  };
  auto lit = [&](size_t& k, std::string_view w) {
    if (t.substr(k, w.size()) != w) return false;
    k += w.size();
    return true;
  };
  size_t k = i;
  if (!lit(k, "<modsDirectoryOverride") || !spaces(k) || !lit(k, "active=\"")) return false;
  if (lit(k, "true\""))
    active = "true";
  else if (lit(k, "false\""))
    active = "false";
  else
    return false;
  if (!spaces(k) || !lit(k, "directory=\"")) return false;
  size_t end = t.find('"', k);
  if (end == std::string_view::npos) return false;
  directory = std::string(t.substr(k, end - k));
  return true;
}

}  // namespace

bool findModsOverride(std::string_view text, std::string& active, std::string& directory) {
  for (size_t i = text.find("<modsDirectoryOverride"); i != std::string_view::npos;
       i = text.find("<modsDirectoryOverride", i + 1))
    if (matchOverrideAt(text, i, active, directory)) return true;
  return false;
}

std::vector<fs::path> gameFolderCandidates(const Folders& folders) {
  std::vector<fs::path> out;
  for (const auto& root : folders.gameRoots) out.push_back(gameUnder(root));
  // The Windows game run through Steam's Proton keeps its documents inside the game's prefix.
  for (auto& p : protonGameFolders(folders.home)) out.push_back(std::move(p));
  return out;
}

GameFolder findGameFolder(const Config& cfg, const Folders& folders) {
  if (!cfg.gameFolder.empty()) {
    fs::path dir = pathFromUTF8(cfg.gameFolder);
    return {dir, isDir(dir)};
  }
  auto cands = gameFolderCandidates(folders);
  for (const auto& c : cands)
    if (isDir(c / "modSettings")) return {c, true};
  for (const auto& c : cands)
    if (isDir(c)) return {c, true};
  if (cands.empty()) return {fs::path(), false};
  return {cands.back(), false};
}

void migrateModFolderOnce(State& st, const fs::path& game) {
  std::call_once(st.modFolderMoved, [&] {
    if (auto note = migrateModFolder(game); !note.empty()) st.file.line(note);
  });
}

fs::path modDataFolder(const fs::path& game) { return game / "modSettings" / kModFolderName; }

fs::path linkFolder(const fs::path& game) { return modDataFolder(game) / "link"; }

fs::path modsFolder(const fs::path& game) {
  fs::path def = game / "mods";
  auto text = readFile(game / "gameSettings.xml", 8 << 20);
  if (!text) return def;
  std::string active, directory;
  if (!findModsOverride(*text, active, directory) || active != "true") return def;
  fs::path dir = pathFromUTF8(trimSpace(directory));
  if (dir.empty() || !isDir(dir)) return def;
  return dir;
}

}  // namespace tl
