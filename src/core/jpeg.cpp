#include "core/jpeg.h"

#include <algorithm>
#include <new>

#include <turbojpeg.h>

#include "core/image_codec.h"

namespace tl {

namespace {

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle h) : h(h) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// Photoshop and most other writers of CMYK JPEGs store the inks inverted and say so with an
// "Adobe" APP14 segment; without one the samples are taken as plain ink amounts.
bool hasAdobeMarker(std::string_view d) {
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (uint8_t(d[i]) != 0xFF) return false;
    uint8_t marker = uint8_t(d[i + 1]);
    if (marker == 0xFF) {
      i++;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan or end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    size_t len = size_t(uint8_t(d[i + 2])) << 8 | uint8_t(d[i + 3]);
    if (len < 2) return false;
    if (marker == 0xEE && len >= 7 && d.substr(i + 4, 5) == "Adobe") return true;
    i += 2 + len;
  }
  return false;
}

std::string tjMessage(tjhandle h) { return codec::lowerFirst(tjGetErrorStr2(h)); }

// TurboJPEG reports libjpeg's warnings as failures too. A picture whose data ends early is refused
// (it is most likely still being written or was cut in transfer); other warnings about slightly
// broken but complete data are tolerated, as viewers do.
bool tjFailed(tjhandle h, int rc) {
  if (rc == 0) return false;
  if (tjGetErrorCode(h) != TJERR_WARNING) return true;
  return std::string_view(tjGetErrorStr2(h)).find("Premature end") != std::string_view::npos;
}

}  // namespace

Result<ImageInfo> jpegInfo(std::string_view data) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return fail(codec::errNoMemory());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, codec::bytes(data), (unsigned long)data.size(), &w, &h, &subsamp, &colorspace) !=
      0)
    return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
  // A file that ends before its frame header gives no error, only no size.
  if (w <= 0 || h <= 0) return fail(Error("the JPEG picture is damaged (it has no frame header)"));
  return ImageInfo{ImageFormat::JPEG, w, h};
}

Result<Image> decodeJPEG(std::string_view data, int64_t maxPixels) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return fail(codec::errNoMemory());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* buf = codec::bytes(data);
  if (tjDecompressHeader3(tj.h, buf, (unsigned long)data.size(), &w, &h, &subsamp, &colorspace) != 0)
    return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
  if (w <= 0 || h <= 0) return fail(Error("the JPEG picture is damaged (it has no frame header)"));
  if (Error e = checkImageSize(w, h, maxPixels)) return fail(e);

  const int flags = TJFLAG_LIMITSCANS;
  Image img;
  try {
    img = Image::make(w, h);
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
      std::vector<uint8_t> cmyk(size_t(w) * h * 4);
      int rc =
          tjDecompress2(tj.h, buf, (unsigned long)data.size(), cmyk.data(), w, w * 4, h, TJPF_CMYK, flags);
      if (tjFailed(tj.h, rc)) return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
      bool inverted = hasAdobeMarker(data);
      uint8_t* dst = img.pix->data();
      for (size_t i = 0; i < cmyk.size(); i += 4) {
        unsigned c = cmyk[i], m = cmyk[i + 1], y = cmyk[i + 2], k = cmyk[i + 3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        // Here c, m, y and k are the light each ink lets through (255 = no ink).
        dst[i] = uint8_t((c * k + 127) / 255);
        dst[i + 1] = uint8_t((m * k + 127) / 255);
        dst[i + 2] = uint8_t((y * k + 127) / 255);
        dst[i + 3] = 255;
      }
    } else {
      int rc = tjDecompress2(tj.h, buf, (unsigned long)data.size(), img.pix->data(), w, img.stride, h,
                             TJPF_RGBA, flags);
      if (tjFailed(tj.h, rc)) return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
    }
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
  return img;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.empty() || !img.pix) return fail(Error("can't encode an empty picture"));
  TjHandle tj(tjInitCompress());
  if (!tj.h) return fail(codec::errNoMemory());
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.h, img.at(img.minX, img.minY), img.width(), img.stride, img.height(), TJPF_RGBA,
                       &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  if (rc != 0) {
    std::string msg = tjMessage(tj.h);
    tjFree(buf);
    return fail(errorf("the picture could not be encoded as JPEG ({})", msg));
  }
  std::string out;
  try {
    out.assign(reinterpret_cast<const char*>(buf), size);
  } catch (const std::bad_alloc&) {
    tjFree(buf);
    return fail(codec::errNoMemory());
  }
  tjFree(buf);
  return out;
}

}  // namespace tl
