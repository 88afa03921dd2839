/*
 * Runs the picture, avatar, video and upload code against an in-process fake server and throwaway
 * folders, then checks returned values, the files left on disk and, for some tests, the requests
 * the server logged. Helpers build images from a colour function, encode them as PNG and wrap them
 * as server replies, so expected pixels and file names can be worked out by hand. The hub tests
 * follow a stem from request to cached file and back to a cache hit. The video tests split that
 * path in two: a call queues a job, and the test then runs it itself with runOne. The later tests
 * follow a picture chosen by the player through the folder check, the crop and the multipart form.
 */
#include "hub/pictures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "request/documents.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using test::FakeServer;
using test::Reply;
using test::TempDir;

// Sixteen lower-case hex digits, the shape isPictureStem accepts. The fake routes and expected
// file names are built from it.
const std::string kStem = "0123456789abcdef";

// A w x h picture whose pixel (x, y) is colour(x, y).
template <class F>
Image picture(int w, int h, F colour) {
  // The colour function must return something indexable from 0 to 3. Its bytes are copied in that
  // order, so index 3 is alpha wherever the tests read a pixel back.
  Image img = Image::make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = colour(x, y);
      uint8_t* p = img.at(x, y);
      for (int i = 0; i < 4; ++i) p[i] = c[i];
    }
  return img;
}

using RGBA = std::array<uint8_t, 4>;

std::string png(const Image& img) {
  auto data = encodePNG(img);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a string. A failed encode is recorded and the caller goes on with an empty body.
  EXPECT_TRUE(data.has_value());
  return data ? *data : std::string();
}

std::string solidPNG(int w, int h, RGBA c) {
  return png(picture(w, h, [&](int, int) { return c; }));
}

// A PNG whose header claims width x height pixels but carries next to no data.
std::string hugeHeaderPNG(uint32_t width, uint32_t height) {
  // PNG stores its integers with the most significant byte first, whatever the byte order of the
  // machine.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    // The length counts the data alone, while the CRC covers the type and the data. Both must be
    // right, or a decoder could refuse the file for a damaged chunk before it ever looks at the
    // claimed size.
    return be32(uint32_t(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
  };
  // After the two sizes come bit depth 8 and colour type 6 (RGBA), then the default compression,
  // filter and interlace methods. At 30000 x 30000 this header announces 900 million pixels, or
  // 3.6 GB at four bytes each.
  std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  // The explicit length is needed because the data contains zero bytes. Without it the string
  // would end at the first of them.
  std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

Reply pictureReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.contentType = "image/png";
  return r;
}

Config hubAt(const FakeServer& srv) {
  Config c;
  // The trailing slash is deliberate input: the routes begin with a slash too, so the code under
  // test has to join the two without doubling it.
  c.hubURL = srv.url() + "/";
  return c;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty list instead of an exception, so
  // callers can use this to check that nothing was created.
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- stems and the picture cache ----

TEST(PictureStem, OnlySixteenLowerHexDigits) {
  // Several refused strings are exactly 16 characters long, among them the upper-case one, the one
  // ending in "g" and the two with slashes. A length check alone would let them through, and a
  // slash would then end up in a file path.
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", true},    {"ffffffffffffffff", true},       {"0123456789ABCDEF", false},
      {"0123456789abcde", false},    {"0123456789abcdef0", false},     {"", false},
      {"0123456789abcdeg", false},   {"../../../etc/pas", false},      {"0123456789abcd/f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPictureStem(c.s), c.ok) << c.s;
}

TEST(HubPicture, BadStemsAreRefusedWithoutARequest) {
  FakeServer srv;
  TempDir dir;
  for (std::string stem : {"0123456789ABCDEF", "0123456789abcde", "", "../../x/0123456789ab", "0123456789abcdef.png"}) {
    auto r = hubPicture(hubAt(srv), dir.path(), "gram", stem);
    ASSERT_FALSE(r.has_value()) << stem;
    EXPECT_EQ(r.error().message(), "no picture");
  }
  // The stem has to be checked before anything else happens: no request goes out and not even the
  // "gram" folder is created.
  EXPECT_TRUE(srv.received().empty());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(HubPicture, SizedPictureIsFetchedOnceThenFoundByName) {
  FakeServer srv;
  srv.on("GET", "/img/" + kStem + "_small.jpg", pictureReply(solidPNG(40, 20, {10, 200, 30, 255})));
  TempDir dir;
  auto first = hubPicture(hubAt(srv), dir.path(), "gram", kStem);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The size in the name comes from the picture itself, here 40 x 20, since the request names no
  // size. The result is relative to the base folder and uses a forward slash.
  EXPECT_EQ(*first, "gram/" + kStem + "_40x20.png");
  auto onDisk = readImageFile(dir.path() / *first);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->width(), 40);
  EXPECT_EQ(onDisk->height(), 20);
  EXPECT_EQ(onDisk->at(5, 5)[1], 200);

  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  // The picture request must carry no authorization value, though it does name the program in its
  // user agent.
  EXPECT_EQ(got[0].header("authorization"), "");
  EXPECT_EQ(got[0].header("user-agent"), kUserAgent);

  // The second call has to find the file by its name pattern. The server's count staying at 1
  // proves that no new download took place.
  auto second = hubPicture(hubAt(srv), dir.path(), "gram", kStem);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(srv.count("GET", "/img/" + kStem + "_small.jpg"), 1u);
}

TEST(HubPicture, CacheLookupMatchesOnlySizedNames) {
  FakeServer srv;
  srv.on("GET", "/img/" + kStem + "_small.jpg", pictureReply(solidPNG(3, 2, {1, 2, 3, 255})));
  TempDir dir;
  // Only "<stem>_*x*.png" counts as the cached picture: not temporary files, other stems or folders.
  dir.write("gram/" + kStem + "_big.png", "x");
  dir.write("gram/" + kStem + "_9x9.png.4711.tmp", "x");
  dir.write("gram/" + kStem + "x_9x9.png", "x");
  dir.write("covers/" + kStem + "_9x9.png", "x");
  auto r = hubPicture(hubAt(srv), dir.path(), "gram", kStem);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "gram/" + kStem + "_3x2.png");
  EXPECT_EQ(srv.received().size(), 1u);

  // A picture put there from outside is found without a request; of several sizes of one stem
  // the first by name is taken.
  const std::string other = "fedcba9876543210";
  // The content is just "x", which is no picture, so a cache hit must depend on the name and not
  // on decoding the file. By name "_10x2" sorts before "_3x2", because "1" is less than "3"; the
  // sizes are not compared as numbers.
  dir.write("gram/" + other + "_3x2.png", "x");
  dir.write("gram/" + other + "_10x2.png", "x");
  srv.clearLog();
  r = hubPicture(hubAt(srv), dir.path(), "gram", other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "gram/" + other + "_10x2.png");
  EXPECT_TRUE(srv.received().empty());

  // A cached file deleted behind the cache's back is fetched again, not answered from memory.
  fs::remove(dir.path() / ("gram/" + kStem + "_3x2.png"));
  r = hubPicture(hubAt(srv), dir.path(), "gram", kStem);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "gram/" + kStem + "_3x2.png");
  EXPECT_TRUE(fs::exists(dir.path() / *r));
  EXPECT_EQ(srv.received().size(), 1u);
}

// The character right after the prefix must be the underscore. So "a1b2" does not match
// "a1b2c3d4e5f6_20x10.png", and "_20.png" fails for want of an "x". A folder that doesn't exist
// gives an empty result, just like no match.
TEST(HubPicture, FindSizedPictureByPrefix) {
  TempDir dir;
  dir.write("msgpics/a1b2c3d4e5f6_20x10.png", "x");
  dir.write("msgpics/a1b2c3d4e5f6x_20x10.png", "x");
  dir.write("msgpics/ffffffffffff_20.png", "x");
  EXPECT_EQ(findSizedPicture(dir.path(), "msgpics", "a1b2c3d4e5f6"), "msgpics/a1b2c3d4e5f6_20x10.png");
  EXPECT_EQ(findSizedPicture(dir.path(), "msgpics", "ffffffffffff"), "");
  EXPECT_EQ(findSizedPicture(dir.path(), "msgpics", "a1b2"), "");
  EXPECT_EQ(findSizedPicture(dir.path(), "nothing", "a1b2c3d4e5f6"), "");
  dir.write("msgpics/ffffffffffff_1x1.png", "x");
  EXPECT_EQ(findSizedPicture(dir.path(), "msgpics", "ffffffffffff"), "msgpics/ffffffffffff_1x1.png");
}

TEST(HubPicture, AvatarIsRoundAndCached) {
  FakeServer srv;
  srv.on("GET", "/img/" + kStem + "_small.jpg", pictureReply(solidPNG(300, 200, {200, 100, 50, 255})));
  TempDir dir;
  auto r = hubPicture(hubAt(srv), dir.path(), "avatars", kStem);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Avatars have a fixed size, so their names end in "_r" instead of a width and height.
  EXPECT_EQ(*r, "avatars/" + kStem + "_r.png");
  auto img = readImageFile(dir.path() / *r);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width(), kAvatarSize);
  EXPECT_EQ(img->height(), kAvatarSize);
  // The corner lies outside the circle and must be fully transparent, while (96, 96) lies inside
  // it and keeps the source colour at full alpha.
  EXPECT_EQ(img->at(0, 0)[3], 0);
  EXPECT_EQ(img->at(96, 96)[3], 255);
  EXPECT_EQ(img->at(96, 96)[0], 200);

  ASSERT_TRUE(hubPicture(hubAt(srv), dir.path(), "avatars", kStem).has_value());
  EXPECT_EQ(srv.received().size(), 1u);
}

TEST(HubPicture, FailuresLeaveNoFile) {
  struct Case {
    std::string name;
    Reply reply;
    // Compared with the whole message when set. An empty string means that any non-empty message
    // will do.
    std::string wantPrefix;
  };
  Reply missing;
  missing.status = 404;
  missing.body = R"({"error":"gone"})";
  std::vector<Case> cases = {
      {"status", missing, "picture: 404"},
      {"not_a_picture", pictureReply("this is not a picture"), ""},
      {"truncated_png", pictureReply(solidPNG(50, 50, {1, 2, 3, 255}).substr(0, 60)), ""},
      // 30000 x 30000 would expand far past the pixel budget from a file of a few bytes.
      {"pixel_budget", pictureReply(hugeHeaderPNG(30000, 30000)), ""},
  };
  for (const Case& c : cases) {
    for (std::string sub : {"gram", "avatars"}) {
      SCOPED_TRACE(c.name + " " + sub);
      FakeServer srv;
      srv.on("GET", "/img/" + kStem + "_small.jpg", c.reply);
      TempDir dir;
      // An unrelated file is already in the folder. It must survive unchanged and be the sole
      // entry afterwards, which also rules out leftover temporary files.
      dir.write(sub + "/other.png", "old");
      auto r = hubPicture(hubAt(srv), dir.path(), sub, kStem);
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().message().empty());
      if (!c.wantPrefix.empty()) {
        EXPECT_EQ(r.error().message(), c.wantPrefix);
      }
      EXPECT_EQ(names(dir.path() / sub), std::vector<std::string>{"other.png"});
      EXPECT_EQ(test::slurp(dir.path() / sub / "other.png"), "old");
    }
  }
}

TEST(HubPicture, TransportFailureAndNoServer) {
  TempDir dir;
  Config none;
  // An address of nothing but spaces has to count as no address at all.
  none.hubURL = "  ";
  auto r = hubPicture(none, dir.path(), "gram", kStem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no server set");

  Config closed;
  // Nothing is expected to listen on port 1, so the connection itself fails. The folder must stay
  // empty in this case as well.
  closed.hubURL = "http://127.0.0.1:1";
  r = hubPicture(closed, dir.path(), "gram", kStem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(HubPicture, SimultaneousFetchesOfOnePictureAllSucceed) {
  FakeServer srv;
  Reply slow = pictureReply(solidPNG(64, 48, {9, 8, 7, 255}));
  // The delay keeps the downloads overlapping. With an instant reply the first thread could finish
  // and the others would merely hit the cache.
  slow.delay = std::chrono::milliseconds(100);
  srv.on("GET", "/img/" + kStem + "_small.jpg", slow);
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (std::string sub : {"gram", "avatars"}) {
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, sub] {
        auto r = hubPicture(hubAt(srv), dir.path(), sub, kStem);
        if (r.has_value()) ++ok;
      });
  }
  for (auto& t : threads) t.join();
  // Two folders with four threads each make eight calls. Losing the race to write the same file
  // must not turn into an error.
  EXPECT_EQ(ok.load(), 8);
  // Each folder holds exactly the one finished picture, whole and readable.
  EXPECT_EQ(names(dir.path() / "gram"), std::vector<std::string>{kStem + "_64x48.png"});
  EXPECT_EQ(names(dir.path() / "avatars"), std::vector<std::string>{kStem + "_r.png"});
  auto sized = readImageFile(dir.path() / "gram" / (kStem + "_64x48.png"));
  ASSERT_TRUE(sized.has_value());
  // The last pixel of the 64 x 48 picture, which would be wrong if a half-written file had been
  // left in place.
  EXPECT_EQ(sized->at(63, 47)[0], 9);
  EXPECT_TRUE(readImageFile(dir.path() / "avatars" / (kStem + "_r.png")).has_value());
}

// ---- round avatars ----

TEST(RoundAvatar, CircleMaskAndCentredSquare) {
  // Three 100-pixel bands: only the middle one (the centred square) may show.
  Image src = picture(300, 100, [](int x, int) -> RGBA {
    if (x < 100) return {0, 0, 255, 255};
    // The source is 300 x 100, so the centred square spans x from 100 to 199, which is exactly
    // this red band. Any blue or green in the result means the square was cut in the wrong place.
    if (x < 200) return {255, 0, 0, 255};
    return {0, 255, 0, 255};
  });
  Image out = roundAvatar(src, 192);
  ASSERT_EQ(out.width(), 192);
  ASSERT_EQ(out.height(), 192);
  // The point (20, 20) has its centre at 20.5, about 107 pixels from the middle at 96. That is
  // beyond the radius of 96, so it is transparent like the corners.
  for (auto [x, y] : {std::pair{0, 0}, {191, 0}, {0, 191}, {191, 191}, {20, 20}}) {
    EXPECT_EQ(out.at(x, y)[3], 0) << x << "," << y;
  }
  // The one-pixel soft edge: the centre of (0, 96) lies 95.5 from the circle's centre.
  EXPECT_EQ(out.at(0, 96)[3], 127);
  EXPECT_EQ(out.at(96, 0)[3], 127);
  EXPECT_EQ(out.at(96, 96)[3], 255);
  EXPECT_EQ(out.at(1, 96)[3], 255);
  for (auto [x, y] : {std::pair{96, 96}, {0, 96}, {191, 96}, {96, 0}}) {
    const uint8_t* p = out.at(x, y);
    // Alpha is set to 0 on both sides to leave it out of the comparison. The half-covered edge
    // pixels must still hold full red: the mask changes alpha and does not darken the colour.
    EXPECT_EQ((RGBA{p[0], p[1], p[2], 0}), (RGBA{255, 0, 0, 0})) << x << "," << y;
  }
}

TEST(RoundAvatar, BoxAverageOfPremultipliedColour) {
  struct Case {
    std::string name;
    Image src;
    int size;
    RGBA want;  // the middle output pixel
  };
  // Output alpha comes from the circle and not from the source, which is why the half-transparent
  // red comes out with alpha 255. In the "box" case the lone output pixel has radius 0.5 and its
  // centre at distance 0, so coverage is 0.5 and alpha 127; its colour is the mean of 0 and 255,
  // also 127.
  std::vector<Case> cases = {
      // Half-transparent red counts as dark red: 255 * 128 / 255 in 16 bits, back to 8 bits.
      {"premultiplied", picture(4, 4, [](int, int) { return RGBA{255, 0, 0, 128}; }), 4, {128, 0, 0, 255}},
      // A 2 x 2 box of black and white averages to mid grey; one output pixel is half covered.
      {"box", picture(2, 2, [](int x, int y) -> RGBA {
         uint8_t v = (x + y) % 2 ? 255 : 0;
         return {v, v, v, 255};
       }),
       1, {127, 127, 127, 127}},
      // Enlarging repeats source pixels (boxes at least one pixel wide).
      {"enlarge", picture(1, 1, [](int, int) { return RGBA{7, 8, 9, 255}; }), 8, {7, 8, 9, 255}},
  };
  for (const Case& c : cases) {
    Image out = roundAvatar(c.src, c.size);
    const uint8_t* p = out.at(c.size / 2, c.size / 2);
    EXPECT_EQ((RGBA{p[0], p[1], p[2], p[3]}), c.want) << c.name;
  }
}

TEST(RoundAvatar, SourceWithOffsetBounds) {
  Image big = picture(10, 10, [](int x, int y) -> RGBA {
    return x >= 4 && y >= 4 ? RGBA{0, 0, 200, 255} : RGBA{255, 255, 255, 255};
  });
  // The cut-out keeps the coordinates of the big picture, so it starts at (4, 4) and not at (0,
  // 0). Reading it from zero would bring in the white border; reading from its own corner gives
  // blue, with red at 0.
  Image out = roundAvatar(big.sub(4, 4, 10, 10), 6);
  EXPECT_EQ(out.at(3, 3)[2], 200);
  EXPECT_EQ(out.at(3, 3)[0], 0);
}

// ---- files and videos ----

TEST(FetchFile, WritesThroughPartFileWithinTheLimit) {
  FakeServer srv;
  srv.on("GET", "/ten", pictureReply("0123456789"));
  Reply missing;
  missing.status = 404;
  missing.body = "nope";
  srv.on("GET", "/missing", missing);
  TempDir dir;
  struct Case {
    std::string path;
    int64_t max;
    std::string err;  // "" for success
  } cases[] = {
      {"/ten", 10, ""},
      {"/ten", 9, "too big"},
      {"/missing", 100, "server said 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max));
    // Two levels of folders that don't exist yet, and they are removed again before each case, so
    // fetchFile has to create them itself.
    fs::path target = dir.path() / "deep" / "folder" / "file.bin";
    std::error_code ec;
    fs::remove_all(dir.path() / "deep", ec);
    Error e = fetchFile(srv.url() + c.path, target, c.max);
    EXPECT_EQ(e.message(), c.err);
    // The copy matters: += changes the path it is applied to, and target is still needed on the
    // next line.
    EXPECT_FALSE(fs::exists(fs::path(target) += ".part"));
    EXPECT_EQ(fs::exists(target), c.err.empty());
    if (c.err.empty()) {
      EXPECT_EQ(test::slurp(target), "0123456789");
    }
  }
  // An Error tests true when it holds a failure.
  EXPECT_TRUE(fetchFile("http://127.0.0.1:1/x", dir.path() / "x.bin", 10));
  EXPECT_FALSE(fs::exists(dir.path() / "x.bin.part"));
}

TEST(VideoQueue, HoldsSixtyFourJobsAndOneJobPerStem) {
  VideoQueue q;
  State st;
  TempDir dir;
  auto job = [&](int i) {
    // Zero-padded to 16 hex digits, so that each number gives a distinct, well-formed stem.
    std::string stem = fmt::format("{:016x}", i);
    return VideoJob{"http://127.0.0.1:1/vid/" + stem + ".ogv", dir.path() / (stem + ".ogv"), stem};
  };
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(q.offer(job(i))) << i;
  EXPECT_FALSE(q.offer(job(64)));  // the 65th is dropped
  EXPECT_FALSE(q.offer(job(3)));   // already queued
  EXPECT_EQ(q.waiting().size(), 64u);

  // Once a job has run (and failed: nothing listens there), its stem may be offered again, and
  // the freed slot takes the dropped one.
  EXPECT_TRUE(q.runOne(std::chrono::milliseconds(0), st));
  EXPECT_FALSE(q.busy(job(0).stem));
  EXPECT_TRUE(st.logCopy().back().find("video " + job(0).stem + ": ") != std::string::npos);
  EXPECT_TRUE(q.offer(job(64)));
  // The stem of job(0) is free again, as checked above, so this refusal is due to the 64 slots
  // alone.
  EXPECT_FALSE(q.offer(job(0)));  // full again
}

TEST(VideoQueue, StopEndsTheWaitAndRefusesNewJobs) {
  VideoQueue q;
  State st;
  // The wait is an hour long, so a stop that failed to wake it would hang the join. Whether the
  // thread starts waiting before or after the stop, runOne must return false.
  std::thread waiter([&] { EXPECT_FALSE(q.runOne(std::chrono::hours(1), st)); });
  q.stop();
  waiter.join();
  EXPECT_TRUE(q.stopped());
  EXPECT_FALSE(q.offer(VideoJob{"http://127.0.0.1:1/vid/x.ogv", "unused", "0123456789abcdef"}));
}

TEST(HubVideo, QueuesThenServesTheDownloadedFile) {
  FakeServer srv;
  std::string big(3 << 20, 'v');
  srv.on("GET", "/vid/" + kStem + ".ogv", pictureReply(big));
  TempDir dir;
  VideoQueue vids;
  State st;
  Config c = hubAt(srv);
  // An empty string stands for "no file yet". A malformed stem gives the same answer but must not
  // be queued, which the single waiting job below confirms.
  EXPECT_EQ(hubVideo(vids, c, dir.path(), "NOT-A-STEM"), "");
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "");
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "");  // already queued: offered once
  {
    auto jobs = vids.waiting();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().url, srv.url() + "/vid/" + kStem + ".ogv");
  }
  // Here the test plays the part of the worker: hubVideo just queues, and the download happens
  // inside this call. Only after it can hubVideo return a path.
  EXPECT_TRUE(vids.runOne(std::chrono::milliseconds(0), st));
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "videos/" + kStem + ".ogv");
  EXPECT_EQ(test::slurp(dir.path() / "videos" / (kStem + ".ogv")).size(), big.size());
  EXPECT_EQ(srv.count("GET", "/vid/" + kStem + ".ogv"), 1u);
  EXPECT_FALSE(vids.busy(kStem));
}

TEST(CleanFolder, DeletesOnlyOldEntries) {
  TempDir dir;
  auto old = dir.write("pics/old.png", "o");
  auto fresh = dir.write("pics/new.png", "n");
  fs::create_directories(dir.path() / "pics" / "oldsub" / "inner");
  // Backdated by 50 hours against a limit of 48, so the age is clearly past it without any
  // waiting.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(50));
  // This must come after "inner" is created, because adding an entry sets the folder's
  // modification time to now.
  fs::last_write_time(dir.path() / "pics" / "oldsub", fs::file_time_type::clock::now() - std::chrono::hours(50));
  cleanFolder(dir.path() / "pics", std::chrono::hours(48));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(dir.path() / "pics" / "oldsub"));  // not empty: passed over
  // A folder that isn't there must be passed over without an exception.
  cleanFolder(dir.path() / "missing", std::chrono::hours(1));
}

// ---- pictures the player sends ----

TEST(GamePicture, StaysInsideTheGameFolder) {
  TempDir tmp;
  fs::path game = tmp.path() / "My Games" / "FS25";
  fs::create_directories(game / "screenshots");
  fs::create_directories(tmp.path() / "outside");
  tmp.write("outside/secret.png", "s");
  std::error_code ec;
  // A path through this link looks as if it stays inside the game folder. It can be refused only
  // if links are resolved before the comparison.
  fs::create_directory_symlink(tmp.path() / "outside", game / "link", ec);
  ASSERT_FALSE(ec);
  fs::create_symlink(tmp.path() / "outside" / "secret.png", game / "screenshots" / "alias.png", ec);
  ASSERT_FALSE(ec);

  // Most of the paths below name files that don't exist, and the good ones are accepted all the
  // same: the check is about place and file ending, not about presence. The ".." cases show that a
  // path may climb as long as it ends up inside.
  const std::string g = game.string();
  struct Case {
    std::string p;
    bool ok;
  } cases[] = {
      {g + "/screenshots/a.png", true},
      {g + "/screenshots/b.JPG", true},
      {g + "/screenshots/c.jpeg", true},
      {g + "\\screenshots\\d.png", true},  // the mod's separators
      {g + "/screenshots/../e.png", true},
      {g + "/screenshots/f.gif", false},
      {g + "/screenshots/g.png.exe", false},
      {g + "/screenshots/noext", false},
      {g + "/../outside/secret.png", false},
      {g + "/screenshots/../../outside/secret.png", false},
      {g + "Other/x.png", false},  // a sibling whose name starts with the folder's
      {g, false},
      {g + "/", false},
      {tmp.path().string() + "/outside/secret.png", false},
      {"/etc/passwd.png", false},
      {"relative.png", false},
      {"", false},
      {g + "/link/secret.png", false},               // a folder link leading out
      {g + "/screenshots/alias.png", false},         // a file link leading out
#ifdef _WIN32
      {asciiLower(g) + "/screenshots/h.png", true},  // letter case does not name another folder here
#else
      {asciiLower(g) + "/screenshots/h.png", false},  // ... but it does here
#endif
  };
  for (const Case& c : cases) {
    auto r = gamePicture(game, c.p);
    EXPECT_EQ(r.has_value(), c.ok) << c.p;
    if (!r) {
      EXPECT_EQ(r.error().message(), "that picture can't be sent") << c.p;
    } else {
      // The result is absolute, so later steps don't depend on the current directory.
      EXPECT_TRUE(r->is_absolute());
    }
  }
  auto normal = gamePicture(game, g + "/screenshots/../e.png");
  ASSERT_TRUE(normal.has_value());
  // The ".." is resolved in the result as well, not just during the check.
  EXPECT_EQ(*normal, game / "e.png");
  // With no game folder known there is nothing to be inside of, so every path must be refused
  // rather than measured against an empty prefix.
  EXPECT_FALSE(gamePicture("", g + "/screenshots/a.png").has_value());
}

TEST(ReadPicture, CropRule) {
  TempDir dir;
  // 400 x 200, every pixel telling its own position.
  Image src = picture(400, 200, [](int x, int y) { return RGBA{uint8_t(x % 256), uint8_t(x / 256), uint8_t(y), 255}; });
  fs::path file = dir.write("shot.png", png(src));
  const std::string raw = test::slurp(file);

  // A crop is "x,y,width,height" in fractions of the picture, with y counted up from the bottom
  // edge. On 400 x 200, "0,0,0.5,0.5" is the lower left quarter: its top row is 200 - 100 = 100.
  // "0.25,0.5,0.5,0.5" starts at x = 100 and reaches the top, row 0.
  struct Case {
    std::string crop;
    // The expected width and height, then the source column and row of the cut's top left pixel.
    // "0.9,0,0.5,1" starts at column 360 and is cut at 400, which leaves a width of 40. The width
    // of 0.005 would be just 2 pixels and gives the bytes as read.
    int w, h, x0, y0;  // w == 0: the bytes as read
  } cases[] = {
      {"", 0, 0, 0, 0},
      {"0,0,1,1", 0, 0, 0, 0},
      {"-0.5,-1,2,3", 0, 0, 0, 0},
      {"0.25, 0.5, 0.5, 0.5", 200, 100, 100, 0},
      {" 0 , 0 , 0.5 , 0.5 ", 200, 100, 0, 100},
      {"0.5,0.5,1,1", 200, 100, 200, 0},  // cut where it leaves the picture
      {"0,1,0.5,0.5", 0, 0, 0, 0},        // wholly above the picture: nothing left, bytes as read
      {"0.9,0,0.5,1", 40, 200, 360, 0},
      {"0.25,0.5,0.005,0.5", 0, 0, 0, 0},
      {"0.25,0.5,0.5", 0, 0, 0, 0},
      {"0.25,0.5,0.5,0.5,1", 0, 0, 0, 0},
      {"a,b,0.5,0.5", 200, 100, 0, 100},  // unreadable numbers count as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop);
    auto r = readPicture({file, c.crop});
    ASSERT_TRUE(r.has_value());
    if (c.w == 0 || c.h == 0) {
      // Comparing bytes shows that the file was passed on untouched, not decoded and encoded
      // again.
      EXPECT_EQ(*r, raw);
      continue;
    }
    auto img = decodeImage(*r);
    ASSERT_TRUE(img.has_value());
    // The sizes are asserted before the pixels are read, so a wrong size can't lead to reading
    // outside the picture.
    ASSERT_EQ(img->width(), c.w);
    ASSERT_EQ(img->height(), c.h);
    const uint8_t* tl = img->at(img->minX, img->minY);
    EXPECT_EQ(tl[0] + 256 * tl[1], c.x0);
    EXPECT_EQ(tl[2], c.y0);
    // The upper bounds are exclusive, so the last pixel is one less in both directions. Checking
    // both corners proves that the cut was moved but not scaled.
    const uint8_t* br = img->at(img->maxX - 1, img->maxY - 1);
    EXPECT_EQ(br[0] + 256 * br[1], c.x0 + c.w - 1);
    EXPECT_EQ(br[2], c.y0 + c.h - 1);
  }
}

TEST(ReadPicture, UndecodableAndMissingFiles) {
  TempDir dir;
  // A crop is requested on purpose: a file that can't be decoded can't be cut, and its bytes go
  // out as they are instead of causing an error.
  fs::path junk = dir.write("notes.jpg", "not really a jpeg");
  auto r = readPicture({junk, "0.25,0.25,0.5,0.5"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "not really a jpeg");

  // A picture too large to decode is sent as it is rather than expanded.
  fs::path huge = dir.write("huge.png", hugeHeaderPNG(30000, 30000));
  r = readPicture({huge, "0.25,0.25,0.5,0.5"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, test::slurp(huge));

  r = readPicture({dir.path() / "sub" / "gone.png", ""});
  ASSERT_FALSE(r.has_value());
  // The message gives the file name alone, without the folder it was looked for in.
  EXPECT_EQ(r.error().message(), "picture not found: gone.png");
}

TEST(UploadForm, TextFieldsAndPictureParts) {
  TempDir dir;
  fs::path jpg = dir.write("photos/Field Day.jpg", "JPEGBYTES");
  fs::path pngFile = dir.write("photos/two.png", png(picture(4, 4, [](int, int) { return RGBA{1, 2, 3, 255}; })));
  // The quotes are in the text value, which must arrive unescaped. The two pictures share one
  // field name and must become two separate parts.
  auto form = uploadForm({{"to", "p2"}, {"text", "look \"here\""}},
                         {{"image", {{jpg, ""}, {pngFile, "0,0,0.5,0.5"}}}});
  ASSERT_TRUE(form.has_value()) << form.error().message();
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(startsWith(form->contentType, prefix));
  const std::string boundary = form->contentType.substr(prefix.size());
  ASSERT_GE(boundary.size(), 16u);

  // Split the body into its parts.
  const std::string& body = form->data;
  const std::string delim = "--" + boundary;
  ASSERT_TRUE(startsWith(body, delim + "\r\n"));
  ASSERT_TRUE(endsWith(body, "\r\n" + delim + "--\r\n"));
  std::vector<std::string> parts;
  // Skips the first delimiter and its line break, so pos is at the first byte of the first part.
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t next = body.find("\r\n" + delim, pos);
    ASSERT_NE(next, std::string::npos);
    parts.push_back(body.substr(pos, next - pos));
    // Steps over the line break and the delimiter. What follows is either "--", which closes the
    // form, or a line break before the next part.
    pos = next + 2 + delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
  }
  ASSERT_EQ(parts.size(), 4u);
  auto headersAndData = [](const std::string& p) {
    size_t cut = p.find("\r\n\r\n");
    return std::pair{p.substr(0, cut), p.substr(cut + 4)};
  };
  // Keyed by the complete header block, so the lookups below succeed only if a text part has no
  // header other than its disposition.
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& p : parts) {
    auto [h, d] = headersAndData(p);
    if (h.find("filename=") == std::string::npos)
      texts[h] = d;
    else
      files.emplace_back(h, d);
  }
  EXPECT_EQ(texts["Content-Disposition: form-data; name=\"to\""], "p2");
  EXPECT_EQ(texts["Content-Disposition: form-data; name=\"text\""], "look \"here\"");
  ASSERT_EQ(files.size(), 2u);
  // The file name always ends in ".png", even for the unchanged bytes of a JPEG.
  EXPECT_EQ(files[0].first,
            "Content-Disposition: form-data; name=\"image\"; filename=\"Field Day.png\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(files[0].second, "JPEGBYTES");
  EXPECT_NE(files[1].first.find("filename=\"two.png\""), std::string::npos);
  auto cut = decodeImage(files[1].second);
  ASSERT_TRUE(cut.has_value());
  // Half of the 4-pixel width, so the crop was applied before the picture went into the form.
  EXPECT_EQ(cut->width(), 2);

  // Two forms never share a boundary; a missing picture aborts the whole form.
  auto other = uploadForm({}, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->contentType, form->contentType);
  auto bad = uploadForm({{"to", "p2"}}, {{"image", {{jpg, ""}, {dir.path() / "nope.png", ""}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "picture not found: nope.png");
}

TEST(PictureTaker, HostOnlyAndConfinedToTheGameFolder) {
  TempDir tmp;
  fs::path game = tmp.path() / "game";
  fs::create_directories(game);
  // Leaves the "as" field out altogether when it is empty, so a missing field and "host" can be
  // compared: both mean the player at this machine.
  auto request = [&](std::string as, std::string file) {
    Request r;
    r.id = "r1";
    r.kind = "msgPhoto";
    if (!as.empty()) r.fields.push_back({"as", as});
    r.fields.push_back({"file", file});
    r.fields.push_back({"crop", "0,0,0.5,0.5"});
    return r;
  };
  const std::string inside = (game / "pic.png").string();
  for (std::string as : {"", "host"}) {
    // pictureTaker returns a function that takes the name of a request field and gives back the
    // path and the crop. The file itself is never created here, so taking a picture must not open
    // it.
    auto r = pictureTaker(request(as, inside), game)("file");
    ASSERT_TRUE(r.has_value()) << as;
    EXPECT_EQ(r->path, game / "pic.png");
    EXPECT_EQ(r->crop, "0,0,0.5,0.5");
  }
  // The path is the one accepted above, so the refusal can come only from who is asking.
  auto other = pictureTaker(request("p2", inside), game)("file");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(ErrKind::NoPictures));
  EXPECT_EQ(other.error().message(), "pictures only work for the player running Tillvale Link");

  auto outside = pictureTaker(request("host", (tmp.path() / "x.png").string()), game)("file");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "that picture can't be sent");
  // The request has a "file" field but no "image" field, and a missing field must give an error
  // rather than an empty path.
  auto unnamed = pictureTaker(request("host", inside), game)("image");
  ASSERT_FALSE(unnamed.has_value());
}

}  // namespace
}  // namespace tl
