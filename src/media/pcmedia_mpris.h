// The desktop's media players on Linux, read over MPRIS on the session bus through playerctl and
// turned into the helper's line protocol, so the bridge treats them like the Windows helper.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/pcmedia_runner.h"

namespace tl {

struct MprisOptions {
  // The playerctl program; empty: looked up on the search path.
  std::filesystem::path playerctl;
  std::chrono::milliseconds poll{1500};
  std::chrono::milliseconds afterCommand{300};
};

// The local file of a player's cover address (file:///..., percent-escapes decoded); nullopt for
// any other address.
std::optional<std::filesystem::path> mprisArtPath(std::string_view url);
// The status line of one `playerctl metadata` answer in the format the runner asks for (player,
// status, title, artist, album, position and length in microseconds, cover address, separated by
// U+001F); the cover address goes to artURL.
Result<std::string> mprisStatusLine(std::string_view metadata, int64_t nowMs, std::string* artURL);
// playerctl's arguments for a command line of the protocol.
Result<std::vector<std::string>> mprisCommandArgs(std::string_view cmd);

// Polls the current player and prints a status line for each poll; runs the protocol's commands
// on it. Fails with errPCMediaUnsupported when there is no session bus or no playerctl.
Error pcMediaRunMpris(PCControl& ctl, const PCLineFn& line, const MprisOptions& opt);

}  // namespace tl
