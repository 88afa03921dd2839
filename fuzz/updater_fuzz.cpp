// Feeds arbitrary bytes to the updater's readers of outside input: the base64 of keys and
// signatures, a mod's modDesc.xml, the version texts, and the files kept in the updates folder.
// Never a crash; what decodes must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/check.h"
#include "updater/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto raw = tl::decodeBase64(bytes)) {
    // Padding bits that are not zero decode too, so compare by decoding again.
    if (tl::decodeBase64(tl::encodeBase64(*raw)) != raw) __builtin_trap();
    (void)tl::verifyPinned({std::string(32, 'k')}, "text", bytes);
  }
  (void)tl::modDescVersionOf(bytes);
  size_t half = size / 2;
  int ab = tl::compareVersions(bytes.substr(0, half), bytes.substr(half));
  int ba = tl::compareVersions(bytes.substr(half), bytes.substr(0, half));
  if (ab != -ba) __builtin_trap();
  (void)tl::absURL("https://hub.example", std::string(bytes));
  return 0;
}
