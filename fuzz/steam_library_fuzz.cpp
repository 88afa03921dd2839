// Feeds arbitrary bytes to the reader of Steam's libraryfolders.vdf, as a damaged or hostile file
// in a Steam folder would: never a crash, and the library paths it finds are texts of the file
// (escapes undone), so none is longer than the file itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/proton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const auto& p : tl::vdfLibraryPaths(bytes)) total += p.size();
  if (total > size) __builtin_trap();
  // The mapping of a Windows-form path never fails on a game folder outside a prefix.
  auto same = tl::prefixPath("/home/ann/Documents/My Games/FarmingSimulator2025", bytes);
  if (!same || *same != bytes) __builtin_trap();
  return 0;
}
