// Outside addresses and the listen address, read once from the environment at start-up.
#pragma once
#include <string>
#include <string_view>

namespace tl {

inline constexpr const char* kProductName = "Tillvale Link";
inline constexpr const char* kVersion = "3.5.0";

// The value of variable k, or d when it is unset or empty.
std::string envOr(const char* k, std::string_view d);

extern std::string archiveBase;  // TILLVALELINK_ARCHIVE
extern std::string claudeBase;   // TILLVALELINK_CLAUDE
extern std::string openaiBase;   // TILLVALELINK_OPENAI
extern std::string listenAddr;   // TILLVALELINK_ADDR
extern std::string nwsBase;      // TILLVALELINK_NWS
extern std::string radarBase;    // TILLVALELINK_RADAR

// Reads the six variables; called first thing in main (tests may call it again).
void loadEnv();

}  // namespace tl
