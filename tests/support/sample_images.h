// Generated pictures for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "core/image.h"

namespace tl::test {

// Smooth light and shapes with a little sensor-like noise: compresses like a game screenshot,
// not like a flat test card or pure noise. The same seed gives the same picture.
Image photoLike(int w, int h, uint32_t seed);

// A whole, valid PNG of w x h transparent black pixels, built without holding its pixels: every
// byte of the image data is zero, so the zlib stream is one literal zero followed by length-258,
// distance-1 matches in fixed Huffman codes. An 8K picture takes about 130 KB.
std::string blankPNG(uint32_t w, uint32_t h);

}  // namespace tl::test
