// Builds small GIF files in memory with giflib's encoder, for tests and benchmarks of the radar.
#pragma once
#include <gif_lib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tl::test {

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // palette indices, width * height
  int disposal = 0;             // 0 none given, 1 keep, 2 background, 3 previous
  int transparent = -1;         // transparent index, -1 for none
  bool gce = true;              // write a graphic control extension
};

// A GIF with one global colour table (its size a power of two from 2 to 256).
inline std::string makeGif(int screenW, int screenH, const std::vector<std::array<uint8_t, 3>>& palette,
                           const std::vector<GifFrame>& frames) {
  std::string out;
  auto write = [](GifFileType* g, const GifByteType* buf, int len) -> int {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(buf), size_t(len));
    return len;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, write, &err);
  if (!g) return {};
  std::vector<GifColorType> colors;
  for (const auto& c : palette) colors.push_back({c[0], c[1], c[2]});
  ColorMapObject* cm = GifMakeMapObject(int(colors.size()), colors.data());
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, screenW, screenH, 8, 0, cm);
  for (const auto& f : frames) {
    if (f.gce) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = f.disposal;
      gcb.DelayTime = 10;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
    }
    EGifPutImageDesc(g, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifPixelType> row(size_t(f.width));
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) row[size_t(x)] = f.pixels[size_t(y) * f.width + x];
      EGifPutLine(g, row.data(), f.width);
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(cm);
  return out;
}

// A frame of one colour index.
inline GifFrame solidFrame(int left, int top, int w, int h, uint8_t index, int disposal = 1, int transparent = -1) {
  GifFrame f;
  f.left = left, f.top = top, f.width = w, f.height = h;
  f.pixels.assign(size_t(w) * h, index);
  f.disposal = disposal;
  f.transparent = transparent;
  return f;
}

}  // namespace tl::test
