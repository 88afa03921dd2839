// Feeds arbitrary bytes to the JSON reader and the settings decoder, as a damaged config.json
// would: never a crash, and whatever loads must save and load back to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto j = tl::parseJSON(bytes);
  if (!j) return 0;
  (void)tl::jfind(*j, "Place");
  (void)tl::dumpJSON(*j);
  tl::Config c = tl::defaultConfig();
  tl::applyConfigJSON(c, *j);
  tl::clampConfig(c);
  auto again = tl::parseJSON(tl::dumpJSON(tl::configToJSON(c), 2));
  if (!again) __builtin_trap();
  tl::Config d = tl::defaultConfig();
  tl::applyConfigJSON(d, *again);
  tl::clampConfig(d);
  // NaN never comes from JSON, so the settings compare equal unless text had invalid UTF-8
  // (replaced when written).
  if (!(c == d) && tl::dumpJSON(tl::configToJSON(c)) != tl::dumpJSON(tl::configToJSON(d))) __builtin_trap();
  return 0;
}
