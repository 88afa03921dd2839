#include "core/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/files.h"
#include "core/gif.h"
#include "core/image_codec.h"
#include "core/jpeg.h"
#include "core/png.h"
#include "platform/memory.h"

namespace tl {

namespace {

ImageFormat sniff(std::string_view d) {
  if (d.starts_with(kPNGSignature)) return ImageFormat::PNG;
  if (d.size() >= 3 && uint8_t(d[0]) == 0xFF && uint8_t(d[1]) == 0xD8 && uint8_t(d[2]) == 0xFF)
    return ImageFormat::JPEG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return ImageFormat::GIF;
  return ImageFormat::Unknown;
}

Error errUnknownFormat() { return Error("the picture is not a PNG, JPEG or GIF"); }

}  // namespace

void DecodeSlots::acquire(int places) {
  places = std::clamp(places, 1, size_);
  Lock l(mu_);
  const uint64_t ticket = nextTicket_++;
  while (serving_ != ticket || free_ < places) cv_.wait(mu_);
  free_ -= places;
  ++serving_;
  cv_.notifyAll();  // the next ticket may fit in what is left
}

void DecodeSlots::release(int places) {
  places = std::clamp(places, 1, size_);
  {
    Lock l(mu_);
    free_ += places;
  }
  cv_.notifyAll();
}

int DecodeSlots::waiting() const {
  Lock l(mu_);
  return int(nextTicket_ - serving_);
}

Error checkImageSize(int64_t w, int64_t h, int64_t maxPixels) {
  if (w <= 0 || h <= 0) return errorf("the picture is empty ({} x {})", w, h);
  if (w > maxPixels || h > maxPixels || w * h > maxPixels)
    return errorf("the picture is too large ({} x {})", w, h);
  return {};
}

// ---- Image -------------------------------------------------------------------------------------

Image Image::make(int w, int h) {
  Image img;
  w = std::max(w, 0);
  h = std::max(h, 0);
  const size_t n = size_t(w) * size_t(h) * 4;
  img.pix = std::make_shared<std::vector<uint8_t>>();
  img.pix->reserve(n);
  // A large picture is filled in large pages where the system offers them.
  platform::adviseLargePages(img.pix->data(), n);
  img.pix->resize(n);
  img.stride = w * 4;
  img.maxX = w;
  img.maxY = h;
  return img;
}

Image Image::sub(int x0, int y0, int x1, int y1) const {
  Image r = *this;
  x0 = std::max(x0, minX);
  y0 = std::max(y0, minY);
  x1 = std::min(x1, maxX);
  y1 = std::min(y1, maxY);
  if (x0 >= x1 || y0 >= y1) {
    r.minX = r.maxX = r.minY = r.maxY = 0;
    r.offset = 0;
    return r;
  }
  r.offset = offset + size_t(y0 - minY) * stride + size_t(x0 - minX) * 4;
  r.minX = x0;
  r.minY = y0;
  r.maxX = x1;
  r.maxY = y1;
  return r;
}

// ---- decoding ----------------------------------------------------------------------------------

Result<ImageInfo> imageInfo(std::string_view data) {
  switch (sniff(data)) {
    case ImageFormat::PNG:
      return pngInfo(data);
    case ImageFormat::JPEG:
      return jpegInfo(data);
    case ImageFormat::GIF:
      return gifInfo(data);
    case ImageFormat::Unknown:
      break;
  }
  return fail(errUnknownFormat());
}

Result<Image> decodeImage(std::string_view data, int64_t maxPixels) {
  switch (sniff(data)) {
    case ImageFormat::PNG:
      return decodePNG(data, maxPixels);
    case ImageFormat::JPEG:
      return decodeJPEG(data, maxPixels);
    case ImageFormat::GIF:
      return decodeGIF(data, maxPixels);
    case ImageFormat::Unknown:
      break;
  }
  return fail(errUnknownFormat());
}

Result<Image> decodeImageFit(std::string_view data, ImageFit fit, int64_t maxPixels) {
  if (sniff(data) == ImageFormat::JPEG) return decodeJPEGFit(data, fit, maxPixels);
  if (sniff(data) == ImageFormat::PNG) return decodePNGFit(data, fit, maxPixels);
  auto img = decodeImage(data, maxPixels);
  if (!img) return img;
  Image part = fit.square ? squareCrop(*img) : *img;
  return fit.max > 0 ? shrinkTo(part, fit.max) : part;
}

Result<Image> readImageFile(const std::filesystem::path& path, int64_t maxPixels) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return decodeImage(*data, maxPixels);
}

// ---- crop, shrink and the game's form ------------------------------------------------------------

Image toRGBA8(const Image& img) {
  const int w = std::max(img.width(), 0), h = std::max(img.height(), 0);
  Image out = Image::make(w, h);
  if (w == 0 || h == 0 || !img.pix) return out;
  for (int y = 0; y < h; y++) std::memcpy(out.at(0, y), img.at(img.minX, img.minY + y), size_t(w) * 4);
  // No picture is fully opaque, so its PNG always keeps the alpha channel the game expects.
  uint8_t* first = out.at(0, 0);
  if (first[3] == 255) first[3] = 254;
  return out;
}

Image squareCrop(const Image& img) {
  const int w = img.width(), h = img.height();
  if (w == h || !img.pix) return img;
  const int side = std::min(w, h);
  const int x0 = img.minX + (w - side) / 2, y0 = img.minY + (h - side) / 2;
  return img.sub(x0, y0, x0 + side, y0 + side);
}

Image shrinkTo(const Image& img, int max) {
  const int w = img.width(), h = img.height();
  if (w <= max && h <= max) return img;
  if (max <= 0 || !img.pix) return Image::make(0, 0);
  const codec::FitPlan plan = codec::planFit(w, h, {max});
  Image out = Image::make(plan.outW, plan.outH);
  // Source column (counted from min x) of every output column, computed once.
  std::vector<int> cols(size_t(std::max(plan.outW, 0)));
  for (int x = 0; x < plan.outW; x++) cols[x] = plan.col(x);
  for (int y = 0; y < plan.outH; y++) {
    const uint8_t* src = img.at(img.minX, img.minY + plan.row(y));
    uint8_t* dst = out.at(0, y);
    for (int x = 0; x < plan.outW; x++) std::memcpy(dst + size_t(x) * 4, src + size_t(cols[x]) * 4, 4);
  }
  return out;
}

}  // namespace tl
