/*
 * Reads environment variables through the platform layer into two plain values, the service
 * addresses and the user's folders, treating an empty variable like an unset one.
 */
#include "core/env.h"

#include "platform/platform.h"

namespace tl {

std::string envOr(const char* k, std::string_view d) {
  std::string v = platform::envText(k);
  if (v.empty()) return std::string(d);
  return v;
}

Services servicesFromEnv() {
  Services s;
  // Each fallback is the member's own default, so the default addresses stay in Services alone.
  s.archiveBase = envOr("TILLVALELINK_ARCHIVE", s.archiveBase);
  s.claudeBase = envOr("TILLVALELINK_CLAUDE", s.claudeBase);
  s.openaiBase = envOr("TILLVALELINK_OPENAI", s.openaiBase);
  s.listenAddr = envOr("TILLVALELINK_ADDR", s.listenAddr);
  s.nwsBase = envOr("TILLVALELINK_NWS", s.nwsBase);
  s.radarBase = envOr("TILLVALELINK_RADAR", s.radarBase);
  return s;
}

Folders foldersFromEnv() {
  namespace fs = std::filesystem;
  Folders f;
  const fs::path appData = platform::envPath("APPDATA");
  f.userConfig = platform::userConfigDir();
  if (!appData.empty())
    f.settings = appData / "TillvaleLink";
  else if (!f.userConfig.empty())
    f.settings = f.userConfig / "TillvaleLink";
  else
    f.settings = "TillvaleLink";
  // Unlike settings, startup has no fallback and stays empty without APPDATA.
  if (!appData.empty()) f.startup = appData / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  f.home = platform::homeDir();
  f.oneDrive = platform::envPath("OneDrive");
  // Duplicates are kept: a folder named by two variables is listed twice.
  for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    fs::path v = platform::envPath(var);
    if (!v.empty()) f.gameRoots.push_back(v);
  }
  // With an empty home, the join below would give a relative "OneDrive" path, so both roots are
  // skipped.
  if (!f.home.empty()) {
    f.gameRoots.push_back(f.home / "OneDrive");
    f.gameRoots.push_back(f.home);
  }
  return f;
}

}  // namespace tl
