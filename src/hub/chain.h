// The hub chain of request kinds: identity step, then every hub-backed handler in turn.
#pragma once
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "request/documents.h"

namespace tl {

// Serves a request kind of the hub chain; "unknown request %q" when no handler takes it.
Error handleHub(const Config& cfg, const std::filesystem::path& game, const Request& req, Response& res);
// The error for a kind nobody serves.
Error errUnknown(const std::string& kind);

}  // namespace tl
