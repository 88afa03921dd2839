// Generated pictures for tests and benchmarks.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace tl::test {

// Smooth light and shapes with a little sensor-like noise: compresses like a game screenshot,
// not like a flat test card or pure noise. The same seed gives the same picture.
Image photoLike(int w, int h, uint32_t seed);

}  // namespace tl::test
