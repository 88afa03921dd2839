// Clip posts: the frames the mod saved in the game folder reach the hub as one form of JPEG frames,
// or nothing is posted at all.
#include "apps/clips.h"

#include <gtest/gtest.h>

#include "../hub/hub_world.h"
#include "../hub/media_helpers.h"
#include "core/image.h"
#include "core/jpeg.h"

namespace tl {
namespace {

using test::FakeHub;
using test::FormPart;
using test::HubWorld;
using test::Received;
using test::reply;

using Fields = std::vector<Field>;

// The accepted text is returned trimmed but otherwise as typed, so "1e1" stays "1e1" and is not
// rewritten as 10. Zero, negative, non-finite, overflowing, hexadecimal and unreadable input falls
// back to "3".
TEST(ClipRate, FiniteNumbersAboveZeroPassTrimmed) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"12.5", "12.5"}, {" 12.5 ", "12.5"}, {"1e1", "1e1"}, {"24", "24"}, {"0", "3"},     {"-2", "3"},
      {"fast", "3"},    {"", "3"},          {"NaN", "3"},   {"inf", "3"}, {"1e999", "3"}, {"0x10", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipRate(c.in), c.want) << c.in;
}

// Sets up a hub that accepts posts and a clip folder inside the game folder. A test writes
// numbered PNG frames, sends them with post(), then takes the received form apart with partsOf(),
// textsOf() and framesOf().
struct ClipPost : ::testing::Test, HubWorld {
  Config host = withHost();
  // This must lie under the game folder, as clips from elsewhere are refused.
  std::filesystem::path clipDir = game / "clips" / "c1";

  // The default answer is success; a test that needs a failure registers its own reply for the
  // same path afterwards.
  ClipPost() {
    fake.server().on("POST", "/api/posts", reply(200, R"({"id":"post-9","kind":"gram","author":{"id":"p1"}})"));
  }
  // Frames first..last, each w x h, coloured by its number.
  void frames(int first, int last, int w = 1708, int h = 960) {
    // The red value is the frame number times 20, so frame 3 has 60. It is stored in one byte and
    // wraps from frame 13 on (260 becomes 4), so only low numbers can be told apart by colour.
    for (int i = first; i <= last; ++i)
      tmp.write((std::filesystem::relative(clipDir, tmp.path()) / fmt::format("f{:03}.png", i)).string(),
                test::solidPNG(w, h, {uint8_t(i * 20), 40, 200, 255}));
  }
  // Appends this fixture's folder to the given fields, so a test that needs another folder has to
  // call ask() directly. With a player in "as", the request is made in that player's name.
  std::pair<Error, Response> post(Fields f, const std::string& as = "") {
    f.push_back({"dir", clipDir.string()});
    if (!as.empty()) {
      f.push_back({"as", as});
      f.push_back({"asName", "Bob"});
    }
    return ask(host, "clipPost", std::move(f));
  }
  std::vector<Received> posts() { return fake.to("/api/posts"); }
  static std::vector<FormPart> partsOf(const Received& r) { return test::formParts(r.header("content-type"), r.body); }
  // A form part without a file name is a text field. The map drops the order and keeps the last
  // value of a repeated name.
  static std::map<std::string, std::string> textsOf(const std::vector<FormPart>& parts) {
    std::map<std::string, std::string> t;
    for (const auto& p : parts)
      if (p.file.empty()) t[p.name] = p.data;
    return t;
  }
  // Parts with a file name are the frames, kept in the order they were sent, which is what the
  // order checks rely on.
  static std::vector<FormPart> framesOf(const std::vector<FormPart>& parts) {
    std::vector<FormPart> f;
    for (const auto& p : parts)
      if (!p.file.empty()) f.push_back(p);
    return f;
  }
  // Counts log lines that contain the text, so a shorter text such as "clip posted" matches a clip
  // of any length.
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& l : state().logCopy())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

// Frames of 1708 x 960 must arrive at half size, 854 x 480, and the text fields must arrive
// unchanged, including a caption with quotes in it.
TEST_F(ClipPost, SendsEveryFrameShrunkAsJPEGInOneForm) {
  frames(1, 3);
  auto [err, res] = post({{"frames", "3"},
                          {"fps", "12.5"},
                          {"kind", "book"},
                          {"caption", "Harvest \"day\""},
                          {"audience", "friends"},
                          {"place", "North field"},
                          {"tags", "corn,combine"}});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.fields.size(), 1u);
  EXPECT_EQ(res.fields[0].name, "id");
  EXPECT_EQ(res.fields[0].value, "post-9");
  ASSERT_EQ(posts().size(), 1u);
  // The sender is the host, so the call carries the host's hub token.
  const Received r = posts()[0];
  EXPECT_EQ(r.header("authorization"), "Bearer " + host.hubToken);
  auto parts = partsOf(r);
  ASSERT_FALSE(parts.empty()) << "a whole form";
  EXPECT_EQ(textsOf(parts), (std::map<std::string, std::string>{{"kind", "book"},
                                                                {"caption", "Harvest \"day\""},
                                                                {"fps", "12.5"},
                                                                {"audience", "friends"},
                                                                {"place", "North field"},
                                                                {"tags", "corn,combine"}}));
  auto fr = framesOf(parts);
  ASSERT_EQ(fr.size(), 3u);
  for (size_t i = 0; i < fr.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fr[i].name, "frame");
    // The names in the form are numbered anew with four digits and a jpg ending: f001.png on disk
    // is sent as f0001.jpg.
    EXPECT_EQ(fr[i].file, fmt::format("f{:04}.jpg", i + 1));
    auto info = imageInfo(fr[i].data);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, ImageFormat::JPEG);
    EXPECT_EQ(info->width, 854);
    EXPECT_EQ(info->height, 480);
    // Frame by frame, in order: each keeps its own colour.
    auto img = decodeImage(fr[i].data);
    ASSERT_TRUE(img.has_value());
    // JPEG is lossy, hence the tolerance of 6. Neighbouring frames are 20 apart, so a swapped pair
    // would still be noticed.
    EXPECT_NEAR(int(img->at(400, 200)[0]), int((i + 1) * 20), 6);
  }
  EXPECT_EQ(logged("clip posted: 3 frames at 12.5 fps"), 1);
}

// The last two crop values are fractions of the frame's width and height: 400 x 0.5 gives 200 and
// 200 x 0.5 gives 100. The result is smaller than the size limit and must not be enlarged.
TEST_F(ClipPost, CropAppliesToEveryFrameAndSmallFramesKeepTheirSize) {
  frames(1, 2, 400, 200);
  auto [err, res] = post({{"frames", "2"}, {"crop", "0.25,0.5,0.5,0.5"}});
  ASSERT_FALSE(err) << err.message();
  auto fr = framesOf(partsOf(posts().at(0)));
  ASSERT_EQ(fr.size(), 2u);
  for (const auto& f : fr) {
    auto info = imageInfo(f.data);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 200);
    EXPECT_EQ(info->height, 100);
  }
}

// A clip needs at least two frames in an unbroken run from number 1. The announced count is only
// an upper bound: 10 announced with 6 on disk sends 6, and a missing frame 4 leaves 1 to 3.
// Without frame 1 or 2 the run is too short, and the request fails.
TEST_F(ClipPost, FrameCountRules) {
  struct Case {
    const char* what;
    int onDisk;
    std::string frames;
    std::vector<int> missing;
    int sent;  // frames posted; -1: the request fails with err
    std::string err;
  } cases[] = {
      {"one frame announced", 5, "1", {}, -1, "that clip has no frames"},
      {"unreadable count", 5, "many", {}, -1, "that clip has no frames"},
      {"shorter than announced", 6, "10", {}, 6, ""},
      {"frame 2 missing", 6, "10", {2}, -1, "that clip's frames are gone"},
      {"frame 1 missing", 6, "10", {1}, -1, "that clip's frames are gone"},
      {"a gap ends the clip", 6, "6", {4}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Frames left from an earlier case would fill the gaps this one needs, so the folder is
    // emptied first.
    std::filesystem::remove_all(clipDir);
    frames(1, c.onDisk, 16, 9);
    for (int m : c.missing) std::filesystem::remove(clipDir / fmt::format("f{:03}.png", m));
    // Posts of earlier cases must not count towards this one.
    fake.server().clearLog();
    auto [err, res] = post({{"frames", c.frames}});
    if (c.sent < 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.err);
      EXPECT_TRUE(posts().empty()) << "nothing posted";
    } else {
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(posts().size(), 1u);
      EXPECT_EQ(framesOf(partsOf(posts()[0])).size(), size_t(c.sent));
      // No rate was given, so the default of 3 applies. The two successful cases send 6 and 3
      // frames, so each message occurs once even in a log shared by the whole test.
      EXPECT_EQ(logged(fmt::format("clip posted: {} frames at 3 fps", c.sent)), 1);
    }
  }
}

TEST_F(ClipPost, AtMost600Frames) {
  // With 602 frames on disk and 900 announced, only the cap can stop the clip at 600.
  frames(1, 602, 4, 4);
  auto [err, res] = post({{"frames", "900"}, {"fps", "fast"}, {"kind", "Book"}});
  ASSERT_FALSE(err) << err.message();
  auto parts = partsOf(posts().at(0));
  auto fr = framesOf(parts);
  ASSERT_EQ(fr.size(), 600u);
  EXPECT_EQ(fr.back().file, "f0600.jpg");
  EXPECT_EQ(textsOf(parts)["fps"], "3");
  EXPECT_EQ(textsOf(parts)["kind"], "gram") << "only the exact text book is the social feed";
}

TEST_F(ClipPost, RefusesWhatIsNotAClipOfTheGameFolder) {
  frames(1, 3, 16, 9);
  // Outside the game folder, by path or through a link.
  tmp.write("elsewhere/f001.png", test::solidPNG(4, 4, {1, 2, 3, 255}));
  tmp.write("elsewhere/f002.png", test::solidPNG(4, 4, {1, 2, 3, 255}));
  std::error_code ec;
  // The link itself lies inside the game folder but leads out of it, so comparing the path's text
  // would not be enough to refuse it.
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", game / "linked", ec);
  ASSERT_FALSE(ec);
  // Frames that are not pictures.
  tmp.write("game/broken/f001.png", "not a picture");
  tmp.write("game/broken/f002.png", "not a picture");
  struct Case {
    std::string dir, err;
  } cases[] = {
      {(tmp.path() / "elsewhere").string(), "that picture can't be sent"},
      {(game / ".." / "elsewhere").string(), "that picture can't be sent"},
      {(game / "linked").string(), "that picture can't be sent"},
      {"clips/c1", "that picture can't be sent"},  // relative
      {(game / "broken").string(), "frame 1 can't be read"},
      {"   ", "that clip has no frames"},
  };
  for (const auto& c : cases) {
    // post() is not used here because it would add its own folder to the request.
    auto [err, res] = ask(host, "clipPost", {{"dir", c.dir}, {"frames", "3"}});
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.message(), c.err) << c.dir;
  }
  // One check after the loop covers all six refusals, since none of them may post.
  EXPECT_TRUE(posts().empty());
}

// The frames are good and the folder is allowed, so the other player is the sole reason for the
// refusal.
TEST_F(ClipPost, OnlyTheHostPostsClips) {
  frames(1, 3, 16, 9);
  auto [err, res] = post({{"frames", "3"}}, "bob");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrKind::NoPictures);
  EXPECT_EQ(err.message(), "pictures only work for the player running Tillvale Link");
  EXPECT_TRUE(posts().empty());
}

// The hub's error text becomes the request's error, and neither a success line in the log nor an
// id may appear.
TEST_F(ClipPost, AHubFailureIsTheAnswer) {
  frames(1, 2, 16, 9);
  fake.server().on("POST", "/api/posts", reply(413, R"({"error":"that clip is too long"})"));
  auto [err, res] = post({{"frames", "2"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "that clip is too long");
  EXPECT_EQ(logged("clip posted"), 0);
  EXPECT_TRUE(res.fields.empty());
}

}  // namespace
}  // namespace tl
