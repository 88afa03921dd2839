#include "hub/chain.h"

#include "core/text.h"
#include "hub/identity.h"
#include "hub/runs.h"

namespace tl {

Error errUnknown(const std::string& kind) { return Error("unknown request " + quoteGo(kind)); }

Error handleHub(const Config& cfg, const std::filesystem::path& game, const Request& req, Response& res) {
  std::string key = req.get("as");
  if (key.empty()) key = "host";
  auto cc = identCfg(cfg, key, req.get("asName"), req.get("asFarm"));
  if (!cc) return cc.error();
  touchRun(key);

  if (req.kind == "hello") {
    res.add("code", cc->hubCode);
    return {};
  }
  return errUnknown(req.kind);
}

}  // namespace tl
