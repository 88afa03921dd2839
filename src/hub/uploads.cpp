#include "hub/uploads.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/files.h"
#include "core/image.h"
#include "core/png.h"
#include "core/proton.h"
#include "core/text.h"
#include "platform/files.h"
#include "request/documents.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// Paths compare as UTF-8 with "/" separators; regardless of letter case where the file system
// ignores it.
std::string comparable(const fs::path& p) {
  return platform::namesIgnoreCase() ? asciiLower(slashPath(p)) : slashPath(p);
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
  auto absoluteRoot = platform::absolutePath(game);
  if (!absoluteRoot) return fail(absoluteRoot.error());
  fs::path root = absoluteRoot->lexically_normal();
  // The mod inside a Wine prefix names files as Windows sees them ("C:\users\..."): first
  // the path of this system, then the same checks as for any other.
  auto mapped = prefixPath(root, p);
  if (!mapped) return fail(cant);
  // The mod writes either separator; both mean the platform's.
  std::string text = std::move(*mapped);
  for (char& ch : text)
    if (ch == '/' || ch == '\\') ch = char(fs::path::preferred_separator);
  auto absolute = platform::absolutePath(pathFromUTF8(text));
  if (!absolute) return fail(absolute.error());
  fs::path abs = absolute->lexically_normal();

  std::string ext = asciiLower(slashPath(abs.extension()));
  if (!inside(abs, root) || (ext != ".png" && ext != ".jpg" && ext != ".jpeg")) return fail(cant);
  // A link inside the folder may still lead out of it: the resolved path must stay inside too.
  auto realRoot = platform::resolvedPath(root);
  if (!realRoot) return fail(cant);
  auto real = platform::resolvedPath(abs);
  if (!real || !inside(*real, *realRoot)) return fail(cant);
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

// Largest picture file the player can send (read whole into memory).
constexpr uint64_t kSentPictureMaxBytes = 64ull << 20;

// floor(v) as an int, kept within a range that no picture coordinate leaves.
int floorInt(double v) {
  if (!(v == v)) return 0;
  return int(std::clamp(std::floor(v), -1e9, 1e9));
}

}  // namespace

Result<std::string> readPictureFile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kSentPictureMaxBytes) return fail("picture too large: " + slashPath(path.filename()));
  auto data = readFile(path, kSentPictureMaxBytes);
  if (!data) return fail("picture not found: " + slashPath(path.filename()));
  return data;
}

std::optional<Image> cropPicture(const Image& img, std::string_view crop) {
  double v[4];
  if (!parseCrop(crop, v)) return std::nullopt;
  const int W = img.width(), H = img.height();
  int left = img.minX + floorInt(v[0] * W);
  int right = left + floorInt(v[2] * W);
  int top = img.minY + floorInt((1 - (v[1] + v[3])) * H);
  int bottom = top + floorInt(v[3] * H);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  Image cut = img.sub(left, top, right, bottom);
  if (cut.empty()) return std::nullopt;
  return cut;
}

Result<std::string> readPicture(const upPic& p) {
  auto data = readPictureFile(p.path);
  if (!data) return data;
  double v[4];
  if (!parseCrop(p.crop, v)) return std::move(*data);
  auto img = decodeImage(*data, kPickedPicturePixels);
  if (!img) return std::move(*data);
  auto cut = cropPicture(*img, p.crop);
  if (!cut) return std::move(*data);
  auto png = encodePNG(*cut);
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

MultipartForm::MultipartForm() : boundary_(randomBoundary()) {}

void MultipartForm::part(std::string_view headers) {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\n";
  body_ += headers;
  body_ += "\r\n";
}

void MultipartForm::field(std::string_view name, std::string_view value) {
  part("Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"\r\n");
  body_ += value;
}

void MultipartForm::file(std::string_view name, std::string_view fileName, std::string_view data) {
  part("Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"; filename=\"" + dispositionName(fileName) +
       "\"\r\nContent-Type: application/octet-stream\r\n");
  body_ += data;
}

multipartBody MultipartForm::finish() {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "--\r\n";
  return multipartBody{std::move(body_), "multipart/form-data; boundary=" + boundary_};
}

Result<multipartBody> uploadForm(const std::map<std::string, std::string>& fields,
                                 const std::map<std::string, std::vector<upPic>>& files) {
  MultipartForm form;
  for (const auto& [name, value] : fields) form.field(name, value);
  for (const auto& [name, pics] : files) {
    for (const upPic& pic : pics) {
      auto data = readPicture(pic);
      if (!data) return fail(data.error());
      form.file(name, slashPath(pic.path.stem()) + ".png", *data);
    }
  }
  return form.finish();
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
