// The outside services' addresses and the listen address, read once from the environment at
// start-up into a Services value that the program hands to whoever calls out.
#pragma once
#include <string>
#include <string_view>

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

}  // namespace tl
