#include "core/env.h"

#include "platform/platform.h"

namespace tl {

std::string archiveBase;
std::string claudeBase;
std::string openaiBase;
std::string listenAddr;
std::string nwsBase;
std::string radarBase;

std::string envOr(const char* k, std::string_view d) {
  std::string v = platform::envText(k);
  if (v.empty()) return std::string(d);
  return v;
}

void loadEnv() {
  archiveBase = envOr("TILLVALELINK_ARCHIVE", "https://archive.org");
  claudeBase = envOr("TILLVALELINK_CLAUDE", "https://api.anthropic.com");
  openaiBase = envOr("TILLVALELINK_OPENAI", "https://api.openai.com");
  listenAddr = envOr("TILLVALELINK_ADDR", "127.0.0.1:47321");
  nwsBase = envOr("TILLVALELINK_NWS", "https://api.weather.gov");
  radarBase = envOr("TILLVALELINK_RADAR", "https://radar.weather.gov/ridge/standard/");
}

namespace {
// Filled before main so that code running before it (and tests) sees the addresses.
const bool kEnvLoaded = (loadEnv(), true);
}  // namespace

}  // namespace tl
