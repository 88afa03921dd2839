#include "live/hub_weather.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/http.h"
#include "core/image.h"
#include "core/png.h"
#include "core/text.h"
#include "hub/client.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFrameTimeout{30};
constexpr int64_t kFrameMaxBytes = 8ll << 20;

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// One frame from the hub, decoded and written as PNG; false when anything failed.
bool fetchFrame(const std::string& caFile, const std::string& base, const fs::path& dir,
                const std::string& name, DecodeSlots* decodes) {
  HttpRequest req;
  req.url = base + "/radar/" + pathEscape(name);
  req.timeout = kFrameTimeout;
  req.maxBody = kFrameMaxBytes;
  req.caFile = caFile;
  req.headers.emplace_back("User-Agent", kUserAgent);
  auto res = httpDo(req);
  if (!res || res->status != 200) return false;
  DecodeTurn turn(decodes);  // held until the frame is written and its pixels let go
  auto img = decodeImage(res->body, kHubPicturePixels);
  if (!img) return false;
  return !writePNG(dir / name, *img, WriteKind::Replaced);
}

}  // namespace

bool hubRadarFrameName(std::string_view name) {
  constexpr std::string_view kPrefix = "radar_", kSuffix = ".png";
  if (!startsWith(name, kPrefix) || !endsWith(name, kSuffix)) return false;
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (mid.empty() || mid.size() > 64) return false;
  for (char c : mid) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error hubWeather(const std::string& caFile, Live& live, const fs::path& linkDir, const Config& cfg,
                 DecodeSlots* decodes) {
  json ans;
  const std::string path = fmt::format("/api/weather?lat={:.4f}&lon={:.4f}", cfg.lat, cfg.lon);
  if (Error e = hubDo(caFile, cfg, "GET", path, {}, &ans)) return e;
  if (!ans.is_object()) return Error(kErrBadAnswer);
  Live got = liveFromJSON(ans);

  live.now = std::move(got.now);
  live.forecast = std::move(got.forecast);
  live.hourly = std::move(got.hourly);
  // A section the player switched off stays empty whatever the hub sends.
  live.alerts = cfg.alerts ? std::move(got.alerts) : std::vector<Alert>{};
  live.radar.reset();
  if (!cfg.radar || !got.radar) return {};

  Radar radar;
  radar.station = got.radar->station;
  radar.time = got.radar->time;
  const std::string base = hubURL(cfg);
  for (const auto& name : got.radar->frames) {
    if (!hubRadarFrameName(name)) continue;
    if (regularFile(linkDir / name) || fetchFrame(caFile, base, linkDir, name, decodes))
      radar.frames.push_back(name);
  }
  if (radar.frames.empty()) return {};
  radar.file = radar.frames.back();
  live.radar = std::move(radar);
  return {};
}

}  // namespace tl
