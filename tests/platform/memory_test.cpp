#include "platform/memory.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tl::platform {
namespace {

TEST(LargeMemory, BlocksAreZeroedWholeAndAlignedFromTheLargeSizeUp) {
  for (size_t n : {size_t(2), kLargeBlock - 1, kLargeBlock, kLargeBlock + 1, 3 * kLargeBlock + 5}) {
    SCOPED_TRACE(n);
    auto* p = static_cast<uint8_t*>(allocateLarge(n));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + n, [](uint8_t b) { return b == 0; }));
    if (n >= kLargeBlock) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargeBlock, 0u);
    }
    p[0] = 1;
    p[n - 1] = 2;
    EXPECT_EQ(p[0] + p[n - 1], 3);
    freeLarge(p, n);
  }
}

TEST(LargeMemory, AdviceLeavesMemoryAsItIs) {
  // Advice on memory of any alignment and size, touched or not, changes none of its bytes.
  for (size_t n : {size_t(0), size_t(4096), kLargeBlock, 3 * kLargeBlock + 123}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> v(n + 1, 7);
    adviseLargePages(v.data() + 1, n);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 7; }));
  }
}

}  // namespace
}  // namespace tl::platform
