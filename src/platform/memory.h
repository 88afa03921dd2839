// Memory for large, short-lived buffers: decoded pictures and the data made from them. Filling
// fresh memory costs a page fault for every 4 KiB page; in large pages (2 MiB), where the system
// offers them, it costs a few.
#pragma once
#include <cstddef>

namespace tl::platform {

// Buffers from this size up are worth large pages.
inline constexpr size_t kLargeBlock = size_t(2) << 20;

// A zeroed block of at least n bytes, or null when there is no memory. From kLargeBlock up it
// is aligned to and made of whole large pages where the system offers them (so it may take up to
// one large page more than n). Give it back with freeLarge and the same n.
void* allocateLarge(size_t n);
void freeLarge(void* p, size_t n);

// Asks for large pages under the whole large pages inside [p, p + n) of memory not yet touched
// (one allocation); nothing where the system offers none. Only advice: the memory works either way.
void adviseLargePages(void* p, size_t n);

}  // namespace tl::platform
