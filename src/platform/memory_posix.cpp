// Large buffers on Linux: anonymous mappings aligned to the 2 MiB of a transparent huge page and
// marked for huge pages (taken when the system's setting is "madvise" or "always").
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace tl::platform {

namespace {

size_t mappedSize(size_t n) { return (n + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }

uintptr_t alignUp(uintptr_t a) { return (a + kLargeBlock - 1) & ~uintptr_t(kLargeBlock - 1); }

}  // namespace

void* allocateLarge(size_t n) {
  if (n < kLargeBlock) return std::calloc(n ? n : 1, 1);
  const size_t size = mappedSize(n);
  if (size < n || size > SIZE_MAX - kLargeBlock) return nullptr;
  // Mapped with a large page to spare, then cut down to the aligned part.
  void* raw = ::mmap(nullptr, size + kLargeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = alignUp(start);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + size + kLargeBlock;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void freeLarge(void* p, size_t n) {
  if (!p) return;
  if (n < kLargeBlock) {
    std::free(p);
    return;
  }
  ::munmap(p, mappedSize(n));
}

void adviseLargePages(void* p, size_t n) {
  if (!p || n < kLargeBlock) return;
  const uintptr_t from = alignUp(reinterpret_cast<uintptr_t>(p));
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t(kLargeBlock - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace tl::platform
