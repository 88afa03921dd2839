#include "social/extras.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/http.h"
#include "core/image.h"
#include "core/png.h"
#include "core/text.h"
#include "hub/client.h"
#include "hub/identity.h"
#include "hub/picture_cache.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWallpaperTimeout{40};
constexpr int64_t kWallpaperMaxBytes = 16ll << 20;
// Full-size phone wallpapers, up to 4K and a little more; a small file cannot claim more.
constexpr int64_t kWallpaperPixels = 16ll * 1024 * 1024;

// The stem of a wallpaper file name "web_<stem>_...png", or "" for other names.
std::string wallpaperStem(const std::string& name) {
  if (!startsWith(name, "web_") || !endsWith(name, ".png")) return {};
  std::string_view rest = std::string_view(name).substr(4);
  size_t cut = rest.find('_');
  return std::string(cut == std::string_view::npos ? rest.substr(0, rest.size() - 4) : rest.substr(0, cut));
}

// Fetches one wallpaper and writes it; false when anything failed.
bool fetchWallpaper(const HubDeps& deps, const fs::path& folder, const std::string& stem, const Config& cfg) {
  std::string base = hubURL(cfg);
  if (base.empty()) return false;
  HttpRequest req;
  req.url = base + "/img/" + pathEscape(stem + "_full.jpg");
  req.timeout = kWallpaperTimeout;
  req.maxBody = kWallpaperMaxBytes;
  req.caFile = deps.services.hubCAFile;
  req.headers.emplace_back("User-Agent", kUserAgent);
  auto res = httpDo(req);
  if (!res || res->status != 200) return false;
  DecodeTurn turn(deps.decodes);  // held until the picture is written and its pixels let go
  auto img = decodeImage(res->body, kWallpaperPixels);
  if (!img) return false;
  if (makeDirs(folder)) return false;
  const std::string name = fmt::format("web_{}_{}x{}.png", stem, img->width(), img->height());
  return !writePNG(folder / name, *img, WriteKind::Replaced);
}

}  // namespace

int64_t hubAILeft(const json& ans, std::string_view key) {
  const json* v = ans.is_object() ? jfind(ans, key) : nullptr;
  if (!v || !v->is_number_integer()) return -1;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? -1 : int64_t(u);
  }
  int64_t n = v->get<int64_t>();
  return n < 0 ? -1 : n;
}

Result<HubAIAnswer> askHubAILeft(const HubDeps& deps, const Config& cfg, const Request& req) {
  const std::string key = req.get("as");
  const bool host = isHostKey(key);
  Config c = cfg;
  if (!host) {
    auto cc = identCfg(deps, cfg, key, req.get("asName"), req.get("asFarm"));
    if (!cc) return fail(cc.error());
    c = std::move(*cc);
  }
  json body = json::object();
  body["question"] = req.get("question");
  body["context"] = req.get("context");
  body["history"] = nullptr;
  if (auto history = req.all("history"); !history.empty()) body["history"] = history;
  body["persona"] = req.get("persona");

  json ans;
  if (Error e = deps.call(c, "POST", "/api/ai", HubBody::fromJSON(std::move(body)), &ans)) return fail(e);
  HubAIAnswer out;
  if (ans.is_object()) {
    if (const json* a = jfind(ans, "Answer"); a && a->is_string()) out.answer = a->get<std::string>();
    out.left = hubAILeft(ans, "Left");
  }
  // The count is the hub's even with a blank answer; the phone and the panel show it at once.
  if (host && out.left >= 0) {
    Lock l(deps.status.mu);
    deps.status.aiLeft = out.left;
  }
  if (trimSpace(out.answer).empty()) return fail(kErrHubAIBlank);
  return out;
}

fs::path wallpaperFolder(const fs::path& linkDir) { return linkDir.parent_path() / "wallpapers"; }

void syncWallpapers(const HubDeps& deps, const fs::path& linkDir,
                    const std::optional<std::vector<std::string>>& stems, const Config& cfg) {
  if (!stems) return;
  std::set<std::string> wanted;
  for (const auto& s : *stems)
    if (isPictureStem(s)) wanted.insert(s);

  const fs::path folder = wallpaperFolder(linkDir);
  std::set<std::string> present;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    const std::string name = pathToUTF8(it->path().filename());
    if (!startsWith(name, "web_") || !endsWith(name, ".png")) continue;
    std::string stem = wallpaperStem(name);
    if (wanted.contains(stem)) {
      present.insert(stem);
    } else {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  for (const auto& stem : wanted)
    if (!present.contains(stem)) fetchWallpaper(deps, folder, stem, cfg);
}

}  // namespace tl
