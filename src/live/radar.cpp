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

Error fetchRadar(WeatherSource& ws, Live& live, const fs::path& dir, const Config& cfg, DecodeSlots* decodes) {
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

  // The loop is a nicety: when it cannot be had, the still picture is used.
  std::string gif;
  if (cfg.radarLoop)
    if (auto loop = get(ws.radarBase() + site + "_loop.gif", "image/gif")) gif = std::move(*loop);
  // The frames (each a whole canvas within kRadarPixels) are held until written.
  DecodeTurn turn(decodes);
  std::vector<Image> frames;
  if (!gif.empty())
    if (auto f = gifFrames(gif, kRadarFrames, kRadarPixels)) frames = std::move(*f);
  if (frames.empty()) {
    auto still = get(ws.radarBase() + site + "_0.gif", "image/gif");
    if (!still) return still.error();
    auto f = gifFrames(*still, kRadarFrames, kRadarPixels);
    if (!f) return f.error();
    frames = std::move(*f);
  }

  if (frames.empty()) return Error("the radar picture has no frames");

  Radar rd;
  rd.station = site;
  rd.time = localClock(Clock::now()).substr(0, 5);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string name = fmt::format("radar_{}_{}.png", stamp, i);
    if (auto e = writePNG(dir / name, frames[i], WriteKind::Replaced)) return e;
    frames[i] = Image();  // written: let its pixels go
    rd.frames.push_back(std::move(name));
  }
  rd.file = rd.frames.back();
  live.radar = std::move(rd);
  return {};
}

namespace {

bool isRadarName(std::string_view name) { return name.starts_with("radar_") && name.ends_with(".png"); }

}  // namespace

void cleanupRadar(const fs::path& dir, const std::optional<Radar>& keep, const TimeSource& clock) {
  // The frames still shown are never old enough to go: they were written by the last fetch.
  auto ours = [&](std::string_view name) {
    if (isTempOf(name, isRadarName)) return true;
    if (!isRadarName(name)) return false;
    return !keep || std::find(keep->frames.begin(), keep->frames.end(), name) == keep->frames.end();
  };
  ignore(sweepOwnFiles(dir, ours, std::chrono::minutes(30), clock));
}

std::string radarFrameName(const Radar& r, std::string_view f) {
  if (!f.empty())
    for (const auto& name : r.frames)
      if (name == f) return name;
  return r.file;
}

}  // namespace tl
