#include "core/png.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>
#include <png.h>

#include "core/files.h"
#include "core/image_codec.h"
#include "platform/memory.h"

namespace tl {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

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

// libpng reads a whole chunk other than IDAT into one buffer of the length its header claims, and
// a claim over its per-chunk limit is only a warning when reading, so a short file claiming a
// 2 GB text chunk would take 2 GB. libpng is therefore handed the file only up to the first such
// chunk that claims more bytes than are left: it then meets the end of the file instead, which
// is the same damage without the allocation. IDAT is streamed in small pieces, so a cut IDAT
// still goes to libpng as it is.
size_t pngTrustedLength(const uint8_t* data, size_t size) {
  constexpr size_t kSignature = 8, kHeader = 8, kCrc = 4;
  size_t pos = kSignature;
  while (pos <= size && size - pos >= kHeader) {
    uint32_t len = be32(data + pos);
    bool idat = std::memcmp(data + pos + 4, "IDAT", 4) == 0;
    if (len > size - pos - kHeader) return idat ? size : pos;
    if (size - pos - kHeader - len < kCrc) return size;
    pos += kHeader + len + kCrc;
  }
  return size;
}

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
  if (checkImageSize(w, h, maxPixels)) return PngStep::TooLarge;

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

// ---- encoding (own writer over libdeflate) ------------------------------------------------------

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

Result<ImageInfo> pngInfo(std::string_view data) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (data.size() < 24 || data.substr(12, 4) != "IHDR")
    return fail(Error("the PNG picture is damaged (no header)"));
  uint32_t w = be32(codec::bytes(data) + 16), h = be32(codec::bytes(data) + 20);
  if (w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX)
    return fail(Error("the PNG picture is damaged (bad size)"));
  return ImageInfo{ImageFormat::PNG, int(w), int(h)};
}

Result<Image> decodePNG(std::string_view data, int64_t maxPixels) {
  // The size is checked from the header before libpng takes any memory for the rows.
  auto header = pngInfo(data);
  if (!header) return fail(header.error());
  if (Error e = checkImageSize(header->width, header->height, maxPixels)) return fail(e);
  PngSource src{codec::bytes(data), pngTrustedLength(codec::bytes(data), data.size())};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, pngOnError, pngOnWarning);
  if (!png) return fail(codec::errNoMemory());
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(codec::errNoMemory());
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
      return fail(checkImageSize(out.width, out.height, maxPixels));
    case PngStep::NoMemory:
      return fail(codec::errNoMemory());
    case PngStep::Damaged:
      return fail(errorf("the PNG picture is damaged ({})", codec::lowerFirst(src.message)));
  }
  Image img;
  img.pix = std::make_shared<std::vector<uint8_t>>(std::move(pix));
  img.stride = int(out.width * 4);
  img.maxX = int(out.width);
  img.maxY = int(out.height);
  return img;
}

// libdeflate's level and the row filters tried, measured on a 1600 x 900 shrunk screenshot. The
// smallest-sum heuristic over all five filters mostly picks Average, whose rows compress worse
// than the others'; between Sub and Up it picks well, and adding Paeth changes nothing. Sub or Up
// at level 4: 1,204,318 bytes, 5% smaller than Up or Paeth (1,272,934) for the same time, 12%
// smaller than all five at level 6 (1,371,475) in 40% of the time. Level 6 gives 3% less for
// twice the compression time; level 5 gives more than level 4; only levels 8 and 9 come near
// zlib's level 6 (about 1.11 MB), at ten times the time or more. zlib's level 6 itself takes six
// times as long (about 300 ms): its long match searches are what make the alpha channel cheap
// (65 KB against 150 KB here); without the alpha channel level 4 comes within 1% of it.
constexpr int kPNGLevel = 4;
constexpr unsigned kPNGFilters = 1u << 1 | 1u << 2;  // Sub, Up

// IDAT chunks of at most 1 MiB, as readers that stream chunk by chunk prefer.
constexpr size_t kIDATMax = size_t(1) << 20;

namespace {

void putBE32At(char* at, uint32_t v) {
  at[0] = char(v >> 24);
  at[1] = char(v >> 16);
  at[2] = char(v >> 8);
  at[3] = char(v);
}

// A zeroed buffer that a large one takes in large pages (platform/memory.h).
class LargeBuffer {
 public:
  explicit LargeBuffer(size_t n) : p_(static_cast<uint8_t*>(platform::allocateLarge(n))), n_(n) {
    if (!p_) throw std::bad_alloc();
  }
  ~LargeBuffer() { platform::freeLarge(p_, n_); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  uint8_t* p_;
  size_t n_;
};

// Fills `filtered` with the rows, each led by its filter type: every row gets the tried filter
// type whose output has the smallest signed sum.
void filterRows(const Image& img, bool nudgeAlpha, const LargeBuffer& filtered) {
  const int w = img.width(), h = img.height();
  const size_t rowBytes = size_t(w) * 4;
  std::vector<uint8_t> zeros(rowBytes, 0), trial(rowBytes), first;
  const uint8_t* top = img.at(img.minX, img.minY);
  if (nudgeAlpha && top[3] == 255) {
    first.assign(top, top + rowBytes);
    first[3] = 254;
    top = first.data();
  }
  for (int y = 0; y < h; y++) {
    const uint8_t* cur = y == 0 ? top : img.at(img.minX, img.minY + y);
    const uint8_t* prev = y == 0 ? zeros.data() : y == 1 ? top : img.at(img.minX, img.minY + y - 1);
    uint8_t* dst = filtered.data() + size_t(y) * (rowBytes + 1);
    uint64_t bestCost = UINT64_MAX;
    for (int type = 0; type < 5; type++) {
      if (!(kPNGFilters & (1u << type))) continue;
      // The first type tried is written in place; a later one only when it does better.
      uint8_t* to = bestCost == UINT64_MAX ? dst + 1 : trial.data();
      filterRow(type, cur, prev, rowBytes, to);
      const uint64_t cost = filterCost(to, rowBytes);
      if (cost < bestCost) {
        if (to != dst + 1) std::memcpy(dst + 1, to, rowBytes);
        bestCost = cost;
        dst[0] = uint8_t(type);
      }
    }
  }
}

// Writes a chunk of len data bytes (already at at + 8) around them: length, type and checksum.
size_t finishChunkAt(uint8_t* at, const char* type, size_t len) {
  putBE32At(reinterpret_cast<char*>(at), uint32_t(len));
  std::memcpy(at + 4, type, 4);
  putBE32At(reinterpret_cast<char*>(at + 8 + len), uint32_t(libdeflate_crc32(0, at + 4, len + 4)));
  return len + 12;
}

struct EncodedPNG {
  std::unique_ptr<LargeBuffer> buf;
  size_t size = 0;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf->data()), size}; }
};

// The whole PNG file, in a buffer of its own that takes large pages. The deflate stream is made
// straight into its place in the file (after the first IDAT chunk's header); when it is longer
// than one chunk, the later parts are moved apart for the headers and checksums of their chunks.
Result<EncodedPNG> encodePNGWith(const Image& img, bool nudgeAlpha) {
  if (img.empty() || !img.pix) return fail(Error("can't encode an empty picture"));
  const int w = img.width(), h = img.height();
  EncodedPNG out;
  try {
    const LargeBuffer filtered((size_t(w) * 4 + 1) * size_t(h));
    filterRows(img, nudgeAlpha, filtered);
    Compressor comp(kPNGLevel);
    if (!comp.c) return fail(codec::errNoMemory());
    const size_t bound = libdeflate_zlib_compress_bound(comp.c, filtered.size());
    const size_t head = kPNGSignature.size() + 25;  // signature and IHDR chunk
    out.buf = std::make_unique<LargeBuffer>(head + bound + (bound / kIDATMax + 1) * 12 + 12);
    uint8_t* file = out.buf->data();
    const size_t zlen = libdeflate_zlib_compress(comp.c, filtered.data(), filtered.size(), file + head + 8, bound);
    if (zlen == 0) return fail(Error("the picture could not be compressed"));

    std::memcpy(file, kPNGSignature.data(), kPNGSignature.size());
    const uint8_t ihdr[13] = {uint8_t(w >> 24),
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
    std::memcpy(file + kPNGSignature.size() + 8, ihdr, sizeof ihdr);
    finishChunkAt(file + kPNGSignature.size(), "IHDR", sizeof ihdr);
    const size_t chunks = (zlen + kIDATMax - 1) / kIDATMax;
    // The parts from the last: part i moves 12 * i bytes on, after the i chunks before it.
    for (size_t i = chunks; i-- > 1;)
      std::memmove(file + head + 8 + i * (kIDATMax + 12), file + head + 8 + i * kIDATMax,
                   std::min(kIDATMax, zlen - i * kIDATMax));
    size_t at = head;
    for (size_t i = 0; i < chunks; i++) at += finishChunkAt(file + at, "IDAT", std::min(kIDATMax, zlen - i * kIDATMax));
    at += finishChunkAt(file + at, "IEND", 0);
    out.size = at;
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
  return out;
}

}  // namespace

Result<std::string> encodePNG(const Image& img) {
  auto png = encodePNGWith(img, false);
  if (!png) return fail(png.error());
  try {
    return std::string(png->bytes());
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
}

Error writePNG(const std::filesystem::path& path, const Image& img, platform::WriteKind kind) {
  auto png = encodePNGWith(img, true);
  if (!png) return png.error();
  return writeFileAtomic(path, png->bytes(), kind);
}

}  // namespace tl
