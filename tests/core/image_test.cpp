#include "core/image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <turbojpeg.h>

#include "core/jpeg.h"
#include "core/png.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<uint8_t, 4>;

Pixel px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

void setPx(Image& img, int x, int y, Pixel v) { std::memcpy(img.at(x, y), v.data(), 4); }

// Every pixel names its own coordinates: R and B hold the low bytes of x and y, G their high bits.
Pixel coordPixel(int x, int y) { return {uint8_t(x), uint8_t((x >> 8) | ((y >> 8) << 4)), uint8_t(y), 255}; }

Image coordPicture(int w, int h) {
  Image img = Image::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) setPx(img, x, y, coordPixel(x, y));
  return img;
}

Image randomPicture(int w, int h, uint32_t seed, bool randomAlpha) {
  std::mt19937 rng(seed);
  Image img = Image::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // Mix smooth areas and noise so that every row filter gets its turn.
      uint8_t n = uint8_t(rng());
      Pixel p = {uint8_t(x * 3 + y), uint8_t(y * 5), uint8_t(x % 7 == 0 ? n : x * y),
                 uint8_t(randomAlpha ? rng() : 255)};
      setPx(img, x, y, p);
    }
  return img;
}

// Decodes a PNG with libpng's simplified reader, independently of our decoder.
Image libpngDecode(const std::string& data) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&pi, data.data(), data.size())) << pi.message;
  pi.format = PNG_FORMAT_RGBA;
  Image img = Image::make(int(pi.width), int(pi.height));
  EXPECT_TRUE(png_image_finish_read(&pi, nullptr, img.pix->data(), img.stride, nullptr)) << pi.message;
  png_image_free(&pi);
  return img;
}

void expectSamePixels(const Image& a, const Image& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (int y = 0; y < a.height(); y++)
    for (int x = 0; x < a.width(); x++)
      ASSERT_EQ(px(a, a.minX + x, a.minY + y), px(b, b.minX + x, b.minY + y)) << "at " << x << "," << y;
}

// ---- PNG files made with libpng's writer -------------------------------------------------------

struct PngSpec {
  int width, height, colorType, bitDepth;
  bool interlace = false;
  std::vector<uint8_t> samples;  // packed rows as PNG stores them, before filtering
  std::vector<png_color> palette = {};
  std::vector<uint8_t> paletteAlpha = {};
  std::optional<png_color_16> trns = {};
};

void pngWriteToString(png_structp png, png_bytep data, size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), len);
}

std::string makePNG(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return "";
  }
  png_set_write_fn(png, &out, pngWriteToString, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.paletteAlpha.empty())
    png_set_tRNS(png, info, s.paletteAlpha.data(), int(s.paletteAlpha.size()), nullptr);
  if (s.trns) png_set_tRNS(png, info, nullptr, 0, &*s.trns);
  png_write_info(png, info);
  size_t rowBytes = s.samples.size() / s.height;
  std::vector<png_bytep> rows(s.height);
  for (int y = 0; y < s.height; y++) rows[y] = const_cast<uint8_t*>(s.samples.data()) + y * rowBytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- GIF files made with giflib's writer ---------------------------------------------------------

struct GifSpec {
  int screenW, screenH;
  int left, top, width, height;
  std::vector<uint8_t> indices;  // width x height, top row first
  std::vector<GifColorType> colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  int transparent = -1;
  bool interlace = false;
};

int gifWriteToString(GifFileType* g, const GifByteType* data, int len) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), len);
  return len;
}

std::string makeGIF(const GifSpec& s) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWriteToString, &err);
  EXPECT_NE(g, nullptr);
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(int(s.colors.size()), s.colors.data());
  EGifPutScreenDesc(g, s.screenW, s.screenH, 8, 0, map);
  if (s.transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, s.transparent};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  }
  EGifPutImageDesc(g, s.left, s.top, s.width, s.height, s.interlace, nullptr);
  std::vector<int> order;
  if (s.interlace) {
    for (int pass = 0; pass < 4; pass++)
      for (int y = std::array{0, 4, 2, 1}[pass]; y < s.height; y += std::array{8, 8, 4, 2}[pass])
        order.push_back(y);
  } else {
    for (int y = 0; y < s.height; y++) order.push_back(y);
  }
  for (int y : order) EGifPutLine(g, const_cast<uint8_t*>(s.indices.data()) + y * s.width, s.width);
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// ---- pictures in memory -------------------------------------------------------------------------

TEST(ImageTest, MakeAndSubShareAndClip) {
  Image img = Image::make(4, 3);
  EXPECT_EQ(img.width(), 4);
  EXPECT_EQ(img.height(), 3);
  EXPECT_EQ(px(img, 3, 2), (Pixel{0, 0, 0, 0}));

  Image part = img.sub(1, 1, 10, 10);  // clipped to the picture
  EXPECT_EQ(part.minX, 1);
  EXPECT_EQ(part.minY, 1);
  EXPECT_EQ(part.maxX, 4);
  EXPECT_EQ(part.maxY, 3);
  setPx(part, 2, 2, {9, 8, 7, 6});
  EXPECT_EQ(px(img, 2, 2), (Pixel{9, 8, 7, 6})) << "a part shares its source's pixels";

  Image inner = part.sub(2, 1, 3, 3);
  EXPECT_EQ(px(inner, 2, 2), (Pixel{9, 8, 7, 6}));
  EXPECT_TRUE(img.sub(5, 0, 9, 3).empty());
  EXPECT_TRUE(Image::make(0, 5).empty());
}

TEST(ImageTest, ToRGBA8MarksOnlyAnOpaqueTopLeft) {
  struct Case {
    const char* name;
    Pixel topLeft;
    Pixel wantTopLeft;
  };
  for (const Case& c : {Case{"opaque", {10, 20, 30, 255}, {10, 20, 30, 254}},
                        Case{"translucent", {10, 20, 30, 128}, {10, 20, 30, 128}},
                        Case{"clear", {0, 0, 0, 0}, {0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    Image src = coordPicture(5, 4);
    setPx(src, 0, 0, c.topLeft);
    Image out = toRGBA8(src);
    EXPECT_EQ(px(out, 0, 0), c.wantTopLeft);
    EXPECT_EQ(px(out, 1, 0), coordPixel(1, 0));
    EXPECT_EQ(px(out, 4, 3), coordPixel(4, 3));
    EXPECT_EQ(px(src, 0, 0), c.topLeft) << "the source is not changed";
  }
}

TEST(ImageTest, ToRGBA8MovesAPartToTheOrigin) {
  Image src = coordPicture(10, 8);
  Image out = toRGBA8(src.sub(3, 2, 7, 8));
  EXPECT_EQ(out.minX, 0);
  EXPECT_EQ(out.minY, 0);
  EXPECT_EQ(out.width(), 4);
  EXPECT_EQ(out.height(), 6);
  EXPECT_NE(out.pix, src.pix);
  EXPECT_EQ(px(out, 0, 0), (Pixel{3, 0, 2, 254}));
  EXPECT_EQ(px(out, 3, 5), coordPixel(6, 7));
  EXPECT_TRUE(toRGBA8(Image::make(0, 0)).empty());
}

TEST(ImageTest, SquareCropTakesTheCentredSquareWithoutCopying) {
  struct Case {
    int w, h, originX, originY;
    int wantMinX, wantMinY, wantSide;
  };
  for (const Case& c :
       {Case{300, 200, 0, 0, 50, 0, 200}, Case{201, 100, 0, 0, 50, 0, 100}, Case{100, 300, 0, 0, 0, 100, 100},
        Case{120, 101, 0, 0, 9, 0, 101}, Case{30, 10, 10, 20, 20, 20, 10}, Case{64, 64, 3, 4, 3, 4, 64}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.originX << "," << c.originY);
    Image src = coordPicture(c.originX + c.w, c.originY + c.h)
                    .sub(c.originX, c.originY, c.originX + c.w, c.originY + c.h);
    Image sq = squareCrop(src);
    EXPECT_EQ(sq.minX, c.wantMinX);
    EXPECT_EQ(sq.minY, c.wantMinY);
    EXPECT_EQ(sq.width(), c.wantSide);
    EXPECT_EQ(sq.height(), c.wantSide);
    EXPECT_EQ(sq.pix, src.pix);
    EXPECT_EQ(px(sq, sq.minX, sq.minY), coordPixel(c.wantMinX, c.wantMinY));
    EXPECT_EQ(px(sq, sq.maxX - 1, sq.maxY - 1), coordPixel(sq.maxX - 1, sq.maxY - 1));
  }
}

TEST(ImageTest, ShrinkToSamplesNearestPixels) {
  Image big = coordPicture(3200, 1800);
  Image half = shrinkTo(big, 1600);
  ASSERT_EQ(half.width(), 1600);
  ASSERT_EQ(half.height(), 900);
  EXPECT_EQ(half.minX, 0);
  for (int y = 0; y < 900; y++)
    for (int x = 0; x < 1600; x++) ASSERT_EQ(px(half, x, y), coordPixel(2 * x, 2 * y)) << x << "," << y;

  // A ratio that is not a whole number: s = 0.3, so x takes source floor(x / 0.3).
  Image odd = shrinkTo(coordPicture(1000, 500), 300);
  ASSERT_EQ(odd.width(), 300);
  ASSERT_EQ(odd.height(), 150);
  EXPECT_EQ(px(odd, 1, 1), coordPixel(3, 3));
  EXPECT_EQ(px(odd, 299, 149), coordPixel(996, 496));

  // A part with its own origin is sampled from its top-left corner.
  Image part = coordPicture(700, 700).sub(100, 200, 700, 500);
  Image small = shrinkTo(part, 300);
  ASSERT_EQ(small.width(), 300);
  ASSERT_EQ(small.height(), 150);
  EXPECT_EQ(small.minX, 0);
  EXPECT_EQ(px(small, 0, 0), coordPixel(100, 200));
  EXPECT_EQ(px(small, 10, 5), coordPixel(120, 210));
}

TEST(ImageTest, ShrinkToLeavesSmallPicturesAlone) {
  for (auto [w, h] : {std::pair{1600, 1600}, std::pair{1600, 20}, std::pair{3, 1599}}) {
    Image src = coordPicture(w, h);
    Image same = shrinkTo(src, 1600);
    EXPECT_EQ(same.pix, src.pix);
    EXPECT_EQ(same.width(), w);
    EXPECT_EQ(same.height(), h);
  }
}

// ---- PNG writing --------------------------------------------------------------------------------

TEST(ImageTest, EncodePNGRoundTripsThroughLibpng) {
  struct Case {
    int w, h;
    bool randomAlpha;
  };
  for (const Case& c : {Case{1, 1, false}, Case{7, 3, true}, Case{257, 129, false}, Case{300, 200, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Image src = randomPicture(c.w, c.h, uint32_t(c.w * 31 + c.h), c.randomAlpha);
    auto png = encodePNG(src);
    ASSERT_TRUE(png) << png.error().message();
    // IHDR: 8-bit samples, colour type 6 (RGBA), no interlace.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(uint8_t((*png)[24]), 8);
    EXPECT_EQ(uint8_t((*png)[25]), 6);
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
    expectSamePixels(libpngDecode(*png), src);
  }
}

TEST(ImageTest, EncodePNGCompressesSmoothPicturesWell) {
  // A smooth gradient: with row filters it shrinks far below its raw size.
  Image img = Image::make(512, 512);
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 512; x++)
      setPx(img, x, y, {uint8_t(x / 2), uint8_t(y / 2), uint8_t((x + y) / 4), 255});
  auto png = encodePNG(img);
  ASSERT_TRUE(png);
  EXPECT_LT(png->size(), 512u * 512 * 4 / 50);
  expectSamePixels(libpngDecode(*png), img);
}

TEST(ImageTest, EncodePNGWritesAPartFromItsCorner) {
  Image src = coordPicture(40, 30);
  auto png = encodePNG(src.sub(5, 6, 25, 16));
  ASSERT_TRUE(png);
  Image back = libpngDecode(*png);
  ASSERT_EQ(back.width(), 20);
  ASSERT_EQ(back.height(), 10);
  EXPECT_EQ(px(back, 0, 0), coordPixel(5, 6));
  EXPECT_EQ(px(back, 19, 9), coordPixel(24, 15));
  EXPECT_FALSE(encodePNG(Image::make(0, 3)));
}

// Noise compresses to about its own size, so the compressed stream's length is set by the size.
Image noisePicture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image img = Image::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) setPx(img, x, y, {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  return img;
}

uint32_t readBE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

TEST(ImageTest, EncodePNGSplitsLongStreamsIntoWholeChunks) {
  // The deflate stream is written in place and cut into IDAT chunks of 1 MiB: one chunk, a little
  // over one, several, a single row and a single column.
  struct Case {
    int w, h;
  };
  for (const Case& c : {Case{300, 301}, Case{520, 505}, Case{1023, 777}, Case{70000, 1}, Case{1, 4001}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Image src = noisePicture(c.w, c.h, uint32_t(c.w + c.h));
    auto png = encodePNG(src);
    ASSERT_TRUE(png) << png.error().message();
    // Walk the chunks: every checksum right, IDAT chunks one after another, all but the last full.
    std::string stream;
    std::vector<size_t> idat;
    size_t at = 8;
    bool ended = false;
    while (at + 12 <= png->size() && !ended) {
      const uint32_t len = readBE32(*png, at);
      ASSERT_LE(at + 12 + len, png->size());
      const std::string type = png->substr(at + 4, 4);
      EXPECT_EQ(readBE32(*png, at + 8 + len), uint32_t(libdeflate_crc32(0, png->data() + at + 4, len + 4))) << type;
      if (type == "IDAT") {
        idat.push_back(len);
        stream.append(*png, at + 8, len);
      }
      ended = type == "IEND";
      at += 12 + len;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(at, png->size());
    ASSERT_FALSE(idat.empty());
    for (size_t i = 0; i + 1 < idat.size(); i++) EXPECT_EQ(idat[i], size_t(1) << 20) << i;
    EXPECT_GT(idat.back(), 0u);
    EXPECT_LE(idat.back(), size_t(1) << 20);
    // The joined stream inflates to every row, each led by a valid filter type.
    std::vector<uint8_t> raw(size_t(c.h) * (size_t(c.w) * 4 + 1) + 1);
    size_t got = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    EXPECT_EQ(libdeflate_zlib_decompress(d, stream.data(), stream.size(), raw.data(), raw.size(), &got),
              LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(got, raw.size() - 1);
    for (int y = 0; y < c.h; y++) {
      const uint8_t type = raw[size_t(y) * (size_t(c.w) * 4 + 1)];
      EXPECT_LE(type, 4) << "row " << y;
    }
    expectSamePixels(libpngDecode(*png), src);
  }
}

TEST(ImageTest, NewPicturesAreZeroedOnBothSidesOfTheLargePageSize) {
  // From platform::kLargeBlock up a picture asks for large pages; either way it is zeroed and whole.
  const int side2MiB = 724;  // 724 x 724 x 4 is just under 2 MiB, 725 x 725 x 4 just over
  for (auto [w, h] : {std::pair{2, 1}, {side2MiB, side2MiB}, {side2MiB + 1, side2MiB + 1}, {1024, 512}, {3001, 1000}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Image img = Image::make(w, h);
    ASSERT_EQ(img.pix->size(), size_t(w) * h * 4);
    EXPECT_TRUE(std::all_of(img.pix->begin(), img.pix->end(), [](uint8_t b) { return b == 0; }));
    setPx(img, 0, 0, {1, 2, 3, 4});
    setPx(img, w - 1, h - 1, {5, 6, 7, 8});
    EXPECT_EQ(px(img, 0, 0), (Pixel{1, 2, 3, 4}));
    EXPECT_EQ(px(img, w - 1, h - 1), (Pixel{5, 6, 7, 8}));
  }
}

TEST(ImageTest, WritePNGKeepsAlphaAndReplacesAtomically) {
  test::TempDir dir;
  fs::path target = dir / "pic.png";

  Image opaque = coordPicture(6, 5);
  ASSERT_FALSE(writePNG(target, opaque, WriteKind::Replaced));
  std::string bytes = test::slurp(target);
  EXPECT_EQ(uint8_t(bytes[25]), 6) << "colour type RGBA";
  Image back = libpngDecode(bytes);
  EXPECT_EQ(px(back, 0, 0), (Pixel{0, 0, 0, 254}));
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++)
      if (x || y) {
        EXPECT_EQ(px(back, x, y), coordPixel(x, y));
      }

  Image translucent = coordPicture(6, 5);
  setPx(translucent, 0, 0, {1, 2, 3, 77});
  ASSERT_FALSE(writePNG(target, translucent, WriteKind::Replaced));
  expectSamePixels(libpngDecode(test::slurp(target)), translucent);

  // A picture that cannot be encoded leaves the old file alone, and nothing is left behind.
  Error e = writePNG(target, Image::make(0, 0), WriteKind::Replaced);
  EXPECT_TRUE(e);
  expectSamePixels(libpngDecode(test::slurp(target)), translucent);
  int files = 0;
  for (auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);

  EXPECT_TRUE(writePNG(dir / "missing" / "pic.png", opaque, WriteKind::Replaced)) << "a missing folder is an error";
}

TEST(ImageTest, PicturesOver16MegapixelsAreStreamedToTheSameFile) {
  // Just over 16 megapixels, as a part away from its source's corner, opaque: the streamed
  // encoder writes what the whole-buffer one writes for a small picture.
  const int w = 4100, h = 4100;
  ASSERT_GT(int64_t(w - 2) * (h - 2), 16ll * 1024 * 1024);
  Image src = Image::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) setPx(src, x, y, {uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255});
  Image part = src.sub(1, 2, w - 1, h);
  auto png = encodePNG(part);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(uint8_t((*png)[25]), 6) << "colour type RGBA";
  EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  EXPECT_LT(png->size(), size_t(w) * h) << "compressed";
  Image back = libpngDecode(*png);
  ASSERT_EQ(back.width(), w - 2);
  ASSERT_EQ(back.height(), h - 2);
  for (int y = 0; y < h - 2; y++)
    ASSERT_EQ(std::memcmp(back.at(0, y), part.at(1, y + 2), size_t(w - 2) * 4), 0) << "row " << y;

  test::TempDir dir;
  ASSERT_FALSE(writePNG(dir / "big.png", part, WriteKind::Replaced, fs::perms(0600)));
  back = libpngDecode(test::slurp(dir / "big.png"));
  EXPECT_EQ(px(back, 0, 0), (Pixel{1, 2, 1 ^ 2, 254})) << "an opaque top-left pixel keeps the alpha channel";
  EXPECT_EQ(px(back, 1, 0), (Pixel{2, 2, 0, 255}));
  EXPECT_EQ(px(back, w - 3, h - 3), px(src, w - 2, h - 1));
}

// ---- decode turns -------------------------------------------------------------------------------

TEST(DecodeSlots, ALargePictureDecodesAloneAndInTurn) {
  DecodeSlots slots(2);
  std::atomic<int> step{0};
  std::optional<DecodeTurn> small(std::in_place, &slots, 1000);
  std::thread large([&] {
    DecodeTurn t(&slots, kDecodeAlonePixels + 1);
    step = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    step = 2;
  });
  auto waitForWaiting = [&](int n) {
    while (slots.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // A small picture asked for after the large one waits behind it, though a place is free now.
  waitForWaiting(1);
  std::thread later([&] {
    DecodeTurn t(&slots, 1000);
    EXPECT_EQ(step.load(), 2) << "the large picture had every place to itself";
  });
  waitForWaiting(2);
  EXPECT_EQ(step.load(), 0) << "the large picture waits for the small one it came after";
  small.reset();
  large.join();
  later.join();
  // Two small pictures share the places.
  DecodeTurn a(&slots, 1000), b(&slots, 1000);
  EXPECT_EQ(slots.waiting(), 0);
  EXPECT_EQ(slots.placesFor(kDecodeAlonePixels), 1);
  EXPECT_EQ(slots.placesFor(kDecodeAlonePixels + 1), 2);
}

// ---- PNG reading --------------------------------------------------------------------------------

TEST(ImageTest, DecodePNGExpandsEveryColourType) {
  auto rgb = [](uint8_t r, uint8_t g, uint8_t b) { return png_color{r, g, b}; };
  struct Case {
    const char* name;
    PngSpec spec;
    std::vector<Pixel> want;  // row by row
  };
  png_color_16 grayKey{};
  grayKey.gray = 7;
  png_color_16 rgbKey{};
  rgbKey.red = 1, rgbKey.green = 2, rgbKey.blue = 3;
  std::vector<Case> cases = {
      {"gray 1-bit",
       {4, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b1010'0000}},
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"gray 2-bit",
       {4, 1, PNG_COLOR_TYPE_GRAY, 2, false, {0b00'01'10'11}},
       {{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 255}, {255, 255, 255, 255}}},
      {"gray 4-bit",
       {2, 1, PNG_COLOR_TYPE_GRAY, 4, false, {0x1F}},
       {{17, 17, 17, 255}, {255, 255, 255, 255}}},
      {"gray 8-bit with key",
       {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {7, 8}, {}, {}, grayKey},
       {{7, 7, 7, 0}, {8, 8, 8, 255}}},
      {"gray 16-bit",
       {2, 1, PNG_COLOR_TYPE_GRAY, 16, false, {0x12, 0x34, 0xFF, 0xFF}},
       {{0x12, 0x12, 0x12, 255}, {255, 255, 255, 255}}},
      {"gray+alpha 8-bit",
       {1, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {50, 60, 70, 80}},
       {{50, 50, 50, 60}, {70, 70, 70, 80}}},
      {"gray+alpha 16-bit",
       {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, {0x80, 0x00, 0x40, 0x00}},
       {{0x80, 0x80, 0x80, 0x40}}},
      {"rgb 8-bit with key",
       {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}, rgbKey},
       {{1, 2, 3, 0}, {4, 5, 6, 255}}},
      // 16-bit samples are divided by 257 and rounded: 0xA000 gives 159.
      {"rgb 16-bit",
       {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xFF, 0xFF, 0x00, 0x00, 0xA0, 0x00}},
       {{255, 0, 159, 255}}},
      {"palette 1-bit",
       {3, 1, PNG_COLOR_TYPE_PALETTE, 1, false, {0b0110'0000}, {rgb(9, 9, 9), rgb(200, 100, 50)}},
       {{9, 9, 9, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}}},
      {"palette 2-bit with alpha",
       {3,
        1,
        PNG_COLOR_TYPE_PALETTE,
        2,
        false,
        {0b00'01'10'00},
        {rgb(1, 1, 1), rgb(2, 2, 2), rgb(3, 3, 3)},
        {0, 128}},
       {{1, 1, 1, 0}, {2, 2, 2, 128}, {3, 3, 3, 255}}},
      {"palette 4-bit",
       {2, 1, PNG_COLOR_TYPE_PALETTE, 4, false, {0x10}, {rgb(5, 6, 7), rgb(8, 9, 10)}},
       {{8, 9, 10, 255}, {5, 6, 7, 255}}},
      {"palette 8-bit",
       {1, 2, PNG_COLOR_TYPE_PALETTE, 8, false, {2, 0}, {rgb(1, 2, 3), rgb(0, 0, 0), rgb(40, 50, 60)}},
       {{40, 50, 60, 255}, {1, 2, 3, 255}}},
      {"rgba 8-bit",
       {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {1, 2, 3, 4, 250, 251, 252, 253}},
       {{1, 2, 3, 4}, {250, 251, 252, 253}}},
      {"rgba 16-bit",
       {1, 1, PNG_COLOR_TYPE_RGBA, 16, false, {0x10, 0, 0x20, 0, 0x30, 0, 0x7F, 0xFF}},
       {{0x10, 0x20, 0x30, 0x7F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = makePNG(c.spec);
    auto img = decodeImage(data);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width(), c.spec.width);
    ASSERT_EQ(img->height(), c.spec.height);
    EXPECT_EQ(img->minX, 0);
    for (size_t i = 0; i < c.want.size(); i++)
      EXPECT_EQ(px(*img, int(i) % c.spec.width, int(i) / c.spec.width), c.want[i]) << "pixel " << i;
    auto info = imageInfo(data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, ImageFormat::PNG);
    EXPECT_EQ(info->width, c.spec.width);
  }
}

TEST(ImageTest, DecodePNGReadsInterlacedPictures) {
  Image want = randomPicture(13, 11, 5, true);
  PngSpec spec{13, 11, PNG_COLOR_TYPE_RGBA, 8, true, *want.pix};
  auto img = decodeImage(makePNG(spec));
  ASSERT_TRUE(img) << img.error().message();
  expectSamePixels(*img, want);
  // And our own writer's output reads back through our reader.
  auto again = decodeImage(*encodePNG(want));
  ASSERT_TRUE(again);
  expectSamePixels(*again, want);
}

// ---- JPEG ---------------------------------------------------------------------------------------

// Solid blocks, so that lossy coding keeps every block's centre close to its colour.
void expectNear(Pixel got, Pixel want, int tolerance) {
  for (int i = 0; i < 4; i++) EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
}

std::string tjCompress(const std::vector<uint8_t>& src, int w, int h, int pixelFormat, int subsamp) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int bpp = tjPixelSize[pixelFormat];
  EXPECT_EQ(tjCompress2(tj, src.data(), w, w * bpp, h, pixelFormat, &buf, &size, subsamp, 95, 0), 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(ImageTest, JPEGColourGreyAndCMYK) {
  const std::vector<Pixel> colours = {
      {200, 30, 40, 255}, {20, 180, 60, 255}, {250, 250, 250, 255}, {0, 0, 0, 255}};
  Image src = Image::make(64, 16);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 64; x++) setPx(src, x, y, colours[x / 16]);

  auto jpeg = encodeJPEG(src, 95);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto info = imageInfo(*jpeg);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, ImageFormat::JPEG);
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(info->height, 16);
  auto colour = decodeImage(*jpeg);
  ASSERT_TRUE(colour) << colour.error().message();
  for (int i = 0; i < 4; i++) expectNear(px(*colour, i * 16 + 8, 8), colours[i], 8);

  // A one-component JPEG comes out grey and opaque.
  auto grayJpeg = tjCompress(*src.pix, 64, 16, TJPF_RGBA, TJSAMP_GRAY);
  auto gray = decodeImage(grayJpeg);
  ASSERT_TRUE(gray) << gray.error().message();
  for (int i = 0; i < 4; i++) {
    Pixel p = px(*gray, i * 16 + 8, 8);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_NEAR(px(*gray, 40, 8)[0], 250, 6);

  // CMYK as Photoshop writes it: an Adobe segment, and the ink amounts stored inverted.
  struct Ink {
    Pixel stored;  // C, M, Y, K as in the file (255 = no ink)
    Pixel want;
  };
  const std::vector<Ink> inks = {{{255, 0, 0, 255}, {255, 0, 0, 255}},          // magenta + yellow = red
                                 {{255, 255, 255, 0}, {0, 0, 0, 255}},          // full black
                                 {{255, 255, 255, 255}, {255, 255, 255, 255}},  // no ink
                                 {{0, 255, 255, 255}, {0, 255, 255, 255}}};     // cyan
  std::vector<uint8_t> cmyk(64 * 16 * 4);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 64; x++) std::memcpy(&cmyk[(y * 64 + x) * 4], inks[x / 16].stored.data(), 4);
  std::string cmykJpeg = tjCompress(cmyk, 64, 16, TJPF_CMYK, TJSAMP_444);
  ASSERT_NE(cmykJpeg.find("Adobe"), std::string::npos);
  auto fromCmyk = decodeImage(cmykJpeg);
  ASSERT_TRUE(fromCmyk) << fromCmyk.error().message();
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    expectNear(px(*fromCmyk, i * 16 + 8, 8), inks[i].want, 8);
  }
}

// ---- decoding fitted to a size ----------------------------------------------------------------------

// Flat blocks of 32 x 32 pixels, each of its own colour: a JPEG of it decodes to nearly the same
// colours at every DCT scale, away from the blocks' edges.
Image blockPicture(int w, int h) {
  Image img = Image::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint32_t b = uint32_t(x / 32) * 7919u + uint32_t(y / 32) * 104729u;
      setPx(img, x, y, {uint8_t(b * 37), uint8_t(b * 91 + 40), uint8_t(b * 13 + 90), 255});
    }
  return img;
}

std::string jpegClaiming(uint16_t w, uint16_t h);

// Share of pixels of a that differ from b's by more than the tolerance in a channel.
double shareOff(const Image& a, const Image& b, int tolerance) {
  int off = 0;
  for (int y = 0; y < a.height(); y++)
    for (int x = 0; x < a.width(); x++) {
      Pixel p = px(a, a.minX + x, a.minY + y), q = px(b, b.minX + x, b.minY + y);
      for (int c = 0; c < 4; c++)
        if (std::abs(int(p[c]) - int(q[c])) > tolerance) {
          off++;
          break;
        }
    }
  return double(off) / double(std::max(1, a.width() * a.height()));
}

TEST(ImageTest, DecodeImageFitMatchesTheFullSizeShrink) {
  const Image blocks = blockPicture(1024, 576);
  const std::string jpeg = *encodeJPEG(blocks, 95);
  const std::string png = *encodePNG(blocks);
  // Noise shows any pixel taken from the wrong place; these go through libpng's conversions row
  // by row (RGB gains its alpha) or, interlaced, are decoded whole.
  const Image noise = randomPicture(301, 203, 3, false);
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < noise.pix->size(); i++)
    if (i % 4 != 3) rgb.push_back((*noise.pix)[i]);
  const std::string pngRGB = makePNG({301, 203, PNG_COLOR_TYPE_RGB, 8, false, rgb});
  const std::string pngInterlaced = makePNG({301, 203, PNG_COLOR_TYPE_RGBA, 8, true, *noise.pix});
  struct Case {
    const char* name;
    const std::string* data;
    ImageFit fit;
    int wantW, wantH;
    bool exact;  // pixel for pixel the full-size result (no reduced scale, or not a JPEG)
  };
  const std::vector<Case> cases = {
      {"jpeg at 1/2", &jpeg, {400}, 400, 225, false},
      {"jpeg at 1/4", &jpeg, {200}, 200, 112, false},
      {"jpeg at 1/8", &jpeg, {100}, 100, 56, false},
      {"jpeg at 7/8", &jpeg, {890}, 890, 500, false},
      {"jpeg just below full size", &jpeg, {1000}, 1000, 562, true},
      {"jpeg square at 1/4", &jpeg, {128, true}, 128, 128, false},
      {"jpeg not shrunk", &jpeg, {1024}, 1024, 576, true},
      {"jpeg square not shrunk", &jpeg, {2000, true}, 576, 576, true},
      {"png", &png, {300}, 300, 168, true},
      {"png square", &png, {300, true}, 300, 300, true},
      {"png rgb", &pngRGB, {97}, 97, 65, true},
      {"png rgb square", &pngRGB, {50, true}, 50, 50, true},
      {"png rgb not shrunk", &pngRGB, {400}, 301, 203, true},
      {"png rgb square not shrunk", &pngRGB, {400, true}, 203, 203, true},
      {"png interlaced", &pngInterlaced, {97}, 97, 65, true},
  };
  const Image full = *decodeImage(jpeg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeImageFit(*c.data, c.fit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width(), c.wantW);
    EXPECT_EQ(got->height(), c.wantH);
    const Image source = c.data == &jpeg ? full : *decodeImage(*c.data);
    Image want = shrinkTo(c.fit.square ? squareCrop(source) : source, c.fit.max);
    ASSERT_EQ(want.width(), got->width());
    ASSERT_EQ(want.height(), got->height());
    if (c.exact) {
      EXPECT_EQ(shareOff(*got, want, 0), 0.0);
    } else {
      // Only pixels next to a block's edge may land in the neighbouring block.
      EXPECT_LT(shareOff(*got, want, 12), 0.15);
    }
  }

  // A very flat picture shrinks to no rows at all, as shrinkTo does.
  auto flat = decodeImageFit(*encodeJPEG(blockPicture(2000, 8), 90), {100});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->width(), 100);
  EXPECT_TRUE(flat->empty());
}

TEST(ImageTest, DecodeImageFitRefusesWhatDecodeImageRefuses) {
  // The budget counts the full size, from the header.
  auto huge = decodeImageFit(jpegClaiming(40000, 30000), {1600});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "the picture is too large (40000 x 30000)");
  EXPECT_FALSE(decodeImageFit(*encodeJPEG(blockPicture(100, 100), 90), {10}, 9999));
  EXPECT_FALSE(decodeImageFit(*encodePNG(blockPicture(100, 100)), {10}, 9999));

  // A PNG cut short is refused too, also below the last row the shrink takes.
  const std::string png = *encodePNG(randomPicture(512, 512, 4, false));
  for (size_t keep : {png.size() / 3, png.size() - 200}) {
    auto cut = decodeImageFit(std::string_view(png).substr(0, keep), {64});
    ASSERT_FALSE(cut) << "kept " << keep;
    EXPECT_EQ(cut.error().message().rfind("the PNG picture is damaged (", 0), 0u) << cut.error().message();
  }

  // A JPEG cut short is refused at every scale, also when the cut lies below the rows it samples.
  const std::string jpeg = *encodeJPEG(randomPicture(512, 512, 4, false), 90);
  for (int max : {64, 256, 500, 1000}) {
    SCOPED_TRACE(max);
    ASSERT_TRUE(decodeImageFit(jpeg, {max}));
    for (size_t keep : {jpeg.size() / 3, jpeg.size() - 200}) {
      auto cut = decodeImageFit(std::string_view(jpeg).substr(0, keep), {max});
      ASSERT_FALSE(cut) << "kept " << keep;
      EXPECT_EQ(cut.error().message(), "the JPEG picture is damaged (premature end of JPEG file)");
    }
  }
}

TEST(ImageTest, DecodeImageFitShrinksCMYK) {
  // Inverted CMYK (with an Adobe segment): the left half red, the right half cyan.
  const int w = 256, h = 64;
  std::vector<uint8_t> cmyk(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint8_t ink[4] = {uint8_t(x < w / 2 ? 255 : 0), uint8_t(x < w / 2 ? 0 : 255),
                              uint8_t(x < w / 2 ? 0 : 255), 255};
      std::memcpy(&cmyk[(size_t(y) * w + x) * 4], ink, 4);
    }
  auto img = decodeImageFit(tjCompress(cmyk, w, h, TJPF_CMYK, TJSAMP_444), {64});
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->width(), 64);
  ASSERT_EQ(img->height(), 16);
  expectNear(px(*img, 8, 8), {255, 0, 0, 255}, 8);
  expectNear(px(*img, 56, 8), {0, 255, 255, 255}, 8);
}

// ---- GIF ----------------------------------------------------------------------------------------

Image readFixture(const fs::path& rel) {
  std::string data = test::slurp(test::fixtures() / rel);
  EXPECT_FALSE(data.empty()) << rel;
  auto img = decodeImage(data);
  EXPECT_TRUE(img) << rel << ": " << (img ? "" : img.error().message());
  return img ? *img : Image::make(0, 0);
}

TEST(ImageTest, GIFFirstFrameMatchesExpectedPixels) {
  // Expected raw RGBA frames from a GIF test suite (transparent where nothing was drawn).
  struct Case {
    const char* gif;
    const char* rgba;
  };
  for (const Case& c : {Case{"transparent.gif", "four-colors-transparent.rgba"},
                        Case{"dispose-none.gif", "animation-fill.0.rgba"},
                        Case{"image-outside-bg.gif", "image-outside-bg.rgba"}}) {
    SCOPED_TRACE(c.gif);
    Image img = readFixture(fs::path("gif/pygif") / c.gif);
    std::string want = test::slurp(test::fixtures() / "gif/pygif" / c.rgba);
    ASSERT_EQ(want.size(), size_t(img.width() * img.height() * 4));
    EXPECT_EQ(std::string(img.pix->begin(), img.pix->end()), want);
  }

  // Frames composed by another decoder, stored as PNG.
  for (const char* name : {"animated_loop", "animated_transparent_restoreprev_loop"}) {
    SCOPED_TRACE(name);
    Image img = readFixture(fs::path("gif/gif-test-suite") / (std::string(name) + ".gif"));
    Image want = readFixture(fs::path("gif/gif-test-suite/frames") / (std::string(name) + "-0.png"));
    ASSERT_EQ(img.width(), want.width());
    ASSERT_EQ(img.height(), want.height());
    for (int y = 0; y < img.height(); y++)
      for (int x = 0; x < img.width(); x++) {
        Pixel a = px(img, x, y), b = px(want, x, y);
        if (b[3] == 0)
          ASSERT_EQ(a[3], 0) << x << "," << y;
        else
          ASSERT_EQ(a, b) << x << "," << y;
      }
  }
}

TEST(ImageTest, GIFFrameIsPlacedOnItsScreen) {
  // The first frame covers only the right part of the screen: the left 25 columns stay clear.
  Image img = readFixture("gif/pillow_first_frame_transparency.gif");
  ASSERT_EQ(img.width(), 75);
  ASSERT_EQ(img.height(), 50);
  for (int y = 0; y < 50; y++)
    for (int x = 0; x < 25; x++) ASSERT_EQ(px(img, x, y)[3], 0) << x << "," << y;

  // A first frame entirely off the screen leaves a clear screen.
  Image off = readFixture("gif/gif-test-suite/animated_transparent_loop_frames_out_of_bounds.gif");
  ASSERT_EQ(off.width(), 100);
  bool anyDrawn = false;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 100; x++) anyDrawn |= px(off, x, y)[3] != 0;
  EXPECT_FALSE(anyDrawn);

  // A frame reaching past the screen is clipped; an interlaced frame's rows land in place.
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive");
    GifSpec s{6, 20, 4, 2, 5, 19};
    for (int y = 0; y < 19; y++)
      for (int x = 0; x < 5; x++) s.indices.push_back(uint8_t((x + y) % 4));
    s.transparent = 3;
    s.interlace = interlace;
    auto img2 = decodeImage(makeGIF(s));
    ASSERT_TRUE(img2) << img2.error().message();
    ASSERT_EQ(img2->width(), 6);
    ASSERT_EQ(img2->height(), 20);
    EXPECT_EQ(px(*img2, 3, 5), (Pixel{0, 0, 0, 0})) << "left of the frame";
    EXPECT_EQ(px(*img2, 4, 2), (Pixel{255, 0, 0, 255}));   // index 0
    EXPECT_EQ(px(*img2, 5, 2), (Pixel{0, 255, 0, 255}));   // index 1
    EXPECT_EQ(px(*img2, 4, 19), (Pixel{0, 255, 0, 255}));  // frame row 17: index 1
    EXPECT_EQ(px(*img2, 5, 19), (Pixel{0, 0, 255, 255}));  // index 2
    EXPECT_EQ(px(*img2, 5, 4), (Pixel{0, 0, 0, 0}));       // index 3 is transparent
    EXPECT_EQ(px(*img2, 4, 1), (Pixel{0, 0, 0, 0})) << "above the frame";
  }

  // A screen without a size takes the first frame's size.
  GifSpec zero{0, 0, 0, 0, 2, 1, {1, 2}};
  std::string data = makeGIF(zero);
  auto info = imageInfo(data);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 2);
  EXPECT_EQ(info->height, 1);
  auto img3 = decodeImage(data);
  ASSERT_TRUE(img3) << img3.error().message();
  EXPECT_EQ(px(*img3, 1, 0), (Pixel{0, 0, 255, 255}));
}

TEST(ImageTest, GIFWithoutAPictureIsAnError) {
  for (const char* rel : {"gif/pillow_zero_width.gif", "gif/pygif/zero-size.gif"}) {
    SCOPED_TRACE(rel);
    auto img = decodeImage(test::slurp(test::fixtures() / rel));
    ASSERT_FALSE(img);
    EXPECT_FALSE(img.error().message().empty());
  }
}

// ---- damaged input and the pixel budget ------------------------------------------------------------

TEST(ImageTest, DamagedInputIsRefusedCleanly) {
  Image pic = randomPicture(40, 30, 9, false);
  GifSpec gs{40, 30, 0, 0, 40, 30, std::vector<uint8_t>(1200, 1)};
  const std::vector<std::pair<const char*, std::string>> goods = {
      {"png", *encodePNG(pic)}, {"jpeg", *encodeJPEG(pic, 90)}, {"gif", makeGIF(gs)}};
  for (const auto& [name, good] : goods) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(decodeImage(good));
    // Cut at every few bytes before the pixel data ends: each cut is refused, never crashes.
    for (size_t n = 0; n < good.size() - 16; n += std::max<size_t>(1, good.size() / 97)) {
      auto img = decodeImage(std::string_view(good).substr(0, n));
      EXPECT_FALSE(img) << "cut at " << n;
    }
    // Bytes flipped after the header: either an error or some picture, never a crash.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; round++) {
      std::string bad = good;
      for (int k = 0; k < 4; k++) bad[30 + rng() % (bad.size() - 30)] ^= uint8_t(1 + rng() % 255);
      auto img = decodeImage(bad);
      if (img) {
        EXPECT_EQ(img->width(), 40);
      }
    }
  }

  // A PNG cut after its complete pixel data (only the end chunk lost) still has every pixel.
  std::string png = *encodePNG(pic);
  auto noEnd = decodeImage(std::string_view(png).substr(0, png.size() - 12));
  ASSERT_TRUE(noEnd) << noEnd.error().message();
  expectSamePixels(*noEnd, pic);

  // A PNG whose pixel data fails its checksum is refused with the library's reason.
  size_t idat = png.find("IDAT");
  png[idat + 10] ^= 0x55;
  auto broken = decodeImage(png);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("the PNG picture is damaged ("), std::string::npos)
      << broken.error().message();

  for (std::string junk : {std::string(), std::string("hello"), std::string(100, '\0'), std::string("GIF89a"),
                           std::string("\x89PNG\r\n\x1a\n", 8), std::string("\xFF\xD8\xFF\xE0", 4)}) {
    SCOPED_TRACE(testing::PrintToString(junk));
    auto img = decodeImage(junk);
    EXPECT_FALSE(img);
    EXPECT_FALSE(imageInfo(junk));
  }
  EXPECT_EQ(decodeImage("hello").error().message(), "the picture is not a PNG, JPEG or GIF");
}

// A PNG with a chunk put in before the chunk of the given type; the chunk's length field says
// `claimed` while only `body` follows it (the rest of the file goes on as before).
std::string withChunkBefore(std::string png, const char* before, const char* type, uint32_t claimed,
                            const std::string& body) {
  std::string chunk;
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(char(claimed >> s));
  chunk += type;
  chunk += body;
  size_t at = png.find(before);
  EXPECT_NE(at, std::string::npos);
  png.insert(at - 4, chunk);
  return png;
}

TEST(ImageTest, PNGChunkClaimingMoreThanTheFileIsDamageNotAnAllocation) {
  Image pic = randomPicture(12, 8, 4, false);
  std::string good = *encodePNG(pic);
  const std::string body = "date:modify";
  // Before the pixels: the picture is refused as cut short (and libpng is never asked to read
  // the two gigabytes the chunk claims; the fuzz corpus holds a file that would otherwise take them).
  for (const char* type : {"tEXt", "zTXt", "iCCP", "abCd"}) {
    SCOPED_TRACE(type);
    auto img = decodeImage(withChunkBefore(good, "IDAT", type, 0x7c640025u, body));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "the PNG picture is damaged (the file ends too soon)");
  }
  // After the pixels: every pixel was read before the damage, so the picture stands.
  auto after = decodeImage(withChunkBefore(good, "IEND", "tEXt", 0x7c640025u, body));
  ASSERT_TRUE(after) << after.error().message();
  expectSamePixels(*after, pic);
  // A pixel chunk cut short is still read as far as it goes: the damage is libpng's to report.
  auto cutIdat = decodeImage(std::string_view(good).substr(0, good.find("IDAT") + 20));
  ASSERT_FALSE(cutIdat);
  EXPECT_NE(cutIdat.error().message().find("the PNG picture is damaged ("), std::string::npos);
}

// A PNG made of the signature and an IHDR chunk only: its pixels do not exist, so only a check
// made from the header can give the size error.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
  };
  be32(13);
  size_t start = out.size();
  out += "IHDR";
  be32(w);
  be32(h);
  out += std::string("\x08\x06\x00\x00\x00", 5);
  be32(libdeflate_crc32(0, out.data() + start, out.size() - start));
  return out;
}

// A real JPEG whose frame header is changed to claim another size.
std::string jpegClaiming(uint16_t w, uint16_t h) {
  std::string jpeg = *encodeJPEG(randomPicture(16, 16, 3, false), 80);
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(h >> 8), jpeg[sof + 6] = char(h);
  jpeg[sof + 7] = char(w >> 8), jpeg[sof + 8] = char(w);
  return jpeg;
}

TEST(ImageTest, PixelBudgetIsCheckedFromTheHeader) {
  struct Case {
    const char* name;
    std::string data;
    int64_t budget;
    std::string want;
  };
  GifSpec hugeScreen{60000, 50000, 0, 0, 2, 2, {0, 1, 2, 3}};
  GifSpec hugeFrame{10, 10, 0, 0, 60000, 2, {}};
  hugeFrame.indices.assign(120000, 0);
  const std::vector<Case> cases = {
      {"png 100000 x 100000", pngHeaderOnly(100000, 100000), kMaxPixels,
       "the picture is too large (100000 x 100000)"},
      {"png one pixel over", pngHeaderOnly(1001, 1000), 1000000, "the picture is too large (1001 x 1000)"},
      {"jpeg", jpegClaiming(40000, 30000), kMaxPixels, "the picture is too large (40000 x 30000)"},
      {"gif screen", makeGIF(hugeScreen), kMaxPixels, "the picture is too large (60000 x 50000)"},
      {"gif frame", makeGIF(hugeFrame), 100000, "the picture is too large (60000 x 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decodeImage(c.data, c.budget);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), c.want);
    EXPECT_TRUE(imageInfo(c.data)) << "the header itself is fine";
  }

  // Exactly at the budget is allowed.
  auto atBudget = decodeImage(*encodePNG(randomPicture(50, 20, 1, false)), 1000);
  ASSERT_TRUE(atBudget);
  EXPECT_FALSE(decodeImage(*encodePNG(randomPicture(50, 20, 1, false)), 999));
}

TEST(ImageTest, ReadImageFileDecodesAFile) {
  test::TempDir dir;
  Image pic = randomPicture(9, 4, 2, true);
  fs::path p = dir.write("a.png", *encodePNG(pic));
  auto img = readImageFile(p);
  ASSERT_TRUE(img) << img.error().message();
  expectSamePixels(*img, pic);
  EXPECT_FALSE(readImageFile(dir / "none.png"));
}

}  // namespace
}  // namespace tl
