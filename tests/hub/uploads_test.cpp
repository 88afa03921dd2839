/*
 * Checks the way from a picture named in a player's request to the bytes of an upload form.
 * gamePicture decides whether a path lies inside the game folder, and pictureTaker applies the
 * same confinement to a request field, adding the rule that only the host may send pictures. The
 * resulting path and crop go to readPicture, which gives back either the file's own bytes or a
 * newly cut image, and uploadForm packs such pairs with text fields into one multipart body. Each
 * test builds its own temporary folder with real files and links, so the cases run against the
 * actual file system.
 */
#include "hub/uploads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http.h"
#include "core/png.h"
#include "core/text.h"
#include "platform/paths.h"
#include "request/documents.h"
#include "hub/media_helpers.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace test;  // the media helpers, FakeServer, Reply, TempDir

// ---- pictures the player sends ----

TEST(GamePicture, StaysInsideTheGameFolder) {
  TempDir tmp;
  fs::path game = tmp.path() / "My Games" / "FS25";
  fs::create_directories(game / "screenshots");
  fs::create_directories(tmp.path() / "outside");
  tmp.write("outside/secret.png", "s");
  std::error_code ec;
  // Both links must really exist, hence the asserts on ec. Without them the two link cases below
  // would name plain missing files inside the folder, and the test would no longer show that links
  // are followed before the containment check.
  fs::create_directory_symlink(tmp.path() / "outside", game / "link", ec);
  ASSERT_FALSE(ec);
  fs::create_symlink(tmp.path() / "outside" / "secret.png", game / "screenshots" / "alias.png", ec);
  ASSERT_FALSE(ec);

  // None of the accepted pictures is ever created on disk, so the check has to judge a path
  // without requiring the file to exist. Whether it can be read is left to readPicture.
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
      // Letter case names another folder only where the file system tells case apart.
      {asciiLower(g) + "/screenshots/h.png", platform::namesIgnoreCase()},
  };
  // Each refusal carries the same message, whatever the cause, and an accepted path comes back
  // absolute. The path is printed on failure because the loop gives no other hint of which case
  // broke.
  for (const Case& c : cases) {
    auto r = gamePicture(game, c.p);
    EXPECT_EQ(r.has_value(), c.ok) << c.p;
    if (!r) {
      EXPECT_EQ(r.error().message(), "that picture can't be sent") << c.p;
    } else {
      EXPECT_TRUE(r->is_absolute());
    }
  }
  // The returned path is already normalised: "screenshots/../e.png" becomes "e.png" directly under
  // the game folder, so callers never see the dot-dot steps.
  auto normal = gamePicture(game, g + "/screenshots/../e.png");
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(*normal, game / "e.png");
  // With no game folder known there is nothing to be inside of, so even a well-formed picture path
  // is refused.
  EXPECT_FALSE(gamePicture("", g + "/screenshots/a.png").has_value());
}

// The mod run through Proton names pictures as Windows sees them; the same rules then hold.
TEST(GamePicture, WindowsFormPathsInsideAProtonPrefix) {
  TempDir tmp;
  // The prefix is recognised from the game folder's own location, since gamePicture gets no other
  // hint. No "c:" or "z:" link is made under dosdevices, so those two drives must resolve without
  // one, while D: and E: depend on the links below.
  const fs::path pfx = tmp.path() / "steamapps" / "compatdata" / "2300320" / "pfx";
  const fs::path game = pfx / "drive_c" / "users" / "steamuser" / "Documents" / "My Games" / "FarmingSimulator2025";
  fs::create_directories(game / "screenshots");
  fs::create_directories(tmp.path() / "outside");
  fs::create_directories(pfx / "dosdevices");
  std::error_code ec;
  fs::create_directory_symlink(tmp.path() / "outside", game / "link", ec);
  ASSERT_FALSE(ec);
  // Drive D: of the prefix is the steamuser's Documents folder.
  fs::create_directory_symlink(pfx / "drive_c" / "users" / "steamuser" / "Documents", pfx / "dosdevices" / "d:", ec);
  ASSERT_FALSE(ec);
  // E: exists as a drive but leads out of the game folder, so it tests containment after mapping.
  // F: in the table has no link at all and tests a failed mapping.
  fs::create_directory_symlink(tmp.path() / "outside", pfx / "dosdevices" / "e:", ec);
  ASSERT_FALSE(ec);

  std::string z = "Z:" + game.string();  // the game folder through drive Z, Windows-style
  std::replace(z.begin(), z.end(), '/', '\\');
  const std::string docs = "C:\\users\\steamuser\\Documents\\My Games\\FarmingSimulator2025";
  const std::string outside = (tmp.path() / "outside").string();
  struct Case {
    std::string p;
    bool ok;
  } cases[] = {
      {docs + "\\screenshots\\a.png", true},
      {"c:\\users\\steamuser\\Documents\\My Games\\FarmingSimulator2025\\screenshots\\a.png", true},
      {"C:/users/steamuser/Documents/My Games/FarmingSimulator2025/screenshots/a.png", true},
      {z + "\\screenshots\\a.png", true},
      {"z:" + game.string() + "/screenshots/a.png", true},
      {"D:\\My Games\\FarmingSimulator2025\\screenshots\\a.png", true},
      {game.string() + "/screenshots/a.png", true},  // a Linux path still does
      {"C:\\users\\..\\..\\..\\etc\\passwd.png", false},
      {"C:\\users\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\etc\\passwd.png", false},
      {docs + "\\..\\a.png", false},
      {docs + "\\screenshots\\..\\..\\FarmingSimulator2025x\\a.png", false},
      {docs + "\\link\\secret.png", false},  // a link inside leading out
      {"Z:\\etc\\passwd.png", false},
      {"Z:" + outside + "\\secret.png", false},
      {z + "\\..\\a.png", false},
      {"E:\\secret.png", false},  // a drive that is not the game's
      {"F:\\a.png", false},       // a drive the prefix does not have
      {"C:a.png", false},
      {docs + "\\screenshots\\a.gif", false},
  };
  // All accepted spellings must give the identical native path, not merely some path that reaches
  // the same file. The D: case, for example, may not come back as a path through dosdevices.
  for (const Case& c : cases) {
    auto r = gamePicture(game, c.p);
    EXPECT_EQ(r.has_value(), c.ok) << c.p;
    if (r) {
      EXPECT_EQ(*r, game / "screenshots" / "a.png") << c.p;
    } else {
      EXPECT_EQ(r.error().message(), "that picture can't be sent") << c.p;
    }
  }

  // A game folder outside any prefix maps nothing: a Windows-form path names no file here.
  const fs::path native = tmp.path() / "home" / "Documents" / "My Games" / "FarmingSimulator2025";
  fs::create_directories(native / "screenshots");
  EXPECT_FALSE(gamePicture(native, "C:\\users\\steamuser\\Documents\\My Games\\FarmingSimulator2025\\screenshots\\a.png"));
  // The part after "Z:" is a correct path into this very folder, yet it is refused: drive letters
  // mean something only when the game folder sits in a prefix.
  std::string zNative = "Z:" + native.string() + "/screenshots/a.png";
  EXPECT_FALSE(gamePicture(native, zNative));
}

TEST(ReadPicture, CropRule) {
  TempDir dir;
  // 400 x 200, every pixel telling its own position.
  Image src = picture(400, 200, [](int x, int y) { return RGBA{uint8_t(x % 256), uint8_t(x / 256), uint8_t(y), 255}; });
  fs::path file = dir.write("shot.png", png(src));
  const std::string raw = test::slurp(file);

  // A crop is "x,y,width,height" in fractions of the picture, with y counted from the bottom edge.
  // For 400 x 200, "0.25, 0.5, 0.5, 0.5" starts at column 100 and covers the upper half, so its
  // top row is 0; "0,0,0.5,0.5" covers the lower half, so its top row is 100. The 0.005 case would
  // be 2 pixels wide and is ignored, although UploadForm below accepts a 2-pixel cut from a
  // 4-pixel picture: the limit is not a pixel count.
  struct Case {
    std::string crop;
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
      // Comparing with the raw file shows that nothing was re-encoded; a decode and encode round
      // trip could keep the pixels and still change the bytes.
      EXPECT_EQ(*r, raw);
      continue;
    }
    auto img = decodeImage(*r);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->width(), c.w);
    ASSERT_EQ(img->height(), c.h);
    // Corners are taken from the image's own bounds, as a decoded picture need not start at 0,0.
    // The maximums are exclusive, hence the minus one.
    const uint8_t* tl = img->at(img->minX, img->minY);
    // Red holds the column modulo 256 and green the number of full 256s, as 400 columns don't fit
    // in one byte: column 360 is stored as 104 and 1, and 104 + 256 gives 360 again. Rows stay
    // below 200 and need only blue.
    EXPECT_EQ(tl[0] + 256 * tl[1], c.x0);
    EXPECT_EQ(tl[2], c.y0);
    const uint8_t* br = img->at(img->maxX - 1, img->maxY - 1);
    EXPECT_EQ(br[0] + 256 * br[1], c.x0 + c.w - 1);
    EXPECT_EQ(br[2], c.y0 + c.h - 1);
  }
}

TEST(ReadPicture, UndecodableAndMissingFiles) {
  TempDir dir;
  // A crop that can't be applied is not an error: the bytes go out unchanged, and the crop is
  // dropped.
  fs::path junk = dir.write("notes.jpg", "not really a jpeg");
  auto r = readPicture({junk, "0.25,0.25,0.5,0.5"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "not really a jpeg");

  // A picture too large to decode is sent as it is rather than expanded.
  fs::path huge = dir.write("huge.png", hugeHeaderPNG(30000, 30000));
  r = readPicture({huge, "0.25,0.25,0.5,0.5"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, test::slurp(huge));

  // Messages name only the file, not its folder, so the player's directory layout doesn't leak
  // into them.
  r = readPicture({dir.path() / "sub" / "gone.png", ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "picture not found: gone.png");

  // A file too large to read says so (a sparse file: no disk space is used).
  fs::path vast = dir.write("vast.jpg", "");
  // One byte over 64 MiB (67108864) is refused, while exactly that size is read below, which pins
  // the limit as inclusive.
  fs::resize_file(vast, (64ull << 20) + 1);
  r = readPicture({vast, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "picture too large: vast.jpg");
  fs::resize_file(vast, 64ull << 20);  // exactly at the limit is read
  r = readPicture({vast, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), size_t(64ull << 20));
}

TEST(UploadForm, TextFieldsAndPictureParts) {
  TempDir dir;
  fs::path jpg = dir.write("photos/Field Day.jpg", "JPEGBYTES");
  fs::path pngFile = dir.write("photos/two.png", png(picture(4, 4, [](int, int) { return RGBA{1, 2, 3, 255}; })));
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
  // Start after the first delimiter and its line break. The line break before each later delimiter
  // belongs to the delimiter, so the search includes it and the part's data ends just before it.
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t next = body.find("\r\n" + delim, pos);
    ASSERT_NE(next, std::string::npos);
    parts.push_back(body.substr(pos, next - pos));
    pos = next + 2 + delim.size();
    // Two dashes right after a delimiter mark the end of the body; otherwise a line break follows,
    // and skipping it lands on the next part's headers.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
  }
  ASSERT_EQ(parts.size(), 4u);
  // A blank line separates headers from data. The whole header block serves as the map key for
  // text parts, so an extra header on a text field would make the lookups below fail.
  auto headersAndData = [](const std::string& p) {
    size_t cut = p.find("\r\n\r\n");
    return std::pair{p.substr(0, cut), p.substr(cut + 4)};
  };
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
  // The crop halves the 4-pixel width to 2, showing that the form applies each picture's own crop.
  EXPECT_EQ(cut->width(), 2);

  // Two forms never share a boundary; a missing picture aborts the whole form.
  auto other = uploadForm({}, {});
  ASSERT_TRUE(other.has_value());
  // The content type carries the boundary, so comparing the two types compares the boundaries.
  EXPECT_NE(other->contentType, form->contentType);
  // The first picture is readable and only the second is missing, yet no partial form is returned.
  auto bad = uploadForm({{"to", "p2"}}, {{"image", {{jpg, ""}, {dir.path() / "nope.png", ""}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "picture not found: nope.png");
}

TEST(PictureTaker, HostOnlyAndConfinedToTheGameFolder) {
  TempDir tmp;
  fs::path game = tmp.path() / "game";
  fs::create_directories(game);
  auto request = [&](std::string as, std::string file) {
    Request r;
    r.id = "r1";
    r.kind = "msgPhoto";
    // An empty name leaves the "as" field out altogether, which must count as the host just like
    // an explicit "host".
    if (!as.empty()) r.fields.push_back({"as", as});
    r.fields.push_back({"file", file});
    r.fields.push_back({"crop", "0,0,0.5,0.5"});
    return r;
  };
  const std::string inside = (game / "pic.png").string();
  for (std::string as : {"", "host"}) {
    // pictureTaker returns a callable that is given the name of the field holding the path. It is
    // called in the same expression, while the temporary request is still alive. The file doesn't
    // exist here: taking a picture only checks the path and passes the crop text on unchanged.
    auto r = pictureTaker(request(as, inside), game)("file");
    ASSERT_TRUE(r.has_value()) << as;
    EXPECT_EQ(r->path, game / "pic.png");
    EXPECT_EQ(r->crop, "0,0,0.5,0.5");
  }
  // The path is the one accepted above, so the refusal comes from the player alone. It has its own
  // error kind, which lets callers tell it from a bad path.
  auto other = pictureTaker(request("p2", inside), game)("file");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(ErrKind::NoPictures));
  EXPECT_EQ(other.error().message(), "pictures only work for the player running Tillvale Link");

  auto outside = pictureTaker(request("host", (tmp.path() / "x.png").string()), game)("file");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "that picture can't be sent");
  // The request has a "file" field but no "image" field, and asking for an absent field is an
  // error rather than an empty path.
  auto unnamed = pictureTaker(request("host", inside), game)("image");
  ASSERT_FALSE(unnamed.has_value());
}

}  // namespace
}  // namespace tl
