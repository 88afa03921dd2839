// Files embedded into the program at build time (everything under assets/).
#pragma once
#include <optional>
#include <string_view>

namespace tl {

// The bytes of an embedded file by its path under assets/, e.g. "panel/index.html".
std::optional<std::string_view> asset(std::string_view name);

}  // namespace tl
