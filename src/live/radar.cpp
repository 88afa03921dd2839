#include "live/radar.h"

#include <algorithm>
#include <cstring>

#include "core/env.h"
#include "core/files.h"
#include "core/gif.h"
#include "core/png.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "live/live.h"
#include "live/weather.h"
#include "platform/files.h"

namespace tl {

namespace fs = std::filesystem;

Error fetchRadar(WeatherSource& ws, Live& live, const fs::path& dir, const Config& cfg) {
  std::string site = trimSpace(cfg.radarSite);
  for (char& c : site)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (site.empty()) {
    auto pts = ws.points(cfg.lat, cfg.lon);
    if (!pts) return pts.error();
    site = pts->radarStation;
  }
  if (site.empty()) return Error("no radar station for this location");

  std::string stamp = localClock(Clock::now());
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());

  std::vector<Image> frames;
  if (cfg.radarLoop) {
    // The loop is a nicety: when it cannot be had, the still picture is used.
    if (auto gif = get(ws.radarBase() + site + "_loop.gif", "image/gif"))
      if (auto f = gifFrames(*gif, kRadarFrames)) frames = std::move(*f);
  }
  if (frames.empty()) {
    auto gif = get(ws.radarBase() + site + "_0.gif", "image/gif");
    if (!gif) return gif.error();
    auto f = gifFrames(*gif, kRadarFrames);
    if (!f) return f.error();
    frames = std::move(*f);
  }

  if (frames.empty()) return Error("the radar picture has no frames");

  Radar rd;
  rd.station = site;
  rd.time = localClock(Clock::now()).substr(0, 5);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string name = fmt::format("radar_{}_{}.png", stamp, i);
    if (auto e = writePNG(dir / name, frames[i])) return e;
    frames[i] = Image();  // written: let its pixels go
    rd.frames.push_back(std::move(name));
  }
  rd.file = rd.frames.back();
  live.radar = std::move(rd);
  return {};
}

void cleanupRadar(const fs::path& dir, const std::optional<Radar>& keep, const TimeSource& clock) {
  std::vector<std::string> names;
  auto entries = platform::listFolder(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string name = pathToUTF8(e.name);
    if (!startsWith(name, "radar_") || !endsWith(name, ".png")) continue;
    if (keep && std::find(keep->frames.begin(), keep->frames.end(), name) != keep->frames.end()) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto age = fileAge(dir / pathFromUTF8(name), clock);
    if (!age || *age <= std::chrono::minutes(30)) continue;
    (void)platform::removeFile(dir / pathFromUTF8(name));
  }
}

std::string radarFrameName(const Radar& r, std::string_view f) {
  if (!f.empty())
    for (const auto& name : r.frames)
      if (name == f) return name;
  return r.file;
}

}  // namespace tl
