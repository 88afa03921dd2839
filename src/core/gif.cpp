#include "core/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/image_codec.h"
#include "core/text.h"

namespace tl {

namespace {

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
  explicit GifFile(std::string_view data) : src{codec::bytes(data), data.size()} {
    g = DGifOpen(&src, gifOnRead, &err);
  }
  ~GifFile() {
    int ignored = 0;
    if (g) DGifCloseFile(g, &ignored);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  // giflib's code for the last failure, of the open or of a later call.
  int code() const { return g ? g->Error : err; }
  // The failure in the words of the still-picture reader.
  Error damaged() const {
    const char* msg = GifErrorString(code());
    return errorf("the GIF picture is damaged ({})", codec::lowerFirst(msg ? msg : "unknown error"));
  }
  // The failure in the words of the animation reader.
  Error unreadable() const {
    const char* msg = GifErrorString(code());
    return errorf("the gif cannot be read: {}", msg ? asciiLower(msg) : std::string("unknown error"));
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

// ---- the animation: plan, then compose every frame ---------------------------------------------

struct GifPlan {
  int width = 0, height = 0;  // the canvas
  int images = 0;
};

// Walks the GIF's blocks without decoding any pixel: counts the images, checks their sizes
// against the budget and settles the canvas size.
Result<GifPlan> planGif(std::string_view data, int64_t maxPixels) {
  GifFile f(data);
  if (!f.g) return fail(f.unreadable());
  GifFileType* g = f.g;
  GifPlan plan;
  plan.width = g->SWidth;
  plan.height = g->SHeight;
  int64_t total = 0;
  int firstW = 0, firstH = 0;
  for (bool done = false; !done;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail(f.unreadable());
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(g) == GIF_ERROR) return fail(f.unreadable());
        const int64_t w = g->Image.Width, h = g->Image.Height;
        if (plan.images == 0) firstW = int(w), firstH = int(h);
        if (++plan.images > kMaxGifImages) return fail(Error("the gif has too many frames"));
        total += w * h;
        if (w * h > maxPixels || total > std::min(16 * maxPixels, 2 * kMaxPixels)) return fail(Error("the gif is too large"));
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(g, &codeSize, &block) == GIF_ERROR) return fail(f.unreadable());
        while (block)
          if (DGifGetCodeNext(g, &block) == GIF_ERROR) return fail(f.unreadable());
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail(f.unreadable());
        while (ext)
          if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail(f.unreadable());
        break;
      }
      case TERMINATE_RECORD_TYPE:
        done = true;
        break;
      default:
        break;
    }
  }
  if (plan.images == 0) return fail(Error("the gif has no frames"));
  if (plan.width == 0 || plan.height == 0) plan.width = firstW, plan.height = firstH;
  if (plan.width <= 0 || plan.height <= 0) return fail(Error("the gif has no picture area"));
  if (int64_t(plan.width) * plan.height > maxPixels) return fail(Error("the gif is too large"));
  return plan;
}

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

void fillBlack(std::vector<uint8_t>& canvas, int width, const Rect& r) {
  for (int y = r.y0; y < r.y1; ++y) {
    uint8_t* p = canvas.data() + (size_t(y) * width + r.x0) * 4;
    for (int x = r.x0; x < r.x1; ++x, p += 4) p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 255;
  }
}

void copyRect(const std::vector<uint8_t>& from, int fromW, int fromX, int fromY, std::vector<uint8_t>& to, int toW,
              int toX, int toY, int w, int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(to.data() + (size_t(toY + y) * toW + toX) * 4, from.data() + (size_t(fromY + y) * fromW + fromX) * 4,
                size_t(w) * 4);
}

Image canvasImage(const std::vector<uint8_t>& canvas, int w, int h) {
  Image img;
  img.pix = std::make_shared<std::vector<uint8_t>>(canvas);
  img.stride = w * 4;
  img.maxX = w;
  img.maxY = h;
  return img;
}

}  // namespace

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

Result<Image> decodeGIF(std::string_view data, int64_t maxPixels) {
  GifFile f(data);
  if (!f.g) return fail(f.damaged());
  GifFileType* g = f.g;
  if (g->SWidth > 0 && g->SHeight > 0) {
    if (Error e = checkImageSize(g->SWidth, g->SHeight, maxPixels)) return fail(e);
  }
  int transparent;
  bool noImage;
  if (!gifNextImage(g, &transparent, &noImage)) return fail(noImage ? errNoGifImage() : f.damaged());
  const GifImageDesc& desc = g->Image;
  int cw, ch;
  gifCanvas(g, &cw, &ch);
  if (Error e = checkImageSize(cw, ch, maxPixels)) return fail(e);
  // The frame's own rectangle is decoded row by row even where it is clipped away, so its area
  // counts against the budget too.
  if (desc.Width > 0 && desc.Height > 0) {
    if (Error e = checkImageSize(desc.Width, desc.Height, maxPixels)) return fail(e);
  }
  const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : g->SColorMap;
  if (!cmap || !cmap->Colors) return fail(Error("the GIF picture is damaged (it has no colour table)"));

  Image img;
  std::vector<GifPixelType> line;
  try {
    img = Image::make(cw, ch);
    line.resize(size_t(std::max(desc.Width, 0)));
  } catch (const std::bad_alloc&) {
    return fail(codec::errNoMemory());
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


Result<std::vector<Image>> gifFrames(std::string_view data, size_t keepLast, int64_t maxPixels) {
  auto plan = planGif(data, maxPixels);
  if (!plan) return fail(plan.error());
  const int W = plan->width, H = plan->height;

  GifFile f(data);
  if (!f.g) return fail(f.unreadable());
  GifFileType* g = f.g;
  if (DGifSlurp(g) == GIF_ERROR) return fail(f.unreadable());
  const int n = g->ImageCount;
  if (n <= 0) return fail(Error("the gif has no frames"));
  const size_t firstKept = size_t(n) > keepLast ? size_t(n) - keepLast : 0;

  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  fillBlack(canvas, W, {0, 0, W, H});
  std::vector<uint8_t> before;  // the area of a frame as it was before the frame (disposal 3)
  std::vector<Image> out;

  for (int i = 0; i < n; ++i) {
    const SavedImage& si = g->SavedImages[i];
    const GifImageDesc& d = si.ImageDesc;
    GraphicsControlBlock gcb;
    if (DGifSavedExtensionToGCB(g, i, &gcb) == GIF_ERROR) {
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    }
    const ColorMapObject* cm = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cm) return fail(Error("the gif cannot be read: a frame has no colour table"));
    if (int64_t(d.Width) * d.Height > 0 && !si.RasterBits) return fail(Error("the gif cannot be read: a frame has no pixels"));

    // The frame's rectangle, clipped to the screen.
    const int64_t left = d.Left, top = d.Top;
    Rect rc{int(std::clamp<int64_t>(left, 0, W)), int(std::clamp<int64_t>(top, 0, H)),
            int(std::clamp<int64_t>(left + d.Width, 0, W)), int(std::clamp<int64_t>(top + d.Height, 0, H))};
    const int rw = std::max(rc.x1 - rc.x0, 0), rh = std::max(rc.y1 - rc.y0, 0);

    if (gcb.DisposalMode == DISPOSE_PREVIOUS && !rc.empty()) {
      before.resize(size_t(rw) * rh * 4);
      copyRect(canvas, W, rc.x0, rc.y0, before, rw, 0, 0, rw, rh);
    }

    // Source-over with GIF pixels is a copy of every pixel that is not the transparent index.
    for (int y = rc.y0; y < rc.y1; ++y) {
      const GifByteType* src = si.RasterBits + size_t(y - d.Top) * d.Width + (rc.x0 - d.Left);
      uint8_t* dst = canvas.data() + (size_t(y) * W + rc.x0) * 4;
      for (int x = rc.x0; x < rc.x1; ++x, ++src, dst += 4) {
        const int idx = *src;
        if (idx == gcb.TransparentColor || idx >= cm->ColorCount) continue;
        const GifColorType& c = cm->Colors[idx];
        dst[0] = c.Red, dst[1] = c.Green, dst[2] = c.Blue, dst[3] = 255;
      }
    }

    if (size_t(i) >= firstKept) out.push_back(canvasImage(canvas, W, H));

    if (rc.empty()) continue;
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) fillBlack(canvas, W, rc);
    else if (gcb.DisposalMode == DISPOSE_PREVIOUS) copyRect(before, rw, 0, 0, canvas, W, rc.x0, rc.y0, rw, rh);
  }
  return out;
}

}  // namespace tl
