// Error texts of the file calls, shared by the files of the platform layer (not part of its
// interface).
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "platform/paths.h"

namespace tl::platform {

// "<what> <path>: <the system's reason>".
inline Error codeFail(std::string_view what, const std::filesystem::path& p, const std::error_code& ec) {
  return errorf("{} {}: {}", what, pathToUTF8(p), ec.message());
}

}  // namespace tl::platform
