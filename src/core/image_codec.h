// Small helpers shared by the picture codecs (core/png.cpp, core/jpeg.cpp, core/gif.cpp and
// core/image.cpp); not meant for use outside them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/image.h"

namespace tl::codec {

inline const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline Error errNoMemory() { return Error("not enough memory for the picture"); }

// Library messages start with a capital letter; ours are lower-case sentences.
inline std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

// Where the pixels of a fitted picture come from: the source rectangle (x0, y0, w, h) in a picture
// of the full size, and the output size. Output pixel (x, y) takes source pixel
// (col(x), row(y)), nearest neighbour as shrinkTo samples.
struct FitPlan {
  int x0 = 0, y0 = 0, w = 0, h = 0;
  int outW = 0, outH = 0;
  double s = 1;
  bool shrinks = false;

  int col(int x) const { return x0 + std::min(int(std::floor(x / s)), w - 1); }
  int row(int y) const { return y0 + std::min(int(std::floor(y / s)), h - 1); }
};

inline FitPlan planFit(int width, int height, ImageFit fit) {
  FitPlan p;
  p.w = width;
  p.h = height;
  if (fit.square && width != height) {
    const int side = std::min(width, height);
    p.x0 = (width - side) / 2;
    p.y0 = (height - side) / 2;
    p.w = p.h = side;
  }
  p.outW = p.w;
  p.outH = p.h;
  if (fit.max > 0 && (p.w > fit.max || p.h > fit.max)) {
    p.shrinks = true;
    p.s = double(fit.max) / double(std::max(p.w, p.h));
    p.outW = int(p.w * p.s);
    p.outH = int(p.h * p.s);
  }
  return p;
}

}  // namespace tl::codec
