#include "hub/picture_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http.h"
#include "core/png.h"
#include "core/text.h"
#include "hub/media_helpers.h"
#include "support/fake_server.h"
#include "support/sample_images.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace test;  // the media helpers, FakeServer, Reply, TempDir

// ---- stems and the picture cache ----

TEST(PictureStem, OnlySixteenLowerHexDigits) {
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
  EXPECT_TRUE(srv.received().empty());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(HubPicture, SizedPictureIsFetchedOnceThenFoundByName) {
  FakeServer srv;
  srv.on("GET", "/img/" + kStem + "_small.jpg", pictureReply(solidPNG(40, 20, {10, 200, 30, 255})));
  TempDir dir;
  auto first = hubPicture(hubAt(srv), dir.path(), "gram", kStem);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "gram/" + kStem + "_40x20.png");
  auto onDisk = readImageFile(dir.path() / *first);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->width(), 40);
  EXPECT_EQ(onDisk->height(), 20);
  EXPECT_EQ(onDisk->at(5, 5)[1], 200);

  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "");
  EXPECT_EQ(got[0].header("user-agent"), kUserAgent);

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
  EXPECT_EQ(*r, "avatars/" + kStem + "_r.png");
  auto img = readImageFile(dir.path() / *r);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width(), kAvatarSize);
  EXPECT_EQ(img->height(), kAvatarSize);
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
      // One column more than 8K is refused before its pixels are decoded, whole and valid or not.
      {"over_8k", pictureReply(blankPNG(7681, 4320)), "the picture is too large (7681 x 4320)"},
      {"header_8000", pictureReply(hugeHeaderPNG(8000, 8000)), "the picture is too large (8000 x 8000)"},
  };
  for (const Case& c : cases) {
    for (std::string sub : {"gram", "avatars"}) {
      SCOPED_TRACE(c.name + " " + sub);
      FakeServer srv;
      srv.on("GET", "/img/" + kStem + "_small.jpg", c.reply);
      TempDir dir;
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

TEST(HubPicture, PicturesUpTo8KArriveAtTheirOwnSize) {
  // A 4K snap or post picture by id and by stem, and an 8K one (standing, so the budget is the
  // area, not the width) written owner-only through the streamed encoder.
  struct Case {
    std::string name;
    int w, h;
    bool byId;
  };
  const std::string id = "aaaaaaaaaaa1";
  for (const Case& c : {Case{"4k_stem", 3840, 2160, false}, Case{"4k_id", 3840, 2160, true},
                        Case{"8k_portrait_id", 4320, 7680, true}}) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    Reply pic = pictureReply(c.w == 3840 ? solidPNG(c.w, c.h, {10, 200, 30, 255}) : blankPNG(c.w, c.h));
    srv.on("GET", "/img/" + kStem + "_small.jpg", pic);
    srv.on("GET", "/api/blinkly/img", pic);
    TempDir dir;
    DecodeSlots slots;
    auto got = c.byId ? idPicture(hubAt(srv), dir.path(), {"blinkly", id, "/api/blinkly/img?id=" + id, 12 << 20}, &slots)
                      : hubPicture(hubAt(srv), dir.path(), "gram", kStem, &slots);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, fmt::format("{}/{}_{}x{}.png", c.byId ? "blinkly" : "gram", c.byId ? id : kStem, c.w, c.h));
    auto back = readImageFile(dir.path() / *got);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->width(), c.w);
    EXPECT_EQ(back->height(), c.h);
    EXPECT_EQ(back->at(c.w - 1, c.h - 1)[1], c.w == 3840 ? 200 : 0);
  }
}

TEST(HubPicture, RefusedPictureIsNotFetchedAgainUntilItChanges) {
  Reply missing;
  missing.status = 404;
  missing.body = R"({"error":"gone"})";
  Reply broken;
  broken.status = 500;
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"not_found", missing},
      {"server_error", broken},
      {"undecodable", pictureReply("this is not a picture")},
      {"over_8k", pictureReply(blankPNG(7681, 4320))},
      {"over_the_byte_cap", pictureReply(std::string((12 << 20) + 1, 'x'))},
  };
  const std::string ids[] = {"aaaaaaaaaaa1", "bbbbbbbbbbb2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.on("GET", "/img/" + kStem + "_small.jpg", c.reply);
    srv.on("GET", "/api/blinkly/img", c.reply);
    TempDir dir;
    PictureIndex index;
    auto snap = [&](const std::string& id) {
      return idPicture(hubAt(srv), dir.path(), {"blinkly", id, "/api/blinkly/img?id=" + id, 12 << 20}, nullptr,
                       &index);
    };
    auto first = snap(ids[0]);
    ASSERT_FALSE(first.has_value());
    auto again = snap(ids[0]);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), first.error().message());
    EXPECT_EQ(srv.received().size(), 1u) << "a refused picture is asked for once";
    // A different picture (a new id or stem) is asked for; so is the same one for another folder.
    EXPECT_FALSE(snap(ids[1]).has_value());
    EXPECT_FALSE(hubPicture(hubAt(srv), dir.path(), "gram", kStem, nullptr, &index).has_value());
    EXPECT_FALSE(hubPicture(hubAt(srv), dir.path(), "gram", kStem, nullptr, &index).has_value());
    EXPECT_FALSE(hubPicture(hubAt(srv), dir.path(), "stories", kStem, nullptr, &index).has_value());
    EXPECT_EQ(srv.received().size(), 4u);
    EXPECT_TRUE(names(dir.path() / "blinkly").empty());
  }
}

TEST(HubPicture, FailedExchangeIsTriedAgain) {
  // No answer says nothing about the picture: the next sync asks again.
  TempDir dir;
  PictureIndex index;
  Config closed;
  closed.hubURL = "http://127.0.0.1:1";
  auto got = hubPicture(closed, dir.path(), "gram", kStem, nullptr, &index);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(index.refusal(slashPath(dir.path() / "gram"), "http://127.0.0.1:1/img/" + kStem + "_small.jpg"));
  EXPECT_EQ(hubPicture(closed, dir.path(), "gram", kStem, nullptr, &index).error().kind(), got.error().kind());
}

TEST(PictureIndex, RemembersABoundedNumberOfRefusals) {
  PictureIndex index;
  auto url = [](size_t i) { return "http://hub/img/" + std::to_string(i); };
  for (size_t i = 0; i <= kMaxRefusedPictures; ++i) index.refuse("f", url(i), Error("picture: 404"));
  index.refuse("f", url(5), Error("picture: 404"));  // again: still one entry, no change of order
  EXPECT_FALSE(index.refusal("f", url(0))) << "the oldest is forgotten";
  EXPECT_EQ(index.refusal("f", url(1)).message(), "picture: 404");
  EXPECT_TRUE(index.refusal("f", url(kMaxRefusedPictures)));
  EXPECT_FALSE(index.refusal("g", url(1))) << "refusals are per folder";
}

TEST(HubPicture, TransportFailureAndNoServer) {
  TempDir dir;
  Config none;
  none.hubURL = "  ";
  auto r = hubPicture(none, dir.path(), "gram", kStem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no server set");

  Config closed;
  closed.hubURL = "http://127.0.0.1:1";
  r = hubPicture(closed, dir.path(), "gram", kStem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(HubPicture, SimultaneousFetchesOfOnePictureAllSucceed) {
  FakeServer srv;
  Reply slow = pictureReply(solidPNG(64, 48, {9, 8, 7, 255}));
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
  EXPECT_EQ(ok.load(), 8);
  // Each folder holds exactly the one finished picture, whole and readable.
  EXPECT_EQ(names(dir.path() / "gram"), std::vector<std::string>{kStem + "_64x48.png"});
  EXPECT_EQ(names(dir.path() / "avatars"), std::vector<std::string>{kStem + "_r.png"});
  auto sized = readImageFile(dir.path() / "gram" / (kStem + "_64x48.png"));
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->at(63, 47)[0], 9);
  EXPECT_TRUE(readImageFile(dir.path() / "avatars" / (kStem + "_r.png")).has_value());
}

// ---- round avatars ----

TEST(RoundAvatar, CircleMaskAndCentredSquare) {
  // Three 100-pixel bands: only the middle one (the centred square) may show.
  Image src = picture(300, 100, [](int x, int) -> RGBA {
    if (x < 100) return {0, 0, 255, 255};
    if (x < 200) return {255, 0, 0, 255};
    return {0, 255, 0, 255};
  });
  Image out = roundAvatar(src, 192);
  ASSERT_EQ(out.width(), 192);
  ASSERT_EQ(out.height(), 192);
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
  Image out = roundAvatar(big.sub(4, 4, 10, 10), 6);
  EXPECT_EQ(out.at(3, 3)[2], 200);
  EXPECT_EQ(out.at(3, 3)[0], 0);
}

// ---- sweeping ----

TEST(CleanFolder, DeletesOnlyOldFilesOfItsOwn) {
  TempDir dir;
  ManualTime clock;
  auto old = dir.write("pics/0123456789abcdef_10x20.png", "o");
  auto other = dir.write("pics/fedcba9876543210.ogv", "n");
  auto part = dir.write("pics/fedcba9876543210.ogv.part", "p");
  auto tmp = dir.write("pics/0123456789abcdef_r.png.1a.2b.tmp", "t");
  auto foreign = dir.write("pics/notes.png", "someone else's");
  fs::create_directories(dir.path() / "pics" / "oldsub" / "inner");
  fs::create_directories(dir.path() / "pics" / "emptysub");
  // 47 hours on: nothing is older than 48 hours yet.
  clock.advance(std::chrono::hours(47));
  cleanFolder(dir.path() / "pics", std::chrono::hours(48), clock);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir.path() / "pics" / "emptysub"));
  // A clock set back makes every file look new.
  clock.stepWall(-std::chrono::hours(100));
  cleanFolder(dir.path() / "pics", std::chrono::hours(48), clock);
  EXPECT_TRUE(fs::exists(old));
  clock.stepWall(std::chrono::hours(100));

  clock.advance(std::chrono::hours(3));
  cleanFolder(dir.path() / "pics", std::chrono::hours(48), clock);
  for (const auto& p : {old, other, part, tmp}) EXPECT_FALSE(fs::exists(p)) << p;
  // Only the cache's own files go: other names and folders stay.
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(dir.path() / "pics" / "emptysub"));
  EXPECT_TRUE(fs::exists(dir.path() / "pics" / "oldsub"));
  cleanFolder(dir.path() / "missing", std::chrono::hours(1), clock);
}

// The folder moved to another disk and replaced by a link: the cache's own names there are
// swept through it, the player's files stay, and a link inside is never followed.
TEST(CleanFolder, SweepsOnlyOwnNamesThroughALinkedFolder) {
  TempDir dir;
  ManualTime clock;
  auto theirs = dir.write("victim/holiday.png", "theirs");
  auto cached = dir.write("victim/0123456789abcdef_10x20.png", "ours");
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "gram");
  auto linkedFile = dir.write("real/0123456789abcdef_r.png", "x");
  fs::remove(linkedFile);
  fs::create_symlink(theirs, linkedFile);
  clock.advance(std::chrono::hours(24 * 60));
  cleanFolder(dir.path() / "gram", std::chrono::hours(48), clock);
  cleanFolder(dir.path() / "real", std::chrono::hours(48), clock);
  EXPECT_EQ(test::slurp(theirs), "theirs");
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(fs::is_symlink(linkedFile));
}

}  // namespace
}  // namespace tl
