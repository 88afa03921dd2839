#include "live/radar.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "live/live.h"
#include "live/weather.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

struct MemReader {
  std::string_view data;
  size_t pos = 0;
};

int readMem(GifFileType* g, GifByteType* buf, int len) {
  auto* r = static_cast<MemReader*>(g->UserData);
  if (len <= 0) return 0;
  size_t n = std::min(size_t(len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return int(n);
}

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return errorf("the gif cannot be read: {}", s ? asciiLower(s) : std::string("unknown error"));
}

// An open giflib decoder over bytes in memory, closed at the end of its scope.
class GifReader {
 public:
  explicit GifReader(std::string_view data) : mem_{data, 0} {}
  ~GifReader() {
    int err = 0;
    if (g_) DGifCloseFile(g_, &err);
  }
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  Error open() {
    int err = 0;
    g_ = DGifOpen(&mem_, readMem, &err);
    if (!g_) return gifError(err);
    return {};
  }
  GifFileType* get() const { return g_; }
  Error lastError() const { return gifError(g_->Error); }

 private:
  MemReader mem_;
  GifFileType* g_ = nullptr;
};

struct GifPlan {
  int width = 0, height = 0;  // the canvas
  int images = 0;
};

// Walks the GIF's blocks without decoding any pixel: counts the images, checks their sizes
// against the budget and settles the canvas size.
Result<GifPlan> planGif(std::string_view data) {
  GifReader r(data);
  if (auto e = r.open()) return fail(e);
  GifFileType* g = r.get();
  GifPlan plan;
  plan.width = g->SWidth;
  plan.height = g->SHeight;
  int64_t total = 0;
  int firstW = 0, firstH = 0;
  for (bool done = false; !done;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail(r.lastError());
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(g) == GIF_ERROR) return fail(r.lastError());
        const int64_t w = g->Image.Width, h = g->Image.Height;
        if (plan.images == 0) firstW = int(w), firstH = int(h);
        if (++plan.images > kMaxGifImages) return fail(Error("the gif has too many frames"));
        total += w * h;
        if (w * h > kMaxPixels || total > 2 * kMaxPixels) return fail(Error("the gif is too large"));
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(g, &codeSize, &block) == GIF_ERROR) return fail(r.lastError());
        while (block)
          if (DGifGetCodeNext(g, &block) == GIF_ERROR) return fail(r.lastError());
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail(r.lastError());
        while (ext)
          if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail(r.lastError());
        break;
      }
      case TERMINATE_RECORD_TYPE:
        done = true;
        break;
      default:
        break;
    }
  }
  if (plan.images == 0) return fail(Error("the gif has no frames"));
  if (plan.width == 0 || plan.height == 0) plan.width = firstW, plan.height = firstH;
  if (plan.width <= 0 || plan.height <= 0) return fail(Error("the gif has no picture area"));
  if (int64_t(plan.width) * plan.height > kMaxPixels) return fail(Error("the gif is too large"));
  return plan;
}

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

void fillBlack(std::vector<uint8_t>& canvas, int width, const Rect& r) {
  for (int y = r.y0; y < r.y1; ++y) {
    uint8_t* p = canvas.data() + (size_t(y) * width + r.x0) * 4;
    for (int x = r.x0; x < r.x1; ++x, p += 4) p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 255;
  }
}

void copyRect(const std::vector<uint8_t>& from, int fromW, int fromX, int fromY, std::vector<uint8_t>& to, int toW,
              int toX, int toY, int w, int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(to.data() + (size_t(toY + y) * toW + toX) * 4, from.data() + (size_t(fromY + y) * fromW + fromX) * 4,
                size_t(w) * 4);
}

Image canvasImage(const std::vector<uint8_t>& canvas, int w, int h) {
  Image img;
  img.pix = std::make_shared<std::vector<uint8_t>>(canvas);
  img.stride = w * 4;
  img.maxX = w;
  img.maxY = h;
  return img;
}

}  // namespace

Result<std::vector<Image>> gifFrames(std::string_view data, size_t keepLast) {
  auto plan = planGif(data);
  if (!plan) return fail(plan.error());
  const int W = plan->width, H = plan->height;

  GifReader r(data);
  if (auto e = r.open()) return fail(e);
  GifFileType* g = r.get();
  if (DGifSlurp(g) == GIF_ERROR) return fail(r.lastError());
  const int n = g->ImageCount;
  if (n <= 0) return fail(Error("the gif has no frames"));
  const size_t firstKept = size_t(n) > keepLast ? size_t(n) - keepLast : 0;

  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  fillBlack(canvas, W, {0, 0, W, H});
  std::vector<uint8_t> before;  // the area of a frame as it was before the frame (disposal 3)
  std::vector<Image> out;

  for (int i = 0; i < n; ++i) {
    const SavedImage& si = g->SavedImages[i];
    const GifImageDesc& d = si.ImageDesc;
    GraphicsControlBlock gcb;
    if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_ERROR) {
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    }
    const ColorMapObject* cm = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cm) return fail(Error("the gif cannot be read: a frame has no colour table"));
    if (int64_t(d.Width) * d.Height > 0 && !si.RasterBits) return fail(Error("the gif cannot be read: a frame has no pixels"));

    // The frame's rectangle, clipped to the screen.
    const int64_t left = d.Left, top = d.Top;
    Rect rc{int(std::clamp<int64_t>(left, 0, W)), int(std::clamp<int64_t>(top, 0, H)),
            int(std::clamp<int64_t>(left + d.Width, 0, W)), int(std::clamp<int64_t>(top + d.Height, 0, H))};
    const int rw = std::max(rc.x1 - rc.x0, 0), rh = std::max(rc.y1 - rc.y0, 0);

    if (gcb.DisposalMode == DISPOSE_PREVIOUS && !rc.empty()) {
      before.resize(size_t(rw) * rh * 4);
      copyRect(canvas, W, rc.x0, rc.y0, before, rw, 0, 0, rw, rh);
    }

    // Source-over with GIF pixels is a copy of every pixel that is not the transparent index.
    for (int y = rc.y0; y < rc.y1; ++y) {
      const GifByteType* src = si.RasterBits + size_t(y - d.Top) * d.Width + (rc.x0 - d.Left);
      uint8_t* dst = canvas.data() + (size_t(y) * W + rc.x0) * 4;
      for (int x = rc.x0; x < rc.x1; ++x, ++src, dst += 4) {
        const int idx = *src;
        if (idx == gcb.TransparentColor || idx >= cm->ColorCount) continue;
        const GifColorType& c = cm->Colors[idx];
        dst[0] = c.Red, dst[1] = c.Green, dst[2] = c.Blue, dst[3] = 255;
      }
    }

    if (size_t(i) >= firstKept) out.push_back(canvasImage(canvas, W, H));

    if (rc.empty()) continue;
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) fillBlack(canvas, W, rc);
    else if (gcb.DisposalMode == DISPOSE_PREVIOUS) copyRect(before, rw, 0, 0, canvas, W, rc.x0, rc.y0, rw, rh);
  }
  return out;
}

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

void cleanupRadar(const fs::path& dir, const std::optional<Radar>& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = pathToUTF8(it->path().filename());
    if (!startsWith(name, "radar_") || !endsWith(name, ".png")) continue;
    if (keep && std::find(keep->frames.begin(), keep->frames.end(), name) != keep->frames.end()) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto age = fileAge(dir / name);
    if (!age || *age <= std::chrono::minutes(30)) continue;
    std::error_code rm;
    fs::remove(dir / name, rm);
  }
}

std::string radarFrameName(const Radar& r, std::string_view f) {
  if (!f.empty())
    for (const auto& name : r.frames)
      if (name == f) return name;
  return r.file;
}

}  // namespace tl
