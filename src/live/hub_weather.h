// Weather, alerts and radar for the configured place from the hub, for hubs that share them.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.h"
#include "base/error.h"
#include "core/image.h"
#include "live/live.h"

namespace tl {

// Whether a radar frame name from the hub may become a file in the link folder: only our own
// frame pattern, radar_<1-64 of A-Z a-z 0-9 _ ->.png, so the live cycle's clean-up sweeps it.
bool hubRadarFrameName(std::string_view name);

// Asks the hub for the weather of the settings' place and copies it into live: now, forecast,
// hourly and alerts (alerts only while switched on), and the radar while switched on. Radar frames
// already in linkDir are kept as they are; missing ones are fetched and written as PNG; a frame
// that fails is left out, and without any frame the document has no radar. caFile: certificates
// to trust for the hub ("" = the system's); frames wait for a turn of decodes (when given). A
// failed weather call leaves live untouched.
Error hubWeather(const std::string& caFile, Live& live, const std::filesystem::path& linkDir,
                 const Config& cfg, DecodeSlots* decodes = nullptr);

}  // namespace tl
