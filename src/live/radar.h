// The radar loop: the nearest radar site's animated GIF, composed frame by frame and written as
// PNG files into the link folder for the phone to flip through.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "base/error.h"
#include "core/image.h"
#include "live/weather.h"
#include "platform/clock.h"

namespace tl {

struct Live;  // live/live.h

// The radar section of the live document.
struct Radar {
  std::string station;
  std::string file;                 // the newest frame (the last of frames)
  std::vector<std::string> frames;  // PNG file names in the link folder, oldest first
  std::string time;                 // local time of the fetch, hh:mm
  bool operator==(const Radar&) const = default;
};

inline constexpr size_t kRadarFrames = 8;

// Fetches the radar of the configured site (or the nearest one) and writes its last 8 frames as
// radar_<hhmmss>_<i>.png into dir; sets live.radar on success.
Error fetchRadar(WeatherSource& ws, Live& live, const std::filesystem::path& dir, const Config& cfg,
                 DecodeSlots* decodes = nullptr);

// Deletes radar_*.png files in dir older than 30 minutes (by their modification time against the
// wall clock of `clock`), except the frames of keep.
void cleanupRadar(const std::filesystem::path& dir, const std::optional<Radar>& keep, const TimeSource& clock);

// The frame file to show for a request: f when it is one of the section's frames, else the
// section's newest frame.
std::string radarFrameName(const Radar& r, std::string_view f);

}  // namespace tl
