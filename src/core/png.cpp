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

// What libpng said when it gave up; its error pointer points here.
struct PngMessage {
  char text[256] = {};
};

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  PngMessage message;
};

void pngOnError(png_structp png, png_const_charp msg) {
  auto* said = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(said->text, sizeof said->text, "%s", msg ? msg : "unknown error");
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
  // Set for a fitted decode: rows are read one at a time into `row`, and the output rows of the
  // plan take their pixels from it at the source columns `cols` as their source row goes by.
  const codec::FitPlan* plan = nullptr;
  const int* cols = nullptr;
  std::vector<uint8_t>* row = nullptr;
  bool interlaced = false;  // a fitted decode stopped: the rows come in passes, decode it whole
};

// Reads the rows of a non-interlaced picture one by one, keeping only the pixels the plan takes:
// memory for one source row and the output. Every row is read, so a picture damaged anywhere in
// its rows is refused as decodePNG refuses it.
void pngReadFitted(png_structp png, const PngOut* out) {
  const codec::FitPlan& plan = *out->plan;
  uint8_t* row = out->row->data();
  uint8_t* dst = out->pix->data();
  const size_t outRow = size_t(plan.outW) * 4;
  int next = 0;  // the next output row
  for (int y = 0; y < int(out->height); y++) {
    png_read_row(png, row, nullptr);
    for (; next < plan.outH && plan.row(next) == y; next++) {
      uint8_t* to = dst + size_t(next) * outRow;
      for (int x = 0; x < plan.outW; x++) std::memcpy(to + size_t(x) * 4, row + size_t(out->cols[x]) * 4, 4);
    }
  }
}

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
  if (out->plan && png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    out->interlaced = true;
    return PngStep::Ok;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row size after conversion");

  if (out->plan) {
    // The plan was made from the header: the sampled rectangle must lie inside the picture.
    if (int64_t(out->plan->x0) + out->plan->w > w || int64_t(out->plan->y0) + out->plan->h > h)
      png_error(png, "size differs from the header");
    try {
      out->pix->resize(size_t(out->plan->outW) * size_t(out->plan->outH) * 4);
      out->row->resize(size_t(w) * 4);
    } catch (const std::bad_alloc&) {
      return PngStep::NoMemory;
    }
    pngReadFitted(png, out);
    out->pixelsDone = true;
    png_read_end(png, nullptr);
    return PngStep::Ok;
  }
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

namespace {

// Runs libpng over the data into `out` and gives the result as an error (none on success).
Error pngRun(std::string_view data, int64_t maxPixels, PngOut& out) {
  PngSource src{codec::bytes(data), pngTrustedLength(codec::bytes(data), data.size())};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src.message, pngOnError, pngOnWarning);
  if (!png) return codec::errNoMemory();
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return codec::errNoMemory();
  }
  png_set_read_fn(png, &src, pngOnRead);
  PngStep step = pngDecodeRows(png, info, maxPixels, &out);
  png_destroy_read_struct(&png, &info, nullptr);
  switch (step) {
    case PngStep::Ok:
      return {};
    case PngStep::TooLarge:
      return checkImageSize(out.width, out.height, maxPixels);
    case PngStep::NoMemory:
      return codec::errNoMemory();
    case PngStep::Damaged:
      break;
  }
  return errorf("the PNG picture is damaged ({})", codec::lowerFirst(src.message.text));
}

Image imageOf(std::vector<uint8_t>&& pix, int w, int h) {
  Image img;
  img.pix = std::make_shared<std::vector<uint8_t>>(std::move(pix));
  img.stride = w * 4;
  img.maxX = w;
  img.maxY = h;
  return img;
}

}  // namespace

Result<Image> decodePNG(std::string_view data, int64_t maxPixels) {
  // The size is checked from the header before libpng takes any memory for the rows.
  auto header = pngInfo(data);
  if (!header) return fail(header.error());
  if (Error e = checkImageSize(header->width, header->height, maxPixels)) return fail(e);
  std::vector<uint8_t> pix;
  std::vector<png_bytep> rows;
  PngOut out{&pix, &rows};
  if (Error e = pngRun(data, maxPixels, out)) return fail(e);
  return imageOf(std::move(pix), int(out.width), int(out.height));
}

Result<Image> decodePNGFit(std::string_view data, ImageFit fit, int64_t maxPixels) {
  auto header = pngInfo(data);
  if (!header) return fail(header.error());
  if (Error e = checkImageSize(header->width, header->height, maxPixels)) return fail(e);
  const codec::FitPlan plan = codec::planFit(header->width, header->height, fit);
  auto whole = [&]() -> Result<Image> {
    auto img = decodePNG(data, maxPixels);
    if (!img) return img;
    Image part = fit.square ? squareCrop(*img) : *img;
    return fit.max > 0 ? shrinkTo(part, fit.max) : part;
  };
  // Kept at full size: the whole picture is the output, or the square a part of it.
  if (!plan.shrinks) return whole();

  std::vector<uint8_t> pix, row;
  std::vector<png_bytep> rows;
  std::vector<int> cols;
  try {
    cols.resize(size_t(plan.outW));
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
  for (int x = 0; x < plan.outW; x++) cols[x] = plan.col(x);
  PngOut out{&pix, &rows};
  out.plan = &plan;
  out.cols = cols.data();
  out.row = &row;
  if (Error e = pngRun(data, maxPixels, out)) return fail(e);
  // Interlaced rows arrive in seven passes over the picture: it is decoded whole instead.
  if (out.interlaced) return whole();
  return imageOf(std::move(pix), plan.outW, plan.outH);
}

// libdeflate's level and the row filters tried, measured on 1600 x 900 pictures shrunk from two
// 4K screenshots, a noisy JPEG and a smooth PNG (RGBA, bytes at levels 2 / 3 / 4):
//   Average alone            2,740,155 / 2,735,601 / 2,735,184   1,876,478 / 1,824,024 / 1,819,375
//   all five, smallest sum   2,737,641 / 2,732,927 / 2,732,514   1,937,024 / 1,860,909 / 1,854,688
//   Sub or Up, smallest sum  2,819,354 / 2,814,767 / 2,814,283   2,093,454 / 2,045,838 / 2,034,678
// The smallest-sum choice is 0.1% smaller on the noisy picture and 2% larger on the smooth one
// than Average alone, which needs no trials; zlib's level 6 with that choice (as other tools write
// RGBA) gives 2,741,868 and 1,826,969. Level 3 costs as many instructions as level 4; level 5 is
// 2% smaller on the smooth picture (0.1% on the noisy one) for 1.3 times the compression time,
// level 9 8% for 13 times. (The alpha channel costs most of what is left: the same pixels as RGB
// take 17% less, whatever the encoder.)
constexpr int kPNGLevel = 4;
constexpr unsigned kPNGFilters = 1u << 3;  // Average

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
      // With a single filter there is nothing to choose.
      const uint64_t cost = (kPNGFilters & (kPNGFilters - 1)) ? filterCost(to, rowBytes) : 0;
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

// Pictures larger than this (in pixels) are encoded row by row through libpng's own deflate
// stream instead: the whole-buffer encoder above holds the filtered rows and the file beside the
// picture, three times the picture's size, where the stream holds the file alone. The stream's
// zlib is slower than libdeflate, so the pictures of every day keep the faster encoder.
constexpr int64_t kStreamedPNGPixels = 16ll * 1024 * 1024;
// zlib's fastest level: it is what keeps an 8K picture's encoding within a second or two.
constexpr int kStreamedPNGLevel = 1;

struct PngSink {
  uint8_t* at = nullptr;
  size_t cap = 0;
  size_t len = 0;
  PngMessage message;
};

void pngOnWrite(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->cap - sink->len < n) png_error(png, "the picture does not fit its buffer");
  std::memcpy(sink->at + sink->len, data, n);
  sink->len += n;
}

void pngOnFlush(png_structp) {}

// libpng reports errors by longjmp back into this frame, so everything with a destructor lives in
// the caller and this function holds only plain values. `first` is the top row as written.
bool pngEncodeRows(png_structp png, png_infop info, const Image& img, const uint8_t* first) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int w = img.width(), h = img.height();
  png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kStreamedPNGLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_set_compression_buffer_size(png, kIDATMax);
  png_write_info(png, info);
  for (int y = 0; y < h; y++) png_write_row(png, y == 0 ? first : img.at(img.minX, img.minY + y));
  png_write_end(png, nullptr);
  return true;
}

// The same file made row by row: the deflate stream goes straight into the file's buffer, whose
// pages are only taken as they are written.
Result<EncodedPNG> encodePNGStreamed(const Image& img, bool nudgeAlpha) {
  const size_t rowBytes = size_t(img.width()) * 4;
  const size_t raw = (rowBytes + 1) * size_t(img.height());
  EncodedPNG out;
  PngSink sink;
  try {
    std::vector<uint8_t> first(img.at(img.minX, img.minY), img.at(img.minX, img.minY) + rowBytes);
    if (nudgeAlpha && first[3] == 255) first[3] = 254;
    // Stored deflate blocks at worst (5 bytes per 16 KiB), chunk headers, and room to spare.
    out.buf = std::make_unique<LargeBuffer>(raw + raw / 1024 + (size_t(1) << 20));
    sink.at = out.buf->data();
    sink.cap = out.buf->size();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.message, pngOnError, pngOnWarning);
    if (!png) return fail(codec::errNoMemory());
    png_infop info = png_create_info_struct(png);
    if (!info) {
      png_destroy_write_struct(&png, nullptr);
      return fail(codec::errNoMemory());
    }
    png_set_write_fn(png, &sink, pngOnWrite, pngOnFlush);
    const bool ok = pngEncodeRows(png, info, img, first.data());
    png_destroy_write_struct(&png, &info);
    if (!ok) return fail(errorf("the picture could not be encoded ({})", codec::lowerFirst(sink.message.text)));
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
  out.size = sink.len;
  return out;
}

Result<EncodedPNG> encodeAnyPNG(const Image& img, bool nudgeAlpha) {
  if (!img.empty() && img.pix && int64_t(img.width()) * img.height() > kStreamedPNGPixels)
    return encodePNGStreamed(img, nudgeAlpha);
  return encodePNGWith(img, nudgeAlpha);
}

}  // namespace

Result<std::string> encodePNG(const Image& img) {
  auto png = encodeAnyPNG(img, false);
  if (!png) return fail(png.error());
  try {
    return std::string(png->bytes());
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
  }
}

Error writePNG(const std::filesystem::path& path, const Image& img, WriteKind kind, std::filesystem::perms perms) {
  auto png = encodeAnyPNG(img, true);
  if (!png) return png.error();
  return writeFileAtomic(path, png->bytes(), kind, perms);
}

}  // namespace tl
