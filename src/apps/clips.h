// Clip posts: a short recording the mod saved as numbered PNG frames in the game folder becomes
// one post of JPEG frames on the hub, played back on the phones as a flip-book.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/deps.h"
#include "request/documents.h"
#include "request/table.h"

namespace tl {

// Frames read at most, and the longer side of each frame sent.
inline constexpr int kClipMaxFrames = 600;
inline constexpr int kClipFrameSide = 854;
inline constexpr int kClipJPEGQuality = 85;

// The playback rate sent for the request's fps text: the trimmed text when it is a finite
// number above 0, else "3".
std::string clipRate(std::string_view fps);

// Serves clipPost: reads, crops, shrinks and re-encodes the frames <dir>f001.png, f002.png, ...
// and posts them with the caption and post options as one form. Only the host (host true) sends
// clips; nothing is posted when any frame fails.
Error clipPost(const HubDeps& deps, const std::filesystem::path& game, bool host, Response& res, const Config& cfg,
               const Request& req);

// Joins clipPost to the hub chain. deps must outlive the table.
void registerClipRequests(RequestTable& table, const HubDeps& deps);

}  // namespace tl
