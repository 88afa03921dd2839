#include "support/sample_images.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <libdeflate.h>

#include "core/png.h"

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

std::string blankPNG(uint32_t w, uint32_t h) {
  const uint64_t raw = uint64_t(h) * (1 + uint64_t(w) * 4);
  std::string z("\x78\x01", 2);
  uint64_t bits = 0;
  int nbits = 0;
  auto put = [&](uint32_t v, int n) {  // LSB first
    bits |= uint64_t(v) << nbits;
    nbits += n;
    while (nbits >= 8) {
      z.push_back(char(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  auto putHuff = [&](uint32_t code, int n) {  // Huffman codes go MSB first
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
    put(r, n);
  };
  put(1, 1);                   // final block
  put(1, 2);                   // fixed Huffman
  putHuff(0x30, 8);            // literal 0
  uint64_t left = raw - 1;
  while (left >= 258) {
    putHuff(0xC5, 8);          // length 258 (code 285)
    putHuff(0, 5);             // distance 1
    left -= 258;
  }
  while (left >= 3) {          // the tail as length-3 matches (code 257), then literals
    putHuff(0x01, 7);
    putHuff(0, 5);
    left -= 3;
  }
  for (; left > 0; --left) putHuff(0x30, 8);
  putHuff(0, 7);               // end of block
  if (nbits) put(0, 8 - nbits);
  // Adler-32 of `raw` zero bytes.
  const uint32_t b = uint32_t(raw % 65521);
  const uint32_t adler = (b << 16) | 1;
  for (int i = 3; i >= 0; --i) z.push_back(char(adler >> (i * 8)));

  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    return be32(uint32_t(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
  };
  std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string(kPNGSignature) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace tl::test
