#include "hub/pictures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "core/files.h"
#include "core/http.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/client.h"
#include "request/documents.h"

namespace tl {

namespace {

bool isHexLower(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

// "<prefix>_*x*.png": the names the cache writes as "<prefix>_<w>x<h>.png". Temporary files of
// a write under way end in ".tmp" and do not count.
bool isSizedName(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 1 + 4 || !startsWith(name, prefix) || name[prefix.size()] != '_' ||
      !endsWith(name, ".png"))
    return false;
  std::string_view mid = name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - 4);
  return mid.find('x') != std::string_view::npos;
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Removes a file, ignoring failure.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

bool isPictureStem(std::string_view s) { return s.size() == 16 && std::all_of(s.begin(), s.end(), isHexLower); }

namespace {

// What a scan of a picture folder found: for each prefix (the name up to its first "_"), the
// first sized name in name order. Every lookup scanned its folder before; a sync resolves
// hundreds of pictures in folders of thousands of files, so hits are answered from here and
// checked with one stat, and only a miss (or a stale hit) scans the folder again.
struct SizedIndex {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string, std::less<>>> folders;
};

SizedIndex& sizedIndex() {
  static SizedIndex idx;
  return idx;
}

std::map<std::string, std::string, std::less<>> scanSized(const fs::path& folder) {
  std::map<std::string, std::string, std::less<>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = slashPath(it->path().filename());
    size_t cut = name.find('_');
    if (cut == std::string::npos || cut == 0) continue;
    std::string prefix = name.substr(0, cut);
    if (!isSizedName(name, prefix)) continue;
    auto [at, added] = found.try_emplace(prefix, name);
    if (!added && name < at->second) at->second = std::move(name);
  }
  return found;
}

void rememberSized(const fs::path& folder, std::string_view prefix, std::string_view name) {
  SizedIndex& idx = sizedIndex();
  std::lock_guard lk(idx.mu);
  auto& names = idx.folders[slashPath(folder)];
  names.insert_or_assign(std::string(prefix), std::string(name));
}

}  // namespace

std::string findSizedPicture(const fs::path& dir, std::string_view sub, std::string_view prefix) {
  if (prefix.empty() || prefix.find('_') != std::string_view::npos) return {};
  const fs::path folder = dir / pathFromUTF8(sub);
  const std::string key = slashPath(folder);
  SizedIndex& idx = sizedIndex();
  std::string name;
  {
    std::lock_guard lk(idx.mu);
    if (auto f = idx.folders.find(key); f != idx.folders.end())
      if (auto n = f->second.find(prefix); n != f->second.end()) name = n->second;
  }
  if (!name.empty() && fileExists(folder / pathFromUTF8(name))) return std::string(sub) + "/" + name;

  auto fresh = scanSized(folder);
  name.clear();
  if (auto n = fresh.find(prefix); n != fresh.end()) name = n->second;
  {
    std::lock_guard lk(idx.mu);
    idx.folders[key] = std::move(fresh);
  }
  return name.empty() ? std::string() : std::string(sub) + "/" + name;
}

Result<std::string> hubPicture(const Config& c, const fs::path& dir, std::string_view sub, std::string_view stem) {
  if (!isPictureStem(stem)) return fail("no picture");
  const bool avatar = sub == "avatars";
  const std::string subDir(sub);
  if (avatar) {
    std::string name = subDir + "/" + std::string(stem) + "_r.png";
    if (fileExists(dir / name)) return name;
  } else if (std::string found = findSizedPicture(dir, sub, stem); !found.empty()) {
    return found;
  }

  std::string base = hubURL(c);
  if (base.empty()) return fail("no server set");
  HttpRequest req;
  req.url = base + "/img/" + pathEscape(std::string(stem) + "_small.jpg");
  req.timeout = kPictureTimeout;
  req.maxBody = kPictureMaxBytes;
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("picture: {}", res->status));

  auto img = decodeImage(res->body);
  if (!img) return fail(img.error());
  std::string name;
  Image out;
  if (avatar) {
    out = roundAvatar(*img, kAvatarSize);
    name = subDir + "/" + std::string(stem) + "_r.png";
  } else {
    out = *img;
    name = fmt::format("{}/{}_{}x{}.png", subDir, stem, img->width(), img->height());
  }
  if (Error e = makeDirs(dir / subDir)) return fail(e);
  // writePNG goes through a temporary file of its own, so two fetches of the same picture at
  // once each replace the file whole.
  if (Error e = writePNG(dir / name, out)) return fail(e);
  if (!avatar) rememberSized(dir / subDir, stem, name.substr(subDir.size() + 1));
  return name;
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

// ---- videos ----

bool VideoQueue::offer(VideoJob job) {
  {
    Lock l(mu_);
    if (stopped_ || busy_.count(job.stem) || q_.size() >= kCap) return false;
    busy_.insert(job.stem);
    q_.push_back(std::move(job));
  }
  cv_.notifyOne();
  return true;
}

bool VideoQueue::runOne(std::chrono::milliseconds wait, State& st) {
  VideoJob job;
  {
    Lock l(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (q_.empty() && !stopped_) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= left.zero()) break;
      cv_.waitFor(mu_, left);
    }
    if (q_.empty() || stopped_) return false;
    job = std::move(q_.front());
    q_.pop_front();
  }
  if (Error e = fetchFile(job.url, job.path, kVideoMaxBytes)) st.logf("video {}: {}", job.stem, e.message());
  Lock l(mu_);
  busy_.erase(job.stem);
  return true;
}

void VideoQueue::stop() {
  {
    Lock l(mu_);
    stopped_ = true;
  }
  cv_.notifyAll();
}

std::vector<VideoJob> VideoQueue::waiting() {
  Lock l(mu_);
  return {q_.begin(), q_.end()};
}

bool VideoQueue::busy(const std::string& stem) {
  Lock l(mu_);
  return busy_.count(stem) > 0;
}

bool VideoQueue::stopped() {
  Lock l(mu_);
  return stopped_;
}

std::string hubVideo(VideoQueue& q, const Config& c, const fs::path& dir, std::string_view stem) {
  if (!isPictureStem(stem)) return {};
  std::string name = "videos/" + std::string(stem) + ".ogv";
  if (fileExists(dir / name)) return name;
  std::string base = hubURL(c);
  if (base.empty()) return {};
  q.offer({base + "/vid/" + std::string(stem) + ".ogv", dir / name, std::string(stem)});
  return {};
}

// ---- files ----

Error fetchFile(const std::string& url, const fs::path& path, int64_t max) {
  const fs::path part = fs::path(path) += ".part";
  std::ofstream f;
  bool tooBig = false, writeFailed = false;
  int64_t got = 0;
  auto closePart = [&] {
    if (!f.is_open()) return;
    f.close();
    if (f.fail()) writeFailed = true;
  };
  auto openPart = [&]() -> bool {
    if (f.is_open()) return true;
    if (makeDirs(path.parent_path())) return false;
    f.open(part, std::ios::binary | std::ios::trunc);
    return f.is_open();
  };

  HttpRequest req;
  req.url = url;
  req.timeout = kVideoTimeout;
  req.maxBody = 0;  // the sink below enforces max
  req.sink = [&](std::string_view chunk) {
    if (got + int64_t(chunk.size()) > max) {
      tooBig = true;
      return false;
    }
    got += int64_t(chunk.size());
    if (!openPart() || !f.write(chunk.data(), std::streamsize(chunk.size()))) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  auto res = httpDo(req);
  // The status is known only once the exchange is over; an answer other than 200 may have put its
  // body into the part file, which goes with the rest.
  if (res && res->status == 200 && !tooBig && !writeFailed && !openPart()) writeFailed = true;
  closePart();
  auto failWith = [&](Error e) {
    removeQuietly(part);
    return e;
  };
  if (tooBig) return failWith(Error("too big"));
  if (writeFailed) return failWith(errorf("could not save {}", slashPath(path.filename())));
  if (!res) return failWith(res.error());
  if (res->status != 200) return failWith(errorf("server said {}", res->status));
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return failWith(Error(osError(ec)));
  return {};
}

void cleanFolder(const fs::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> old;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    auto a = fileAge(it->path());
    if (a && *a > age) old.push_back(it->path());
  }
  for (const fs::path& p : old) removeQuietly(p);
}

// ---- pictures the player sends ----

namespace {

// Paths compare as UTF-8 with "/" separators; regardless of letter case where the file system
// ignores it.
std::string comparable(const fs::path& p) {
#ifdef _WIN32
  return asciiLower(slashPath(p));
#else
  return slashPath(p);
#endif
}

// True when p lies strictly inside folder (both absolute and normal).
bool inside(const fs::path& p, const fs::path& folder) {
  std::string f = comparable(folder);
  if (!endsWith(f, "/")) f += '/';
  std::string s = comparable(p);
  return s.size() > f.size() && startsWith(s, f);
}

}  // namespace

Result<fs::path> gamePicture(const fs::path& game, std::string_view p) {
  const Error cant("that picture can't be sent");
  if (game.empty() || p.empty()) return fail(cant);
  // The mod writes either separator; both mean the platform's.
  std::string text(p);
  for (char& ch : text)
    if (ch == '/' || ch == '\\') ch = char(fs::path::preferred_separator);
  std::error_code ec;
  fs::path abs = fs::absolute(pathFromUTF8(text), ec);
  if (ec) return fail(Error(osError(ec)));
  abs = abs.lexically_normal();
  fs::path root = fs::absolute(game, ec);
  if (ec) return fail(Error(osError(ec)));
  root = root.lexically_normal();

  std::string ext = asciiLower(slashPath(abs.extension()));
  if (!inside(abs, root) || (ext != ".png" && ext != ".jpg" && ext != ".jpeg")) return fail(cant);
  // A link inside the folder may still lead out of it: the resolved path must stay inside too.
  fs::path realRoot = fs::weakly_canonical(root, ec);
  if (ec) return fail(cant);
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec || !inside(real, realRoot)) return fail(cant);
  return abs;
}

namespace {

// Four comma-separated fractions "x,y,w,h"; false unless they ask for a real part of the picture.
bool parseCrop(std::string_view crop, double v[4]) {
  std::vector<std::string> parts = splitText(crop, ',');
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; ++i) v[i] = parseFloatOr0(trimSpace(parts[i]));
  if (!(v[2] > 0.01 && v[3] > 0.01)) return false;
  return !(v[0] <= 0 && v[1] <= 0 && v[2] >= 1 && v[3] >= 1);
}

// floor(v) as an int, kept within a range that no picture coordinate leaves.
int floorInt(double v) {
  if (!(v == v)) return 0;
  return int(std::clamp(std::floor(v), -1e9, 1e9));
}

}  // namespace

Result<std::string> readPicture(const upPic& p) {
  auto data = readFile(p.path);
  if (!data) return fail("picture not found: " + slashPath(p.path.filename()));
  double v[4];
  if (!parseCrop(p.crop, v)) return std::move(*data);
  auto img = decodeImage(*data);
  if (!img) return std::move(*data);
  const int W = img->width(), H = img->height();
  int left = img->minX + floorInt(v[0] * W);
  int right = left + floorInt(v[2] * W);
  int top = img->minY + floorInt((1 - (v[1] + v[3])) * H);
  int bottom = top + floorInt(v[3] * H);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  Image cut = img->sub(left, top, right, bottom);
  if (cut.empty()) return std::move(*data);
  auto png = encodePNG(cut);
  if (!png) return std::move(*data);
  return std::move(*png);
}

namespace {

// A name for a Content-Disposition parameter: quotes and backslashes escaped, line breaks
// (which would start a new header) turned into blanks.
std::string dispositionName(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += (ch == '\r' || ch == '\n') ? ' ' : ch;
  }
  return out;
}

std::string randomBoundary() {
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += fmt::format("{:02x}", unsigned(rd() & 0xff));
  return b;
}

}  // namespace

Result<multipartBody> uploadForm(const std::map<std::string, std::string>& fields,
                                 const std::map<std::string, std::vector<upPic>>& files) {
  const std::string boundary = randomBoundary();
  std::string body;
  auto part = [&](std::string_view headers) {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += "\r\n";
    body += headers;
    body += "\r\n";
  };
  for (const auto& [name, value] : fields) {
    part("Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"\r\n");
    body += value;
  }
  for (const auto& [name, pics] : files) {
    for (const upPic& pic : pics) {
      auto data = readPicture(pic);
      if (!data) return fail(data.error());
      std::string file = slashPath(pic.path.stem()) + ".png";
      part("Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"; filename=\"" +
           dispositionName(file) + "\"\r\nContent-Type: application/octet-stream\r\n");
      body += *data;
    }
  }
  body += body.empty() ? "--" : "\r\n--";
  body += boundary + "--\r\n";
  return multipartBody{std::move(body), "multipart/form-data; boundary=" + boundary};
}

PictureTaker pictureTaker(const Request& req, const fs::path& game) {
  const std::string as = req.get("as");
  const bool host = as.empty() || as == "host";
  return [req, game, host](std::string_view field) -> Result<upPic> {
    if (!host) return fail(errNoPictures);
    auto path = gamePicture(game, req.get(field));
    if (!path) return fail(path.error());
    return upPic{*path, req.get("crop")};
  };
}

}  // namespace tl
