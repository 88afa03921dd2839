// The panel key: a secret of this user's, kept in the settings folder (owner-only), that the
// program hands to the browser when it opens the panel and that every private route asks for.
#pragma once
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tl {

inline constexpr const char* kPanelKeyFile = "panel.key";

// The key in <dir>/panel.key, made (32 random bytes as hex) when the file is missing or does
// not hold a key. A second start reads the key the first one made.
Result<std::string> loadPanelKey(const std::filesystem::path& dir);

}  // namespace tl
