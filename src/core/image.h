// Pictures in memory. Every picture is 8-bit non-premultiplied RGBA with a bounds rectangle whose
// origin need not be (0, 0); sub-pictures share the pixels of their source. The codecs live one
// per format (core/png.h, core/jpeg.h, core/gif.h); this unit picks the right one from the bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tl {

// Largest picture we decode for any use, in pixels (checked from the header, before any pixel is
// decoded). Each use has a budget of its own below it, fitted to what the phone shows, so a small
// file cannot grow into hundreds of megabytes.
inline constexpr int64_t kMaxPixels = 64ll * 1024 * 1024;
// Pictures of the hub that are only shown small (its weather frames).
inline constexpr int64_t kHubPicturePixels = 4ll * 1024 * 1024;
// Pictures of the hub kept at their own size (snaps, stories, message photos, posts, mod store
// screenshots): players share shots of screens up to 8K, 7680 x 4320.
inline constexpr int64_t kStoredPicturePixels = 7680ll * 4320;
// A decoded picture over this many pixels (64 MiB of RGBA) takes every decode turn, so at most
// one such picture is in memory at a time, whatever the number of turns.
inline constexpr int64_t kDecodeAlonePixels = 16ll * 1024 * 1024;
// One frame (the whole canvas) of a radar loop: the weather service's loops are 600 x 550.
inline constexpr int64_t kRadarPixels = 2ll * 1024 * 1024;
// A picture the player picked on their own disk (a screenshot of an 8K screen).
inline constexpr int64_t kPickedPicturePixels = 36ll * 1024 * 1024;

// How many pictures the program decodes at once; the others wait their turn, so requests
// arriving together never hold more than this many decoded pictures in memory.
inline constexpr int kDecodesAtOnce = 2;

// The program's decode turns, shared by every unit that decodes pictures from outside. A turn is
// one place, or every place for a picture over kDecodeAlonePixels; turns are handed out in the
// order they were asked for, so a large picture is not passed over for ever by small ones.
class DecodeSlots {
 public:
  explicit DecodeSlots(int n = kDecodesAtOnce) : size_(std::clamp(n, 1, 16)), free_(size_) {}
  DecodeSlots(const DecodeSlots&) = delete;
  DecodeSlots& operator=(const DecodeSlots&) = delete;
  // The places a picture of that many pixels takes (0: not known, one place).
  int placesFor(int64_t pixels) const { return pixels > kDecodeAlonePixels ? size_ : 1; }
  void acquire(int places = 1) TL_EXCLUDES(mu_);
  void release(int places = 1) TL_EXCLUDES(mu_);
  // Turns asked for and not given yet.
  int waiting() const TL_EXCLUDES(mu_);

 private:
  const int size_;
  mutable Mutex mu_;
  CondVar cv_;
  int free_ TL_GUARDED_BY(mu_);
  uint64_t nextTicket_ TL_GUARDED_BY(mu_) = 0;
  uint64_t serving_ TL_GUARDED_BY(mu_) = 0;
};

// One decode turn, held from the decode until the picture's pixels are let go; no slots (null)
// means no waiting. `pixels` is the picture's size when it is known from its header.
class DecodeTurn {
 public:
  explicit DecodeTurn(DecodeSlots* slots, int64_t pixels = 0)
      : slots_(slots), places_(slots ? slots->placesFor(pixels) : 0) {
    if (slots_) slots_->acquire(places_);
  }
  ~DecodeTurn() {
    if (slots_) slots_->release(places_);
  }
  DecodeTurn(const DecodeTurn&) = delete;
  DecodeTurn& operator=(const DecodeTurn&) = delete;

 private:
  DecodeSlots* slots_;
  int places_;
};

struct Image {
  std::shared_ptr<std::vector<uint8_t>> pix;  // RGBA rows
  int stride = 0;                             // bytes per row of pix
  size_t offset = 0;                          // byte offset of (minX, minY) in pix
  int minX = 0, minY = 0, maxX = 0, maxY = 0;

  int width() const { return maxX - minX; }
  int height() const { return maxY - minY; }
  bool empty() const { return width() <= 0 || height() <= 0; }
  // Pointer to the pixel at (x, y) in bounds coordinates.
  uint8_t* at(int x, int y) { return pix->data() + offset + size_t(y - minY) * stride + size_t(x - minX) * 4; }
  const uint8_t* at(int x, int y) const {
    return pix->data() + offset + size_t(y - minY) * stride + size_t(x - minX) * 4;
  }
  // A new zeroed (transparent black) picture with origin (0, 0).
  static Image make(int w, int h);
  // The part of this picture inside the rectangle (clipped to its bounds), sharing its pixels.
  Image sub(int x0, int y0, int x1, int y1) const;
};

enum class ImageFormat { Unknown, PNG, JPEG, GIF };

struct ImageInfo {
  ImageFormat format = ImageFormat::Unknown;
  int width = 0;
  int height = 0;
};

// Refuses a size before any pixel memory is taken for it: "empty" when a side is not positive,
// "too large" when the area exceeds maxPixels.
Error checkImageSize(int64_t w, int64_t h, int64_t maxPixels);

// Format and size from the header alone.
Result<ImageInfo> imageInfo(std::string_view data);
// Decodes a PNG, JPEG or GIF (first frame) into RGBA; refuses pictures over maxPixels first.
Result<Image> decodeImage(std::string_view data, int64_t maxPixels = kMaxPixels);
Result<Image> readImageFile(const std::filesystem::path& path, int64_t maxPixels = kMaxPixels);

// Copies into a new origin-(0,0) picture; an opaque top-left pixel gets alpha 254 so the PNG
// always carries its alpha channel.
Image toRGBA8(const Image& img);
// The centred square part of the picture (no copy).
Image squareCrop(const Image& img);
// Nearest-neighbour shrink so that neither side exceeds max.
Image shrinkTo(const Image& img, int max);

// How a picture is cut and shrunk while it is decoded: its centred square (as squareCrop) when
// square is set, then shrunk as shrinkTo(max) does; max <= 0 keeps the size.
struct ImageFit {
  int max = 0;
  bool square = false;
};
// The same picture as shrinkTo(squareCrop(decodeImage(data)), max) (without the crop unless
// square), made with less work and memory: a JPEG is decoded at the smallest of its reduced DCT
// scales (1/8 to 8/8) that is still at least the shrunk size, row by row, and each row's pixels
// are taken straight into the shrunk picture, so the full-size picture never exists in memory; a
// PNG is read row by row in the same way, with the same pixels as the full-size shrink. A JPEG's
// pixels may differ from the full-size shrink only by that scaling. The pixel budget applies
// to the full size and is checked from the header.
Result<Image> decodeImageFit(std::string_view data, ImageFit fit, int64_t maxPixels = kMaxPixels);

}  // namespace tl
