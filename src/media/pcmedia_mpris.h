// The desktop's media players on Linux, read over MPRIS on the session bus through playerctl and
// turned into the helper's line protocol, so the bridge treats them like the Windows helper.
#pragma once
#include <chrono>
#include <filesystem>

#include "core/error.h"
#include "media/pcmedia_runner.h"

namespace tl {

struct MprisOptions {
  // The playerctl program; empty: looked up on the search path.
  std::filesystem::path playerctl;
  std::chrono::milliseconds poll{1500};
  std::chrono::milliseconds afterCommand{300};
};

// Polls the current player and prints a status line for each poll; runs the protocol's commands
// on it. Fails with errPCMediaUnsupported when there is no session bus or no playerctl.
Error pcMediaRunMpris(PCControl& ctl, const PCLineFn& line, const MprisOptions& opt);

}  // namespace tl
