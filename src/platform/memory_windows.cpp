// Large buffers on Windows: plain heap memory (large pages there need a privilege that players'
// accounts do not hold).
#include <cstdlib>

#include "platform/memory.h"

namespace tl::platform {

void* allocateLarge(size_t n) { return std::calloc(n ? n : 1, 1); }

void freeLarge(void* p, size_t) { std::free(p); }

void adviseLargePages(void*, size_t) {}

}  // namespace tl::platform
