#include "media/import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/config.h"
#include "core/digest.h"
#include "core/folders.h"
#include "core/jpeg.h"
#include "core/png.h"
#include "core/text.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A picture of noise (so it does not compress below the size window), with a gentle gradient.
Image noise(int w, int h, uint32_t seed) {
  Image img = Image::make(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      const uint32_t r = rng();
      p[0] = uint8_t(x * 255 / std::max(w, 1) + (r & 31));
      p[1] = uint8_t(y * 255 / std::max(h, 1) + ((r >> 8) & 31));
      p[2] = uint8_t(r >> 16);
      p[3] = 255;
    }
  return img;
}

std::string pngBytes(int w, int h, uint32_t seed) { return encodePNG(noise(w, h, seed)).value(); }
std::string jpegBytes(int w, int h, uint32_t seed) { return encodeJPEG(noise(w, h, seed)).value(); }

// A base time well away from the present, on whole seconds.
const TimePoint kBase = fromUnixSeconds(1'750'000'000);

fs::file_time_type fileTime(TimePoint t) {
  return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(t));
}

fs::path writeAt(const fs::path& p, const std::string& bytes, TimePoint mod) {
  fs::create_directories(p.parent_path());
  {
    platform::OutputFile out;
    EXPECT_FALSE(out.open(p));
    EXPECT_FALSE(out.write(bytes));
    EXPECT_FALSE(out.close());
  }
  fs::last_write_time(p, fileTime(mod));
  return p;
}

// A sparse file of n bytes (the listing looks only at names and sizes).
fs::path sizedAt(const fs::path& p, uint64_t n, TimePoint mod) {
  writeAt(p, "", mod);
  fs::resize_file(p, n);
  fs::last_write_time(p, fileTime(mod));
  return p;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> importsIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& n : namesIn(dir))
    if (n.starts_with("import_")) out.insert(n);
  return out;
}

// The import's file name of a source for the given size, the way the camera roll names it.
std::string importName(const fs::path& p, int w, int h) {
  imgFile f{p, std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(fs::last_write_time(p))),
            fs::file_size(p)};
  return fmt::format("{}_{}x{}.png", importKey(f), w, h);
}

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() { zone_.emplace("UTC"); }
  ImportDeps deps() { return ImportDeps{state_, rec_, clock_, &slots_}; }
  ImportPass pass() { return importInto(deps(), sources(), camera()); }
  std::vector<fs::path> sources() const { return {shots(), dir_ / "home" / "Pictures" / "Screenshots"}; }
  fs::path shots() const { return dir_ / "game" / "screenshots"; }
  fs::path camera() const { return dir_ / "camera"; }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& l : state_.logCopy())
      if (l.find("picture import") != std::string::npos) out.push_back(l);
    return out;
  }

  // The world's folders; OneDrive's is the home folder's OneDrive, as Windows sets it.
  static Folders worldFolders(const fs::path& root) {
    Folders f = test::foldersUnder(root);
    f.oneDrive = f.home / "OneDrive";
    return f;
  }
  TempDir dir_;
  SystemTime clock_;
  State state_{worldFolders(dir_.path())};
  ImportRecord rec_;
  DecodeSlots slots_;

 private:
  std::optional<test::LocalZone> zone_;
};

TEST(ImportSources, OrderAndLeftOut) {
  const fs::path g("/g"), h("/h"), o("/o");
  struct Case {
    const char* name;
    fs::path game, home, oneDrive;
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"all",
       g,
       h,
       o,
       {g / "screenshots", h / "Pictures" / "Screenshots", h / "OneDrive" / "Pictures" / "Screenshots",
        h / "Downloads", o / "Pictures" / "Screenshots"}},
      {"no game folder", {}, h, {},
       {h / "Pictures" / "Screenshots", h / "OneDrive" / "Pictures" / "Screenshots", h / "Downloads"}},
      {"no home folder", g, {}, o, {g / "screenshots", o / "Pictures" / "Screenshots"}},
      {"nothing known", {}, {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(importSources(c.game, c.home, c.oneDrive), c.want) << c.name;
}

TEST_F(ImportTest, CandidatesKeepTheSizeWindowAndTheExtensions) {
  const fs::path s = shots();
  sizedAt(s / "small.png", 7 * 1024, kBase);
  sizedAt(s / "just_below.png", kImportMinBytes - 1, kBase);
  sizedAt(s / "smallest.png", kImportMinBytes, kBase);
  sizedAt(s / "largest.jpg", kImportMaxBytes, kBase);
  sizedAt(s / "just_above.jpg", kImportMaxBytes + 1, kBase);
  sizedAt(s / "huge.jpg", 30ull << 20, kBase);
  sizedAt(s / "upper.JPEG", 9000, kBase);
  sizedAt(s / "anim.gif", 9000, kBase);
  sizedAt(s / "noext", 9000, kBase);
  fs::create_directories(s / "folder.png");
  std::set<std::string> got;
  for (const auto& f : importCandidates({s, dir_ / "missing"})) got.insert(f.path.filename().string());
  EXPECT_EQ(got, (std::set<std::string>{"smallest.png", "largest.jpg", "upper.JPEG"}));
}

TEST_F(ImportTest, CandidatesNewestFirstTiesByLowerCasePathEachPathOnce) {
  const fs::path s = shots();
  sizedAt(s / "b.png", 9000, kBase);
  sizedAt(s / "A.png", 9000, kBase);
  sizedAt(s / "c.png", 9000, kBase);
  sizedAt(s / "new.png", 9000, kBase + 5s);
  sizedAt(s / "old.png", 9000, kBase - 5s);
  // The same folder reached a second time (as through OneDrive), once through a longer path.
  auto files = importCandidates({s, dir_ / "game" / "." / "screenshots"});
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path.filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"new.png", "A.png", "b.png", "c.png", "old.png"}));
  EXPECT_EQ(files[1].size, 9000u);
  EXPECT_EQ(files[1].mod, kBase);
}

TEST_F(ImportTest, KeyIsLocalTimeAndTheFirstFourBytesOfTheSha1) {
  imgFile f{fs::path("/p/shot.png"), kBase + 500ms, 12345};  // 2025-06-15 15:06:40 UTC
  const auto digest = sha1("/p/shot.png|12345|1750000000");
  EXPECT_EQ(importKey(f), "import_20250615_150640_" + hexLower(digest.data(), 4));
  test::LocalZone tz("UTC-2");  // two hours east
  EXPECT_TRUE(startsWith(importKey(f), "import_20250615_170640_"));
}

TEST_F(ImportTest, ShrinksTheLongerSideTo1600AndKeepsSmallerPictures) {
  const fs::path big = writeAt(shots() / "big.jpg", jpegBytes(3840, 2160, 1), kBase);
  const fs::path hd = writeAt(shots() / "hd.png", pngBytes(1280, 720, 2), kBase - 1s);
  const fs::path tall = writeAt(shots() / "tall.JPEG", jpegBytes(900, 2000, 3), kBase - 2s);
  ImportPass p = pass();
  EXPECT_EQ(p.written, 3u);
  EXPECT_EQ(p.skipped, 0u);
  struct Case {
    fs::path src;
    int w, h;
  };
  for (const Case& c : {Case{big, 1600, 900}, Case{hd, 1280, 720}, Case{tall, 720, 1600}}) {
    const fs::path out = camera() / importName(c.src, c.w, c.h);
    ASSERT_TRUE(fs::exists(out)) << out;
    auto info = pngInfo(test::slurp(out));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ImportTest, KeepsTheFortyNewestWithATieAtTheFortiethPlace) {
  // 45 pictures; the 39th to 42nd newest share one time, so the path order decides who stays.
  std::vector<fs::path> all;
  for (int i = 0; i < 45; i++) {
    const bool tied = i >= 38 && i <= 41;
    const TimePoint t = kBase - std::chrono::seconds(tied ? 38 : i);
    // Spread over both sources; the tied ones share a folder, so their names decide.
    const fs::path dir = !tied && i % 2 ? sources()[1] : shots();
    all.push_back(writeAt(dir / fmt::format("shot_{:02}.png", 44 - i), pngBytes(80, 80, uint32_t(i)), t));
  }
  ImportPass first = pass();
  EXPECT_EQ(first.found, 45u);
  EXPECT_EQ(first.kept, 40u);
  EXPECT_EQ(first.written, 40u);

  std::set<std::string> want;
  for (int i = 0; i < 38; i++) want.insert(importName(all[i], 80, 80));
  // Of the tied four (names shot_06 down to shot_03), the two first by path: shot_03, shot_04.
  for (int i = 38; i <= 41; i++) {
    const std::string n = all[i].filename().string();
    if (n == "shot_03.png" || n == "shot_04.png") want.insert(importName(all[i], 80, 80));
  }
  EXPECT_EQ(importsIn(camera()), want);

  // A second pass changes nothing: no decoding, nothing written or deleted.
  const auto before = fs::last_write_time(camera() / *want.begin());
  ImportPass second = pass();
  EXPECT_EQ(second.present, 40u);
  EXPECT_EQ(second.decoded, 0u);
  EXPECT_EQ(second.written, 0u);
  EXPECT_EQ(second.removed, 0u);
  EXPECT_EQ(importsIn(camera()), want);
  EXPECT_EQ(fs::last_write_time(camera() / *want.begin()), before);

  // A new screenshot pushes the oldest kept one out.
  const fs::path fresh = writeAt(shots() / "fresh.png", pngBytes(80, 80, 99), kBase + 10s);
  ImportPass third = pass();
  EXPECT_EQ(third.written, 1u);
  EXPECT_EQ(third.removed, 1u);
  auto now = importsIn(camera());
  EXPECT_TRUE(now.contains(importName(fresh, 80, 80)));
  EXPECT_FALSE(now.contains(importName(shots() / "shot_04.png", 80, 80)));
  EXPECT_EQ(now.size(), 40u);
}

TEST_F(ImportTest, BadHeadersAreNeverDecodedAndSkippedPicturesAreNotLogged) {
  // A header that says 5000 x 10000 (50 megapixels): refused before any pixel is decoded.
  std::string huge = pngBytes(64, 64, 7);
  const uint32_t w = 5000, h = 10000;
  for (int i = 0; i < 4; i++) {
    huge[16 + i] = char(w >> (24 - 8 * i));
    huge[20 + i] = char(h >> (24 - 8 * i));
  }
  writeAt(shots() / "huge.png", huge, kBase);
  writeAt(shots() / "text.png", std::string(9000, 'x'), kBase - 1s);
  writeAt(shots() / "anim.png", "GIF89a" + std::string(9000, '\0'), kBase - 2s);
  ImportPass p = pass();
  EXPECT_EQ(p.kept, 3u);
  EXPECT_EQ(p.decoded, 0u);
  EXPECT_EQ(p.skipped, 3u);
  EXPECT_TRUE(importsIn(camera()).empty());

  // A JPEG cut in half: its header is fine, its data is not.
  const std::string jpeg = jpegBytes(256, 256, 8);
  const fs::path cut = writeAt(shots() / "cut.jpg", jpeg.substr(0, jpeg.size() / 2), kBase + 1s);
  ASSERT_GE(fs::file_size(cut), kImportMinBytes);
  p = pass();
  EXPECT_EQ(p.decoded, 1u);
  EXPECT_EQ(p.skipped, 4u);
  EXPECT_EQ(p.written, 0u);

  // Skipped pictures are neither reported nor logged: the log would carry the player's paths.
  (void)pass();
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(ImportTest, FindsAJpegHeaderBehindLargeMetadata) {
  // An APP segment of 60 KiB (a camera's thumbnail) before the frame header.
  const std::string jpeg = jpegBytes(320, 200, 9);
  std::string meta = "\xFF\xE1";
  const size_t len = 60 * 1024;
  meta += char(len >> 8);
  meta += char(len & 0xFF);
  meta += std::string(len - 2, 'm');
  std::string padded = jpeg.substr(0, 2) + meta + meta + jpeg.substr(2);
  const fs::path p = writeAt(shots() / "meta.jpg", padded, kBase);
  EXPECT_EQ(pass().written, 1u);
  EXPECT_TRUE(fs::exists(camera() / importName(p, 320, 200)));
}

TEST_F(ImportTest, CleansUpByKeyAndLeavesOtherFilesAlone) {
  const fs::path keep = writeAt(shots() / "keep.png", pngBytes(80, 80, 1), kBase);
  fs::create_directories(camera());
  const std::string kept = importName(keep, 80, 80);
  // The wanted picture under another size still counts as present (recognised by its key).
  const std::string keptOtherSize = kept.substr(0, kept.size() - std::string("_80x80.png").size()) + "_1x1.png";
  for (const std::string& n : {keptOtherSize, std::string("import_old.png"), std::string("photo.png"),
                               std::string("import_20200101_000000_deadbeef_10x10.png"),
                               std::string("import_a_b_c.png"), std::string("import_x.jpg")})
    writeAt(camera() / n, "x", kBase);
  fs::create_directories(camera() / "import_dir_a_b_c.png");
  ImportPass p = pass();
  EXPECT_EQ(p.present, 1u);
  EXPECT_EQ(p.written, 0u);
  EXPECT_EQ(p.removed, 3u);
  EXPECT_EQ(namesIn(camera()), (std::set<std::string>{keptOtherSize, "photo.png", "import_x.jpg",
                                                      "import_dir_a_b_c.png"}));
}

TEST_F(ImportTest, AChangedSourceIsWrittenAgainUnderItsNewKey) {
  const fs::path src = writeAt(shots() / "shot.png", pngBytes(80, 80, 1), kBase);
  EXPECT_EQ(pass().written, 1u);
  const std::string old = importName(src, 80, 80);
  writeAt(src, pngBytes(80, 80, 2), kBase + 30s);
  ImportPass p = pass();
  EXPECT_EQ(p.written, 1u);
  EXPECT_EQ(p.removed, 1u);
  EXPECT_EQ(importsIn(camera()), (std::set<std::string>{importName(src, 80, 80)}));
  EXPECT_NE(importName(src, 80, 80), old);
  // Once its source is gone, so is the import.
  fs::remove(src);
  EXPECT_EQ(pass().removed, 1u);
  EXPECT_TRUE(importsIn(camera()).empty());
}

TEST_F(ImportTest, TickUsesTheGameFolderTheHomeFolderAndTheSwitch) {
  const fs::path game = dir_ / "game";
  const fs::path home = dir_ / "home";
  // OneDrive's screenshots are the home folder's OneDrive ones: imported once.
  ASSERT_EQ(state_.folders.oneDrive, home / "OneDrive");
  const fs::path a = writeAt(game / "screenshots" / "a.png", pngBytes(80, 80, 1), kBase);
  const fs::path b = writeAt(home / "OneDrive" / "Pictures" / "Screenshots" / "b.png", pngBytes(80, 80, 2), kBase - 1s);
  const fs::path cam = modDataFolder(game) / kImportFolder;
  fs::create_directories(cam);
  writeAt(cam / "import_old.png", "x", kBase);
  {
    Lock l(state_.mu);
    state_.game = game.string();
    state_.gameOK = true;
    state_.cfg.noImport = true;
  }
  importTick(deps());
  EXPECT_EQ(namesIn(cam), (std::set<std::string>{"import_old.png"}));
  {
    Lock l(state_.mu);
    state_.cfg.noImport = false;
  }
  importTick(deps());
  EXPECT_EQ(namesIn(cam), (std::set<std::string>{importName(a, 80, 80), importName(b, 80, 80)}));
  // Without a game folder nothing happens.
  {
    Lock l(state_.mu);
    state_.gameOK = false;
  }
  fs::remove(a);
  importTick(deps());
  EXPECT_EQ(namesIn(cam).size(), 2u);
}

}  // namespace
}  // namespace tl
