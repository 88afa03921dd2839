#include "hub/picture_cache.h"

#include <algorithm>
#include <cmath>

#include "core/files.h"
#include "core/own_files.h"
#include "core/http.h"
#include "core/png.h"
#include "core/text.h"
#include "hub/client.h"
#include "platform/files.h"

namespace tl {

namespace {

bool fileExists(const fs::path& p) { return platform::isRegularFile(p); }

}  // namespace

bool isPictureStem(std::string_view s) { return isLowerHex(s, 16); }

std::map<std::string, std::string, std::less<>> sizedPictures(const fs::path& folder) {
  std::map<std::string, std::string, std::less<>> found;
  auto entries = platform::listFolder(folder);
  if (!entries) return found;
  for (const auto& e : *entries) {
    if (!e.isFile) continue;
    std::string name = slashPath(e.name);
    // The size is the part after the last "_", so a prefix may itself hold "_".
    size_t cut = name.rfind('_');
    if (cut == std::string::npos || cut == 0) continue;
    std::string prefix = name.substr(0, cut);
    if (!isSizedName(name, prefix)) continue;
    auto [at, added] = found.try_emplace(prefix, name);
    if (!added && name < at->second) at->second = std::move(name);
  }
  return found;
}

std::string PictureIndex::find(const std::string& folder, std::string_view prefix) const {
  Lock l(mu_);
  if (auto f = folders_.find(folder); f != folders_.end())
    if (auto n = f->second.find(prefix); n != f->second.end()) return n->second;
  return {};
}

void PictureIndex::replace(const std::string& folder, std::map<std::string, std::string, std::less<>> names) {
  Lock l(mu_);
  folders_[folder] = std::move(names);
}

void PictureIndex::remember(const std::string& folder, std::string_view prefix, std::string_view name) {
  Lock l(mu_);
  folders_[folder].insert_or_assign(std::string(prefix), std::string(name));
}

Error PictureIndex::refusal(const std::string& folder, const std::string& url) const {
  Lock l(mu_);
  if (auto it = refused_.find(folder + '\n' + url); it != refused_.end()) return it->second;
  return {};
}

void PictureIndex::refuse(const std::string& folder, const std::string& url, const Error& why) {
  Lock l(mu_);
  std::string key = folder + '\n' + url;
  if (!refused_.try_emplace(key, why).second) return;
  refusedOrder_.push_back(std::move(key));
  while (refusedOrder_.size() > kMaxRefusedPictures) {
    refused_.erase(refusedOrder_.front());
    refusedOrder_.pop_front();
  }
}

std::string findSizedPicture(const fs::path& dir, std::string_view sub, std::string_view prefix, PictureIndex* index) {
  if (prefix.empty() || prefix.find('_') != std::string_view::npos) return {};
  const fs::path folder = dir / pathFromUTF8(sub);
  const std::string key = slashPath(folder);
  if (index)
    if (std::string name = index->find(key, prefix); !name.empty() && fileExists(folder / pathFromUTF8(name)))
      return std::string(sub) + "/" + name;

  auto fresh = sizedPictures(folder);
  std::string name;
  if (auto n = fresh.find(prefix); n != fresh.end()) name = n->second;
  if (index) index->replace(key, std::move(fresh));
  return name.empty() ? std::string() : std::string(sub) + "/" + name;
}

namespace {

// Fetches the picture of req and writes it into dir/sub: an avatar as "<prefix>_r.png" cut to a
// circle, anything else at its own size as "<prefix>_<w>x<h>.png". Returns the name relative to
// dir. A private picture (a message photo, a picture chat snap) is written owner-only.
Result<std::string> fetchPicture(const HttpRequest& req, const fs::path& dir, std::string_view sub,
                                 std::string_view prefix, bool avatar, DecodeSlots* decodes, PictureIndex* index,
                                 bool personal = false) {
  const std::string subDir(sub);
  const std::string folder = slashPath(dir / subDir);
  if (index)
    if (Error before = index->refusal(folder, req.url)) return fail(before);
  // What the hub answered about this picture is remembered; a failed exchange says nothing of it.
  auto refuse = [&](Error e) {
    if (index) index->refuse(folder, req.url, e);
    return fail(std::move(e));
  };
  auto res = httpDo(req);
  if (!res) return res.error().is(ErrKind::TooLarge) ? refuse(res.error()) : fail(res.error());
  if (res->status != 200) return refuse(Error(fmt::format("picture: {}", res->status), statusKind(res->status)));

  // The size from the header picks the turn: a large picture decodes alone.
  auto info = imageInfo(res->body);
  if (!info) return refuse(info.error());
  if (Error e = checkImageSize(info->width, info->height, kStoredPicturePixels)) return refuse(e);
  DecodeTurn turn(decodes, int64_t(info->width) * info->height);  // held until the pixels are let go
  auto img = decodeImage(res->body, kStoredPicturePixels);
  if (!img) return refuse(img.error());
  std::string().swap(res->body);  // the file's bytes are not needed beside its pixels
  std::string file;
  Image out;
  if (avatar) {
    out = roundAvatar(*img, kAvatarSize);
    file = std::string(prefix) + "_r.png";
  } else {
    out = *img;
    file = fmt::format("{}_{}x{}.png", prefix, img->width(), img->height());
  }
  if (Error e = makeDirs(dir / subDir)) return fail(e);
  // writePNG goes through a temporary file of its own, so two fetches of the same picture at
  // once each replace the file whole.
  if (Error e = personal ? writePrivatePNG(dir / subDir / file, out, WriteKind::Replaced)
                          : writePNG(dir / subDir / file, out, WriteKind::Replaced)) return fail(e);
  if (!avatar && index) index->remember(slashPath(dir / subDir), prefix, file);
  return subDir + "/" + file;
}

}  // namespace

Result<std::string> fetchSizedPicture(const HttpRequest& req, const fs::path& dir, std::string_view sub,
                                      std::string_view prefix, DecodeSlots* decodes, PictureIndex* index) {
  return fetchPicture(req, dir, sub, prefix, false, decodes, index);
}

Result<std::string> hubPicture(const Config& c, const fs::path& dir, std::string_view sub, std::string_view stem,
                               DecodeSlots* decodes, PictureIndex* index) {
  if (!isPictureStem(stem)) return fail("no picture");
  const bool avatar = sub == "avatars";
  const std::string subDir(sub);
  if (avatar) {
    std::string name = subDir + "/" + std::string(stem) + "_r.png";
    if (fileExists(dir / name)) return name;
  } else if (std::string found = findSizedPicture(dir, sub, stem, index); !found.empty()) {
    return found;
  }

  std::string base = hubURL(c);
  if (base.empty()) return fail("no server set");
  HttpRequest req;
  req.url = base + "/img/" + pathEscape(std::string(stem) + "_small.jpg");
  req.timeout = kPictureTimeout;
  req.maxBody = kPictureMaxBytes;
  return fetchPicture(req, dir, sub, stem, avatar, decodes, index);
}

Result<std::string> idPicture(const Config& c, const fs::path& dir, const IdPicture& p, DecodeSlots* decodes,
                              PictureIndex* index) {
  if (std::string found = findSizedPicture(dir, p.sub, p.id, index); !found.empty()) return found;
  std::string base = hubURL(c);
  if (base.empty()) return fail("no server set");
  HttpRequest req;
  req.url = base + p.path;
  req.timeout = kHubPictureTimeout;
  req.maxBody = p.maxBytes;
  req.caFile = p.caFile;
  req.headers.emplace_back("User-Agent", kUserAgent);
  if (auto tok = hubToken(c); !tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + tok);
  return fetchPicture(req, dir, p.sub, p.id, false, decodes, index, true);
}

Image roundAvatar(const Image& src, int size) {
  Image dst = Image::make(size, size);
  const int w = src.width(), h = src.height();
  const int side = std::min(w, h);
  if (side <= 0 || size <= 0) return dst;
  const int ox = src.minX + (w - side) / 2;
  const int oy = src.minY + (h - side) / 2;
  const double scale = double(side) / size;
  const double r = size / 2.0;

  // The box of source pixels behind output pixel i, along one axis.
  auto box = [&](int i, int& from, int& to) {
    from = int(std::floor(i * scale));
    to = int(std::floor((i + 1) * scale));
    from = std::min(from, side - 1);
    to = std::min(to, side);
    if (to <= from) to = from + 1;
  };

  for (int y = 0; y < size; ++y) {
    int y0, y1;
    box(y, y0, y1);
    for (int x = 0; x < size; ++x) {
      int x0, x1;
      box(x, x0, x1);
      uint64_t sr = 0, sg = 0, sb = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = src.at(ox + sx, oy + sy);
          // 16-bit alpha-premultiplied channels, brought back to 8 bits.
          const uint32_t a = p[3];
          sr += ((uint32_t(p[0]) * 0x101 * a / 0xff) >> 8);
          sg += ((uint32_t(p[1]) * 0x101 * a / 0xff) >> 8);
          sb += ((uint32_t(p[2]) * 0x101 * a / 0xff) >> 8);
          ++n;
        }
      }
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
      const double cover = std::clamp((r - 0.5) - d + 0.5, 0.0, 1.0);
      uint8_t* o = dst.at(x, y);
      o[0] = uint8_t(sr / n);
      o[1] = uint8_t(sg / n);
      o[2] = uint8_t(sb / n);
      o[3] = uint8_t(std::floor(255 * cover));
    }
  }
  return dst;
}

// ---- downloads and sweeping ----

namespace {

// What the cache writes, and the temporary files of those writes.
bool isCacheName(std::string_view name) { return isPictureCacheFile(name) || isTempOf(name, isPictureCacheFile); }

void cleanFolderExcept(const fs::path& folder, std::chrono::seconds age, const TimeSource& clock,
                       const std::set<fs::path>& keep) {
  auto ours = [&](std::string_view name) { return isCacheName(name) && !keep.contains(pathFromUTF8(std::string(name))); };
  ignore(sweepOwnFiles(folder, ours, age, clock));
}

}  // namespace

void cleanFolder(const fs::path& dir, std::chrono::seconds age, const TimeSource& clock) {
  cleanFolderExcept(dir, age, clock, {});
}

void cleanFolder(const fs::path& dir, std::string_view sub, std::chrono::seconds age, const TimeSource& clock,
                 const std::set<std::string>& keep) {
  const std::string prefix = std::string(sub) + "/";
  std::set<fs::path> names;
  for (const auto& k : keep)
    if (k.starts_with(prefix)) names.insert(fs::path(k.substr(prefix.size())));
  cleanFolderExcept(dir / fs::path(std::string(sub)), age, clock, names);
}

}  // namespace tl
