// What the environment says, read once at start-up in main: the outside services' addresses and
// the listen address (a Services value handed to whoever calls out), and the user's folders (a
// Folders value handed to the program). Nothing below main reads the environment for these.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

inline constexpr const char* kProductName = "Tillvale Link";
inline constexpr const char* kVersion = "3.5.0";

// The value of variable k, or d when it is unset or empty.
std::string envOr(const char* k, std::string_view d);

struct Services {
  std::string archiveBase = "https://archive.org";                         // TILLVALELINK_ARCHIVE
  std::string claudeBase = "https://api.anthropic.com";                    // TILLVALELINK_CLAUDE
  std::string openaiBase = "https://api.openai.com";                       // TILLVALELINK_OPENAI
  std::string listenAddr = "127.0.0.1:47321";                              // TILLVALELINK_ADDR
  std::string nwsBase = "https://api.weather.gov";                         // TILLVALELINK_NWS
  std::string radarBase = "https://radar.weather.gov/ridge/standard/";     // TILLVALELINK_RADAR
  // A PEM file of certificates to trust for hub calls instead of the system's ("" = the
  // system's). Only tests and benchmarks against a self-signed local hub set it.
  std::string hubCAFile;
};

// The defaults, with each address the environment sets in its place.
Services servicesFromEnv();

// The user's folders the program works in or searches. Tests give their own.
struct Folders {
  // The settings folder: settings, panel key, log, message stores, release trust.
  std::filesystem::path settings;
  // The user's home folder ("" when unknown): the screenshot folders and Steam's game prefixes
  // are found under it.
  std::filesystem::path home;
  // The folders under which the game's user folder (Documents/My Games/FarmingSimulator2025) is
  // looked for, in order of preference.
  std::vector<std::filesystem::path> gameRoots;
  // OneDrive's folder ("" when unset); its Pictures/Screenshots is a screenshot folder.
  std::filesystem::path oneDrive;
  // The folder of the Windows Startup command file ("" without APPDATA), and the per-user
  // configuration folder that holds the desktop's autostart entries elsewhere ("" when unknown).
  std::filesystem::path startup;
  std::filesystem::path userConfig;
};

// From the environment: the settings folder is TillvaleLink under APPDATA, else under the user's
// configuration folder, else relative; the game roots are the folders OneDrive,
// OneDriveConsumer and OneDriveCommercial name, then home/OneDrive, then home.
Folders foldersFromEnv();

}  // namespace tl
