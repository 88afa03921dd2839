// Feeds arbitrary bytes as the body of a settings save (POST /api/config), through the same
// steps the save takes before it stores anything: read at most the body cap, decode, clamp,
// range-check, keep the stored secrets. Never a crash; the stored token and identities always
// win over the posted ones, and the panel's view of the result never shows a secret.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "panel/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (body.size() > tl::kMaxSettingsBody) body = body.substr(0, tl::kMaxSettingsBody);
  auto j = tl::parseJSON(body);
  if (!j) return 0;
  auto posted = tl::configFromPanelJSON(*j);
  if (!posted) return 0;
  tl::Config c = std::move(*posted);
  tl::clampConfig(c);
  if (c.minutes < 5) __builtin_trap();
  (void)tl::settingsInRange(c);
  tl::Config stored = tl::defaultConfig();
  stored.hubToken = "stored-token-0123456789";
  stored.aiKey = "sk-stored-key-0123456789";
  tl::keepStoredSettings(c, stored);
  if (c.hubToken != stored.hubToken) __builtin_trap();
  const tl::json pub = tl::publicCfg(c);
  // The stored token never shows, unless the post itself wrote it into a field of its own.
  if (body.find(stored.hubToken) == std::string_view::npos &&
      tl::dumpJSON(pub).find(stored.hubToken) != std::string::npos)
    __builtin_trap();
  // The key is shown as bullets and at most its last four bytes: nothing else of it.
  if (const auto shownKey = pub.find("aiKey"); shownKey != pub.end() && shownKey->is_string()) {
    std::string_view rest = shownKey->get_ref<const std::string&>();
    while (rest.starts_with("\xE2\x80\xA2")) rest.remove_prefix(3);
    if (rest.size() > 4) __builtin_trap();
  }
  return 0;
}
