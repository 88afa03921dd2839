// The hub's shared extras: its AI for players without their own key, and the phone wallpapers
// it offers every player.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/json.h"
#include "hub/deps.h"
#include "request/documents.h"

namespace tl {

inline constexpr const char* kErrHubAIBlank = "the server's AI gave no answer";

// An answer of the hub's shared AI with the answers left today (negative: the hub sent no count).
struct HubAIAnswer {
  std::string answer;
  int64_t left = -1;
};

// A count of answers left as the hub sends it: a JSON integer of zero or more, else -1 (absent,
// another type, a fraction).
int64_t hubAILeft(const json& ans, std::string_view key);

// Asks the hub's AI for the request's player (another player's identity is registered on first
// use). The host's count is stored in the hub status at once. A blank answer is a failure.
Result<HubAIAnswer> askHubAILeft(const HubDeps& deps, const Config& cfg, const Request& req);

// Where the mod finds the wallpapers: the folder "wallpapers" beside the link folder.
std::filesystem::path wallpaperFolder(const std::filesystem::path& linkDir);

// Brings the wallpapers beside the link folder in line with the offered stems: files of stems no
// longer offered are deleted, offered ones missing are fetched and written as
// web_<stem>_<w>x<h>.png. Without a list (the answer had none) nothing is deleted. Failures are
// silent; a stem that failed is tried again next time.
void syncWallpapers(const HubDeps& deps, const std::filesystem::path& linkDir,
                    const std::optional<std::vector<std::string>>& stems, const Config& cfg);

}  // namespace tl
