#include "support/sample_images.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tl::test {

Image photoLike(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 3.f);
  Image img = Image::make(w, h);
  for (int y = 0; y < h; y++) {
    uint8_t* row = img.at(0, y);
    for (int x = 0; x < w; x++) {
      float fx = float(x) / w, fy = float(y) / h;
      float sky = 1.f - fy;
      float hills = 0.5f + 0.5f * std::sin(fx * 9.f + std::sin(fy * 5.f) * 2.f);
      float r = 60 + 120 * sky + 50 * hills * fy + noise(rng);
      float g = 90 + 80 * sky + 90 * hills * fy + noise(rng);
      float b = 140 + 100 * sky - 60 * fy + noise(rng);
      row[x * 4 + 0] = uint8_t(std::clamp(r, 0.f, 255.f));
      row[x * 4 + 1] = uint8_t(std::clamp(g, 0.f, 255.f));
      row[x * 4 + 2] = uint8_t(std::clamp(b, 0.f, 255.f));
      row[x * 4 + 3] = 255;
    }
  }
  return img;
}

}  // namespace tl::test
