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
  s.archiveBase = envOr("TILLVALELINK_ARCHIVE", s.archiveBase);
  s.claudeBase = envOr("TILLVALELINK_CLAUDE", s.claudeBase);
  s.openaiBase = envOr("TILLVALELINK_OPENAI", s.openaiBase);
  s.listenAddr = envOr("TILLVALELINK_ADDR", s.listenAddr);
  s.nwsBase = envOr("TILLVALELINK_NWS", s.nwsBase);
  s.radarBase = envOr("TILLVALELINK_RADAR", s.radarBase);
  return s;
}

}  // namespace tl
