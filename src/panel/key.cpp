#include "panel/key.h"

#include "core/files.h"
#include "core/text.h"
#include "panel/guard.h"
#include "platform/files.h"
#include "platform/private_file.h"

namespace tl {

namespace {

constexpr size_t kKeyBytes = 32;

bool wellFormed(std::string_view key) {
  if (key.size() != kKeyBytes * 2) return false;
  return key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<std::string> loadPanelKey(const std::filesystem::path& dir) {
  const auto file = dir / kPanelKeyFile;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto text = readFile(file, 4096)) {
      // Copied into the result rather than moved: moving it made GCC 12 warn falsely about the
      // bounds of the short-string buffer.
      const std::string key = trimSpace(*text);
      if (wellFormed(key)) return key;
      // Not a key of ours (cut short, edited): replaced by a fresh one.
      if (auto err = platform::removeFile(file)) return fail(err);
    }
    std::string key = randomHex(kKeyBytes);
    if (key.empty()) return fail("no random numbers for the panel key");
    // Created exclusively: when two starts race, the second reads the first one's key.
    if (!platform::createPrivateFile(file, key + "\n")) return key;
  }
  return fail("cannot make the panel key in " + pathToUTF8(dir));
}

}  // namespace tl
