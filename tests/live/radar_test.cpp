// Radar: GIF composition, frame files and the sweep of old frames.
#include "live/radar.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>

#include "core/env.h"
#include "core/gif.h"
#include "core/image.h"
#include "live/gif_writer.h"
#include "live/live.h"
#include "live/weather.h"
#include "live/fake_services.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::makeGif;
using test::answer;
using test::Reply;
using test::solidFrame;
using test::TempDir;

std::string fixture(const std::string& rel) { return test::slurp(test::fixtures() / "gif" / rel); }

std::array<uint8_t, 4> px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<uint8_t, 4> kBlack{0, 0, 0, 255};

// Palette used by the hand-made GIFs: 0 black, 1 red, 2 green, 3 blue.
const std::vector<std::array<uint8_t, 3>> kPal{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// The 2x2 frames of the pygif suite; its transparent background is our opaque black.
TEST(GifFrames, MatchesPygifSuiteOnBlack) {
  struct Case {
    const char* gif;
    int firstOutput;  // outputs before the suite's first frame (an image without timing merges)
    std::vector<const char*> rgba;
  };
  const Case cases[] = {
      {"dispose-none.gif", 0, {"animation-fill.0", "animation-fill.1", "animation-fill.2", "animation-fill.3"}},
      {"dispose-keep.gif", 0, {"animation-fill.0", "animation-fill.1", "animation-fill.2", "animation-fill.3"}},
      {"dispose-restore-background.gif",
       0,
       {"animation-erase.0", "animation-erase.1", "animation-erase.2", "animation-erase.3"}},
      {"dispose-restore-previous.gif", 1, {"animation.0", "animation.1", "animation.2", "animation.3"}},
      {"transparent.gif", 0, {"four-colors-transparent"}},
      {"image-outside-bg.gif", 0, {"image-outside-bg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gif);
    auto frames = gifFrames(fixture(std::string("pygif/") + c.gif));
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), c.rgba.size() + size_t(c.firstOutput));
    for (size_t i = 0; i < c.rgba.size(); ++i) {
      SCOPED_TRACE(c.rgba[i]);
      std::string want = fixture(std::string("pygif/") + c.rgba[i] + ".rgba");
      ASSERT_EQ(want.size(), 16u);
      const Image& got = (*frames)[size_t(c.firstOutput) + i];
      ASSERT_EQ(got.width(), 2);
      ASSERT_EQ(got.height(), 2);
      for (int k = 0; k < 4; ++k) {
        std::array<uint8_t, 4> w;
        for (int b = 0; b < 4; ++b) w[size_t(b)] = uint8_t(want[size_t(k * 4 + b)]);
        if (w[3] == 0) w = kBlack;
        EXPECT_EQ(px(got, k % 2, k / 2), w) << "pixel " << k;
      }
    }
  }
}

// ImageMagick's expected frames, where restored or never drawn areas (transparent there) are black.
TEST(GifFrames, MatchesImageMagickFramesOnBlack) {
  const char* names[] = {
      "animated_loop",
      "animated_transparent_frame_restorebackground_loop",
      "animated_transparent_frame_restoreprev_loop",
      "animated_transparent_restoreprev_loop",
      "animated_transparent_firstframerestoreprev_loop",
      "animated_transparent_loop_frames_out_of_bounds",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto frames = gifFrames(fixture(std::string("gif-test-suite/") + name + ".gif"));
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      auto want = readImageFile(test::fixtures() / "gif/gif-test-suite/frames" /
                                (std::string(name) + "-" + std::to_string(i) + ".png"));
      ASSERT_TRUE(want) << want.error().message();
      const Image& got = (*frames)[i];
      ASSERT_EQ(got.width(), want->width());
      ASSERT_EQ(got.height(), want->height());
      int bad = 0;
      for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x) {
          const uint8_t* w = want->at(want->minX + x, want->minY + y);
          std::array<uint8_t, 4> expect = w[3] == 0 ? kBlack : std::array<uint8_t, 4>{w[0], w[1], w[2], 255};
          if (px(got, x, y) != expect) ++bad;
        }
      EXPECT_EQ(bad, 0) << "frame " << i;
    }
  }
}

TEST(GifFrames, DisposalRules) {
  // Frames 2-5 are 32x32 squares; (10,15) lies in frame 2's square only.
  auto none = gifFrames(fixture("pillow_dispose_none.gif"));
  auto bgnd = gifFrames(fixture("pillow_dispose_bgnd.gif"));
  auto prev = gifFrames(fixture("pillow_dispose_prev.gif"));
  ASSERT_TRUE(none && bgnd && prev);
  ASSERT_EQ(none->size(), 5u);
  // Keep: frame 2's square stays, and outside the new square the first frame shows through.
  EXPECT_EQ(px((*none)[2], 10, 15), px((*none)[1], 10, 15));
  EXPECT_EQ(px((*none)[1], 90, 5), px((*none)[0], 90, 5));
  // Restore to background: frame 2's square is black in the next frame.
  EXPECT_NE(px((*bgnd)[1], 10, 15), kBlack);
  EXPECT_EQ(px((*bgnd)[2], 10, 15), kBlack);
  // Restore to previous: the next frame is built on the canvas as it was before frame 2.
  EXPECT_EQ(px((*prev)[2], 10, 15), px((*prev)[0], 10, 15));
  EXPECT_NE(px((*prev)[1], 10, 15), px((*prev)[0], 10, 15));

  // 3x1: frame 2 (disposal 2) is fully replaced by black where frame 3 (1x1 at x=1) is absent.
  auto td = gifFrames(fixture("pillow_transparent_dispose.gif"));
  ASSERT_TRUE(td);
  ASSERT_EQ(td->size(), 3u);
  EXPECT_EQ(px((*td)[2], 0, 0), kBlack);
  EXPECT_EQ(px((*td)[2], 2, 0), kBlack);
  EXPECT_NE(px((*td)[2], 1, 0), kBlack);
}

TEST(GifFrames, HandMadeTransparencyAndClipping) {
  // 4x4 screen: a red full frame (disposal 2), then a 2x2 green frame at (3,3) that hangs over the
  // edge with a transparent pixel, then nothing else.
  test::GifFrame over = solidFrame(3, 3, 2, 2, 2, 1, 0);
  over.pixels = {2, 2, 2, 0};
  std::string gif = makeGif(4, 4, kPal, {solidFrame(0, 0, 4, 4, 1, 2), over});
  auto f = gifFrames(gif);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ(px((*f)[0], 0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px((*f)[1], 3, 3), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(px((*f)[1], 0, 0), kBlack);  // the red frame was disposed to background
  EXPECT_EQ((*f)[1].width(), 4);
}

TEST(GifFrames, KeepingTheLastFramesGivesTheSameTail) {
  for (const char* name : {"pillow_dispose_prev.gif", "pillow_dispose_bgnd_transparency.gif"}) {
    SCOPED_TRACE(name);
    auto all = gifFrames(fixture(name));
    auto last3 = gifFrames(fixture(name), 3);
    ASSERT_TRUE(all && last3);
    ASSERT_EQ(last3->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Image& a = (*all)[all->size() - 3 + i];
      const Image& b = (*last3)[i];
      ASSERT_EQ(a.width(), b.width());
      EXPECT_TRUE(std::equal(a.pix->begin(), a.pix->end(), b.pix->begin())) << i;
    }
  }
}

TEST(GifFrames, RefusesBrokenEmptyAndEnormousPictures) {
  // A screen of 60000x60000 with one tiny frame.
  std::string hugeScreen = makeGif(60000, 60000, kPal, {solidFrame(0, 0, 1, 1, 1)});
  // A small screen whose only frame claims 20000x20000 pixels (its data is a stub).
  std::string hugeFrame("GIF89a\x0a\x00\x0a\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  hugeFrame += std::string("\x2c\x00\x00\x00\x00\x20\x4e\x20\x4e\x00\x02\x02\x4c\x01\x00\x3b", 16);
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"not a gif", "<html>nope</html>", "the gif cannot be read"},
      {"cut short", fixture("pillow_dispose_none.gif").substr(0, 300), "the gif cannot be read"},
      {"zero-width screen, broken image", fixture("pillow_zero_width.gif"), ""},
      {"no image at all", fixture("pygif/zero-size.gif"), ""},
      {"enormous screen", hugeScreen, "the gif is too large"},
      {"enormous frame", hugeFrame, "the gif is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = gifFrames(c.data);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find(c.error), std::string::npos) << f.error().message();
  }
}

// ---- fetchRadar and the sweep ----

class RadarFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.radarSite = "";
    cfg.radarLoop = true;
  }
  static Reply gifReply(std::string body) { return answer(200, std::move(body), "image/gif"); }

  FakeServer srv;
  TempDir dir;
  Config cfg;
  WeatherSource ws{srv.url(), srv.url() + "/ridge/standard/"};
};

// Ten frames, each a solid square of a different grey, so every file tells which frame it holds.
std::string tenFrameLoop() {
  std::vector<std::array<uint8_t, 3>> pal;
  for (int i = 0; i < 16; ++i) pal.push_back({uint8_t(i * 16), uint8_t(i * 16), uint8_t(i * 16)});
  std::vector<test::GifFrame> frames;
  for (int i = 1; i <= 10; ++i) frames.push_back(solidFrame(0, 0, 6, 5, uint8_t(i)));
  return makeGif(6, 5, pal, frames);
}

TEST_F(RadarFetch, LoopKeepsTheLastEightFrames) {
  cfg.radarSite = "  ktlx ";
  srv.on("GET", "/ridge/standard/KTLX_loop.gif", gifReply(tenFrameLoop()));
  Live live;
  Error e = fetchRadar(ws, live, dir.path(), cfg);
  ASSERT_FALSE(e) << e.message();
  ASSERT_TRUE(live.radar);
  const Radar& r = *live.radar;
  EXPECT_EQ(r.station, "KTLX");
  ASSERT_EQ(r.frames.size(), 8u);
  EXPECT_EQ(r.file, r.frames.back());
  EXPECT_EQ(r.time.size(), 5u);
  EXPECT_EQ(srv.count("GET", "/ridge/standard/KTLX_0.gif"), 0u);
  for (size_t i = 0; i < 8; ++i) {
    const std::string& name = r.frames[i];
    ASSERT_EQ(name.size(), std::string("radar_hhmmss_0.png").size());
    EXPECT_TRUE(name.starts_with("radar_") && name.ends_with("_" + std::to_string(i) + ".png")) << name;
    EXPECT_EQ(name.substr(0, 13), r.frames[0].substr(0, 13));  // one stamp for the whole loop
    auto img = readImageFile(dir.path() / name);
    ASSERT_TRUE(img) << img.error().message();
    // File i holds frame i+3 of the loop (index i+3 in the grey palette).
    EXPECT_EQ(int(img->at(img->minX + 3, img->minY + 3)[0]), int((i + 3) * 16)) << name;
  }
  auto accept = srv.received().back().header("accept");
  EXPECT_EQ(accept, "image/gif");
}

TEST_F(RadarFetch, FallsBackToTheStillPicture) {
  cfg.radarSite = "KTLX";
  srv.on("GET", "/ridge/standard/KTLX_loop.gif", answer(404, "no", "text/plain"));
  srv.on("GET", "/ridge/standard/KTLX_0.gif", gifReply(makeGif(3, 3, kPal, {solidFrame(0, 0, 3, 3, 3)})));
  Live live;
  ASSERT_FALSE(fetchRadar(ws, live, dir.path(), cfg));
  ASSERT_TRUE(live.radar);
  ASSERT_EQ(live.radar->frames.size(), 1u);
  EXPECT_TRUE(live.radar->file.ends_with("_0.png"));
  EXPECT_TRUE(fs::exists(dir.path() / live.radar->file));

  // A loop that does not decode falls back the same way.
  srv.on("GET", "/ridge/standard/KTLX_loop.gif", gifReply("GIF89a broken"));
  Live again;
  ASSERT_FALSE(fetchRadar(ws, again, dir.path(), cfg));
  EXPECT_EQ(again.radar->frames.size(), 1u);
}

TEST_F(RadarFetch, Failures) {
  // No site set and none in the points answer.
  srv.on("GET", "/points/35.2148,-99.8665",
         answer(200, R"({"properties":{"forecast":"x","radarStation":null}})", "application/geo+json"));
  Live live;
  Error e = fetchRadar(ws, live, dir.path(), cfg);
  EXPECT_EQ(e.message(), "no radar station for this location");
  EXPECT_FALSE(live.radar);

  // The site from the points answer, whose still picture is missing too.
  ws.resetPointsCache();
  srv.on("GET", "/points/35.2148,-99.8665",
         answer(200, R"({"properties":{"radarStation":"KVNX"}})", "application/geo+json"));
  e = fetchRadar(ws, live, dir.path(), cfg);
  EXPECT_EQ(e.message(), srv.url() + "/ridge/standard/KVNX_0.gif: HTTP 404");
  EXPECT_EQ(srv.count("GET", "/ridge/standard/KVNX_loop.gif"), 1u);

  // A still picture that does not decode.
  srv.on("GET", "/ridge/standard/KVNX_0.gif", gifReply("not a gif"));
  e = fetchRadar(ws, live, dir.path(), cfg);
  EXPECT_NE(e.message().find("the gif cannot be read"), std::string::npos) << e.message();

  // A folder that cannot be written.
  srv.on("GET", "/ridge/standard/KVNX_0.gif", gifReply(makeGif(2, 2, kPal, {solidFrame(0, 0, 2, 2, 1)})));
  e = fetchRadar(ws, live, dir.path() / "missing" / "deeper", cfg);
  EXPECT_TRUE(e);
  EXPECT_FALSE(live.radar);
}

// A loop whose canvas is larger than any radar picture (2000 x 2000, a file of a few hundred
// bytes that would take 16 MB a frame, eight frames kept) is refused before a pixel is decoded;
// the still picture is used instead, and an oversized still is an error.
TEST_F(RadarFetch, PicturesOverTheRadarBudgetAreRefused) {
  cfg.radarSite = "KTLX";
  const std::string big = makeGif(2000, 2000, kPal, {solidFrame(0, 0, 1, 1, 1), solidFrame(0, 0, 1, 1, 2)});
  ASSERT_TRUE(gifFrames(big));  // fine under the general limit
  srv.on("GET", "/ridge/standard/KTLX_loop.gif", gifReply(big));
  srv.on("GET", "/ridge/standard/KTLX_0.gif", gifReply(makeGif(3, 3, kPal, {solidFrame(0, 0, 3, 3, 3)})));
  Live live;
  ASSERT_FALSE(fetchRadar(ws, live, dir.path(), cfg));
  ASSERT_TRUE(live.radar);
  EXPECT_EQ(live.radar->frames.size(), 1u);

  srv.on("GET", "/ridge/standard/KTLX_0.gif", gifReply(big));
  Live again;
  Error e = fetchRadar(ws, again, dir.path(), cfg);
  EXPECT_NE(e.message().find("the gif is too large"), std::string::npos) << e.message();
  EXPECT_FALSE(again.radar);
}

TEST(CleanupRadar, RemovesOldFramesNotInTheDocument) {
  TempDir dir;
  ManualTime clock;
  for (const char* name : {"radar_100000_0.png", "radar_090000_0.png", "radar_090000_1.png", "radar_notes.txt",
                           "other_090000_0.png"})
    dir.write(name, "x");
  Radar keep;
  keep.frames = {"radar_100000_0.png"};
  // 29 minutes on, every frame is young enough to stay.
  clock.advance(std::chrono::minutes(29));
  cleanupRadar(dir.path(), keep, clock);
  EXPECT_TRUE(fs::exists(dir / "radar_090000_0.png"));
  EXPECT_TRUE(fs::exists(dir / "radar_090000_1.png"));

  clock.advance(std::chrono::minutes(2));
  cleanupRadar(dir.path(), keep, clock);
  EXPECT_TRUE(fs::exists(dir / "radar_100000_0.png"));  // old, kept by the document
  EXPECT_FALSE(fs::exists(dir / "radar_090000_0.png"));
  EXPECT_FALSE(fs::exists(dir / "radar_090000_1.png"));
  EXPECT_TRUE(fs::exists(dir / "radar_notes.txt"));     // not a frame
  EXPECT_TRUE(fs::exists(dir / "other_090000_0.png"));  // not a frame

  // Without a document to keep, the old kept frame goes as well; a missing folder is no error.
  cleanupRadar(dir.path(), std::nullopt, clock);
  EXPECT_FALSE(fs::exists(dir / "radar_100000_0.png"));
  cleanupRadar(dir / "missing", std::nullopt, clock);
}

TEST(RadarFrameName, OnlyKnownFramesAreChosen) {
  Radar r;
  r.frames = {"radar_1_0.png", "radar_1_1.png"};
  r.file = "radar_1_1.png";
  EXPECT_EQ(radarFrameName(r, "radar_1_0.png"), "radar_1_0.png");
  EXPECT_EQ(radarFrameName(r, ""), "radar_1_1.png");
  EXPECT_EQ(radarFrameName(r, "../config.json"), "radar_1_1.png");
}

}  // namespace
}  // namespace tl
