#include "hub/chain.h"

#include "core/text.h"

namespace tl {

Error errUnknown(const std::string& kind) { return Error("unknown request " + quoteGo(kind)); }

Error handleHub(const Config& cfg, const std::filesystem::path& game, const Request& req, Response& res) {
  return errUnknown(req.kind);
}

}  // namespace tl
