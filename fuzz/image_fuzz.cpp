// Feeds arbitrary bytes to the picture decoders: they must refuse or decode, never crash, leak or
// read out of bounds. The budget is kept small so that headers claiming big pictures stay cheap.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "core/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tl::imageInfo(bytes);
  auto img = tl::decodeImage(bytes, 4 << 20);
  if (img && !img->empty()) {
    // Touch the corners so that a picture smaller than it claims shows up under the sanitizer.
    volatile uint8_t sink = *img->at(img->minX, img->minY) ^ img->at(img->maxX - 1, img->maxY - 1)[3];
    (void)sink;
    // Small pictures also go through our PNG writer and back: the pixels must survive unchanged.
    if (int64_t(img->width()) * img->height() <= 65536) {
      auto png = tl::encodePNG(*img);
      if (!png) __builtin_trap();
      auto back = tl::decodeImage(*png);
      if (!back || back->width() != img->width() || back->height() != img->height() ||
          *back->pix != *img->pix)
        __builtin_trap();
    }
  }
  return 0;
}
