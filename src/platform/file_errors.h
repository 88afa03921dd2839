// Error texts of the file calls, shared by the files of the platform layer (not part of its
// interface).
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/paths.h"

namespace tl::platform {

// The kind of a file call's failure, for callers that act on it: a name that does not exist (or a
// part of its path that is no folder, as std::filesystem counts it) is NotFound. Defined per system.
ErrKind fileErrKind(const std::error_code& ec);

// "<what> <path>: <the system's reason>", of the kind fileErrKind gives.
inline Error codeFail(std::string_view what, const std::filesystem::path& p, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", what, pathToUTF8(p), ec.message()), fileErrKind(ec));
}

}  // namespace tl::platform
