#include "core/image.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <gif_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <turbojpeg.h>

#include "core/files.h"

namespace tl {

namespace {

// ---- common ------------------------------------------------------------------------------------

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBE32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

ImageFormat sniff(std::string_view d) {
  if (d.starts_with(kPNGSignature)) return ImageFormat::PNG;
  if (d.size() >= 3 && uint8_t(d[0]) == 0xFF && uint8_t(d[1]) == 0xD8 && uint8_t(d[2]) == 0xFF)
    return ImageFormat::JPEG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return ImageFormat::GIF;
  return ImageFormat::Unknown;
}

Error errUnknownFormat() { return Error("the picture is not a PNG, JPEG or GIF"); }
Error errNoMemory() { return Error("not enough memory for the picture"); }

// Refuses a size before any pixel memory is taken for it.
Error checkSize(int64_t w, int64_t h, int64_t maxPixels) {
  if (w <= 0 || h <= 0) return errorf("the picture is empty ({} x {})", w, h);
  if (w > maxPixels || h > maxPixels || w * h > maxPixels)
    return errorf("the picture is too large ({} x {})", w, h);
  return {};
}

// Library messages start with a capital letter; ours are lower-case sentences.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] += 'a' - 'A';
  return s;
}

// ---- PNG decoding (libpng) ---------------------------------------------------------------------

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  char message[256] = {};
};

void pngOnError(png_structp png, png_const_charp msg) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void pngOnWarning(png_structp, png_const_charp) {}

void pngOnRead(png_structp png, png_bytep out, size_t len) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < len) png_error(png, "the file ends too soon");
  std::memcpy(out, src->data + src->pos, len);
  src->pos += len;
}

enum class PngStep { Ok, Damaged, TooLarge, NoMemory };

struct PngOut {
  std::vector<uint8_t>* pix;
  std::vector<png_bytep>* rows;
  uint32_t width = 0, height = 0;
  bool pixelsDone = false;
};

// libpng reports errors by longjmp back into this frame, so everything with a destructor lives in
// the caller and this function holds only plain values.
PngStep pngDecodeRows(png_structp png, png_infop info, int64_t maxPixels, PngOut* out) {
  if (setjmp(png_jmpbuf(png))) return out->pixelsDone ? PngStep::Ok : PngStep::Damaged;
  uint32_t side = uint32_t(std::min<int64_t>(maxPixels, PNG_UINT_31_MAX));
  png_set_user_limits(png, side, side);
  png_read_info(png, info);
  uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  out->width = w;
  out->height = h;
  if (checkSize(w, h, maxPixels)) return PngStep::TooLarge;

  // Every colour type and depth becomes 8-bit RGBA: palettes and low depths expand, tRNS becomes
  // an alpha channel, 16-bit samples are scaled, grey turns to RGB and a missing alpha is opaque.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row size after conversion");

  try {
    out->pix->resize(size_t(w) * h * 4);
    out->rows->resize(h);
  } catch (const std::bad_alloc&) {
    return PngStep::NoMemory;
  }
  for (uint32_t y = 0; y < h; y++) (*out->rows)[y] = out->pix->data() + size_t(y) * w * 4;
  png_read_image(png, out->rows->data());
  // The pixels are complete and checked; a damaged or missing tail after them does not matter.
  out->pixelsDone = true;
  png_read_end(png, nullptr);
  return PngStep::Ok;
}

Result<Image> decodePNG(std::string_view data, int64_t maxPixels) {
  PngSource src{bytes(data), data.size()};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngOnError, pngOnWarning);
  if (!png) return fail(errNoMemory());
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(errNoMemory());
  }
  png_set_read_fn(png, &src, pngOnRead);
  std::vector<uint8_t> pix;
  std::vector<png_bytep> rows;
  PngOut out{&pix, &rows};
  PngStep step = pngDecodeRows(png, info, maxPixels, &out);
  png_destroy_read_struct(&png, &info, nullptr);
  switch (step) {
    case PngStep::Ok:
      break;
    case PngStep::TooLarge:
      return fail(checkSize(out.width, out.height, maxPixels));
    case PngStep::NoMemory:
      return fail(errNoMemory());
    case PngStep::Damaged:
      return fail(errorf("the PNG picture is damaged ({})", lowerFirst(src.message)));
  }
  Image img;
  img.pix = std::make_shared<std::vector<uint8_t>>(std::move(pix));
  img.stride = int(out.width * 4);
  img.maxX = int(out.width);
  img.maxY = int(out.height);
  return img;
}

// ---- JPEG (TurboJPEG) --------------------------------------------------------------------------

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

std::string tjMessage(tjhandle h) { return lowerFirst(tjGetErrorStr2(h)); }

// TurboJPEG reports libjpeg's warnings as failures too. A picture whose data ends early is refused
// (it is most likely still being written or was cut in transfer); other warnings about slightly
// broken but complete data are tolerated, as viewers do.
bool tjFailed(tjhandle h, int rc) {
  if (rc == 0) return false;
  if (tjGetErrorCode(h) != TJERR_WARNING) return true;
  return std::string_view(tjGetErrorStr2(h)).find("Premature end") != std::string_view::npos;
}

Result<Image> decodeJPEG(std::string_view data, int64_t maxPixels) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return fail(errNoMemory());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* buf = bytes(data);
  if (tjDecompressHeader3(tj.h, buf, (unsigned long)data.size(), &w, &h, &subsamp, &colorspace) != 0)
    return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
  if (w <= 0 || h <= 0) return fail(Error("the JPEG picture is damaged (it has no frame header)"));
  if (Error e = checkSize(w, h, maxPixels)) return fail(e);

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
    return fail(errNoMemory());
  }
  return img;
}

// ---- GIF (giflib) ------------------------------------------------------------------------------

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

int gifOnRead(GifFileType* g, GifByteType* out, int len) {
  auto* src = static_cast<GifSource*>(g->UserData);
  size_t n = std::min(size_t(std::max(len, 0)), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return int(n);
}

struct GifFile {
  GifSource src;
  GifFileType* g = nullptr;
  int err = 0;
  explicit GifFile(std::string_view data) : src{bytes(data), data.size()} {
    g = DGifOpen(&src, gifOnRead, &err);
  }
  ~GifFile() {
    int ignored = 0;
    if (g) DGifCloseFile(g, &ignored);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  Error damaged() const {
    int code = g ? g->Error : err;
    const char* msg = GifErrorString(code);
    return errorf("the GIF picture is damaged ({})", lowerFirst(msg ? msg : "unknown error"));
  }
};

// Reads records up to the first image descriptor, remembering the transparent colour of the
// graphic control block that belongs to it. False with the reason in g->Error, or with none when
// the file ends without a picture.
bool gifNextImage(GifFileType* g, int* transparent, bool* noImage) {
  *transparent = NO_TRANSPARENT_COLOR;
  *noImage = false;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(g) != GIF_ERROR;
    if (type == TERMINATE_RECORD_TYPE) {
      *noImage = true;
      return false;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) != GIF_ERROR) *transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return false;
      }
    }
  }
}

Error errNoGifImage() { return Error("the GIF picture is damaged (it holds no image)"); }

// The canvas size: the logical screen, or the first frame's rectangle when the screen has no size.
void gifCanvas(const GifFileType* g, int* w, int* h) {
  *w = g->SWidth;
  *h = g->SHeight;
  if (*w == 0 || *h == 0) {
    *w = g->Image.Width;
    *h = g->Image.Height;
  }
}

Result<ImageInfo> gifInfo(std::string_view data) {
  GifFile f(data);
  if (!f.g) return fail(f.damaged());
  ImageInfo info{ImageFormat::GIF, f.g->SWidth, f.g->SHeight};
  if (info.width == 0 || info.height == 0) {
    int transparent;
    bool noImage;
    if (!gifNextImage(f.g, &transparent, &noImage)) return fail(noImage ? errNoGifImage() : f.damaged());
    gifCanvas(f.g, &info.width, &info.height);
  }
  return info;
}

// The first frame, drawn on a transparent canvas of the logical screen's size; the parts of its
// rectangle outside the screen are dropped.
Result<Image> decodeGIF(std::string_view data, int64_t maxPixels) {
  GifFile f(data);
  if (!f.g) return fail(f.damaged());
  GifFileType* g = f.g;
  if (g->SWidth > 0 && g->SHeight > 0) {
    if (Error e = checkSize(g->SWidth, g->SHeight, maxPixels)) return fail(e);
  }
  int transparent;
  bool noImage;
  if (!gifNextImage(g, &transparent, &noImage)) return fail(noImage ? errNoGifImage() : f.damaged());
  const GifImageDesc& desc = g->Image;
  int cw, ch;
  gifCanvas(g, &cw, &ch);
  if (Error e = checkSize(cw, ch, maxPixels)) return fail(e);
  // The frame's own rectangle is decoded row by row even where it is clipped away, so its area
  // counts against the budget too.
  if (desc.Width > 0 && desc.Height > 0) {
    if (Error e = checkSize(desc.Width, desc.Height, maxPixels)) return fail(e);
  }
  const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : g->SColorMap;
  if (!cmap || !cmap->Colors) return fail(Error("the GIF picture is damaged (it has no colour table)"));

  Image img;
  std::vector<GifPixelType> line;
  try {
    img = Image::make(cw, ch);
    line.resize(size_t(std::max(desc.Width, 0)));
  } catch (const std::bad_alloc&) {
    return fail(errNoMemory());
  }
  // Rows of an interlaced frame come in four passes.
  static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes && desc.Width > 0; pass++) {
    int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (int row = start; row < desc.Height; row += step) {
      if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return fail(f.damaged());
      int y = desc.Top + row;
      if (y < 0 || y >= ch) continue;
      uint8_t* dst = img.at(0, y);
      int x0 = std::max(desc.Left, 0), x1 = std::min(desc.Left + desc.Width, cw);
      for (int x = x0; x < x1; x++) {
        int idx = line[x - desc.Left];
        if (idx == transparent || idx >= cmap->ColorCount) continue;  // stays transparent
        const GifColorType& c = cmap->Colors[idx];
        uint8_t* p = dst + size_t(x) * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    }
  }
  return img;
}

// ---- PNG encoding (own writer over libdeflate) -------------------------------------------------

// Filters one row with the given PNG filter type; prev is the previous raw row (zeros for the
// first). The first pixel has no left neighbour, so the loops start after it and stay free of
// branches, which lets the compiler vectorise them.
void filterRow(int type, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* out) {
  constexpr size_t bpp = 4;
  const size_t head = std::min(n, bpp);
  switch (type) {
    case 0:
      std::memcpy(out, cur, n);
      break;
    case 1:
      std::memcpy(out, cur, head);
      for (size_t i = bpp; i < n; i++) out[i] = uint8_t(cur[i] - cur[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; i++) out[i] = uint8_t(cur[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < head; i++) out[i] = uint8_t(cur[i] - prev[i] / 2);
      for (size_t i = bpp; i < n; i++) out[i] = uint8_t(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
      break;
    case 4:
      // With no left neighbour Paeth predicts from above.
      for (size_t i = 0; i < head; i++) out[i] = uint8_t(cur[i] - prev[i]);
      for (size_t i = bpp; i < n; i++) {
        int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = uint8_t(cur[i] - pred);
      }
      break;
  }
}

// The usual heuristic: bytes read as signed values, the smaller the sum of their sizes the better.
uint64_t filterCost(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += uint32_t(std::abs(int(int8_t(p[i]))));
  return sum;
}

void appendChunk(std::string& out, const char* type, const uint8_t* data, size_t len) {
  putBE32(out, uint32_t(len));
  size_t start = out.size();
  out.append(type, 4);
  if (len) out.append(reinterpret_cast<const char*>(data), len);
  uint32_t crc = uint32_t(libdeflate_crc32(0, out.data() + start, len + 4));
  putBE32(out, crc);
}

struct Compressor {
  libdeflate_compressor* c;
  explicit Compressor(int level) : c(libdeflate_alloc_compressor(level)) {}
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

}  // namespace

// ---- Image -------------------------------------------------------------------------------------

Image Image::make(int w, int h) {
  Image img;
  w = std::max(w, 0);
  h = std::max(h, 0);
  img.pix = std::make_shared<std::vector<uint8_t>>(size_t(w) * size_t(h) * 4);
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
    case ImageFormat::PNG: {
      // Signature, then the IHDR chunk: length, type, width, height.
      if (data.size() < 24 || data.substr(12, 4) != "IHDR")
        return fail(Error("the PNG picture is damaged (no header)"));
      uint32_t w = be32(bytes(data) + 16), h = be32(bytes(data) + 20);
      if (w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX)
        return fail(Error("the PNG picture is damaged (bad size)"));
      return ImageInfo{ImageFormat::PNG, int(w), int(h)};
    }
    case ImageFormat::JPEG: {
      TjHandle tj(tjInitDecompress());
      if (!tj.h) return fail(errNoMemory());
      int w = 0, h = 0, subsamp = 0, colorspace = 0;
      if (tjDecompressHeader3(tj.h, bytes(data), (unsigned long)data.size(), &w, &h, &subsamp, &colorspace) !=
          0)
        return fail(errorf("the JPEG picture is damaged ({})", tjMessage(tj.h)));
      // A file that ends before its frame header gives no error, only no size.
      if (w <= 0 || h <= 0) return fail(Error("the JPEG picture is damaged (it has no frame header)"));
      return ImageInfo{ImageFormat::JPEG, w, h};
    }
    case ImageFormat::GIF:
      return gifInfo(data);
    case ImageFormat::Unknown:
      break;
  }
  return fail(errUnknownFormat());
}

Result<Image> decodeImage(std::string_view data, int64_t maxPixels) {
  switch (sniff(data)) {
    case ImageFormat::PNG: {
      // The size is checked from the header before libpng takes any memory for the rows.
      auto info = imageInfo(data);
      if (!info) return fail(info.error());
      if (Error e = checkSize(info->width, info->height, maxPixels)) return fail(e);
      return decodePNG(data, maxPixels);
    }
    case ImageFormat::JPEG:
      return decodeJPEG(data, maxPixels);
    case ImageFormat::GIF:
      return decodeGIF(data, maxPixels);
    case ImageFormat::Unknown:
      break;
  }
  return fail(errUnknownFormat());
}

Result<Image> readImageFile(const std::filesystem::path& path, int64_t maxPixels) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  return decodeImage(*data, maxPixels);
}

// ---- encoding ----------------------------------------------------------------------------------

Result<std::string> encodePNG(const Image& img) {
  if (img.empty() || !img.pix) return fail(Error("can't encode an empty picture"));
  const int w = img.width(), h = img.height();
  const size_t rowBytes = size_t(w) * 4;
  std::string out;
  try {
    // Filter every row with the filter type that gives the smallest signed sum.
    std::vector<uint8_t> filtered((rowBytes + 1) * h);
    std::vector<uint8_t> zeros(rowBytes, 0), trial(rowBytes), best(rowBytes);
    for (int y = 0; y < h; y++) {
      const uint8_t* cur = img.at(img.minX, img.minY + y);
      const uint8_t* prev = y > 0 ? img.at(img.minX, img.minY + y - 1) : zeros.data();
      uint64_t bestCost = UINT64_MAX;
      int bestType = 0;
      for (int type = 0; type < 5; type++) {
        filterRow(type, cur, prev, rowBytes, trial.data());
        uint64_t cost = filterCost(trial.data(), rowBytes);
        if (cost < bestCost) {
          bestCost = cost;
          bestType = type;
          best.swap(trial);
        }
      }
      uint8_t* dst = filtered.data() + size_t(y) * (rowBytes + 1);
      dst[0] = uint8_t(bestType);
      std::memcpy(dst + 1, best.data(), rowBytes);
    }

    Compressor comp(6);
    if (!comp.c) return fail(errNoMemory());
    std::vector<uint8_t> z(libdeflate_zlib_compress_bound(comp.c, filtered.size()));
    size_t zlen = libdeflate_zlib_compress(comp.c, filtered.data(), filtered.size(), z.data(), z.size());
    if (zlen == 0) return fail(Error("the picture could not be compressed"));

    out.reserve(zlen + 64);
    out.append(kPNGSignature);
    uint8_t ihdr[13] = {uint8_t(w >> 24),
                        uint8_t(w >> 16),
                        uint8_t(w >> 8),
                        uint8_t(w),
                        uint8_t(h >> 24),
                        uint8_t(h >> 16),
                        uint8_t(h >> 8),
                        uint8_t(h),
                        8 /* bit depth */,
                        6 /* RGBA */,
                        0,
                        0,
                        0 /* no interlace */};
    appendChunk(out, "IHDR", ihdr, sizeof ihdr);
    // IDAT chunks of at most 1 MiB, as readers that stream chunk by chunk prefer.
    constexpr size_t kIDATMax = 1 << 20;
    for (size_t at = 0; at < zlen; at += kIDATMax)
      appendChunk(out, "IDAT", z.data() + at, std::min(kIDATMax, zlen - at));
    appendChunk(out, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    return fail(errNoMemory());
  }
  return out;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.empty() || !img.pix) return fail(Error("can't encode an empty picture"));
  TjHandle tj(tjInitCompress());
  if (!tj.h) return fail(errNoMemory());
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
    return fail(errNoMemory());
  }
  tjFree(buf);
  return out;
}

// ---- helpers for the game's pictures ------------------------------------------------------------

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

Error writePNG(const std::filesystem::path& path, const Image& img) {
  auto png = encodePNG(toRGBA8(img));
  if (!png) return png.error();
  return writeFileAtomic(path, *png);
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
  const double s = double(max) / double(std::max(w, h));
  const int nw = int(w * s), nh = int(h * s);
  Image out = Image::make(nw, nh);
  // Source column (counted from min x) of every output column, computed once.
  std::vector<int> cols(size_t(std::max(nw, 0)));
  for (int x = 0; x < nw; x++) cols[x] = std::min(int(std::floor(x / s)), w - 1);
  for (int y = 0; y < nh; y++) {
    const int sy = img.minY + std::min(int(std::floor(y / s)), h - 1);
    const uint8_t* src = img.at(img.minX, sy);
    uint8_t* dst = out.at(0, y);
    for (int x = 0; x < nw; x++) std::memcpy(dst + size_t(x) * 4, src + size_t(cols[x]) * 4, 4);
  }
  return out;
}

}  // namespace tl
