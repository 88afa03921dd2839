/*
 * Follows the search for the game folder from raw VDF text to a chosen path: library paths are
 * read from the text, candidates are built from the Steam roots of a home folder, one of them is
 * picked, and paths in Windows form are mapped into its prefix. The layouts are real folders and
 * links in a temporary home, made new for each case so that none can affect the next. The expected
 * paths come from inLibrary, so a case states only its libraries and their order.
 */
#include "core/proton.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/folders.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

// Holds what a reader has to step over to reach the two paths: tabs, a comment line, an empty
// label and a nested block whose keys are numbers.
constexpr const char* kTwoLibraries = R"("libraryfolders"
{
	"0"
	{
		"path"		"/steam/root"
		"label"		""
		"contentid"		"123"
		"apps"
		{
			"2300320"		"41234567890"
		}
	}
	// a second drive
	"1"
	{
		"path"		"/mnt/games/Steam Library"
		"label"		"games"
	}
}
)";

// A fault anywhere empties the whole result, even when a path was complete before it: in "unclosed
// brace" the value /x is read in full, but one of the two open braces is never closed, so the list
// is empty. Keys match in either case (PATH), names and braces may stand without quotes, and a
// backslash in a string escapes the next character.
TEST(VdfLibraryPaths, ReadsThePathValuesOfWellFormedFilesOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"two libraries", kTwoLibraries, {"/steam/root", "/mnt/games/Steam Library"}},
      {"escapes and bare words", "libraryfolders { 0 { PATH \"C:\\\\Games\\\\Steam \\\"x\\\"\" } }", {"C:\\Games\\Steam \"x\""}},
      {"conditions are not tokens", "\"a\" { \"path\" \"/x\" [$LINUX] }", {"/x"}},
      {"empty", "", {}},
      {"no libraries", "\"libraryfolders\" { }", {}},
      {"unterminated string", "\"libraryfolders\" { \"0\" { \"path\" \"/x", {}},
      {"unclosed brace", "\"libraryfolders\" { \"0\" { \"path\" \"/x\" }", {}},
      {"extra closing brace", "\"libraryfolders\" { \"path\" \"/x\" } }", {}},
      {"key without a value", "\"libraryfolders\" { \"path\" }", {}},
      {"value is a brace", "\"path\" }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(vdfLibraryPaths(c.text), c.paths) << c.name;
}

// The game's folder inside the Proton prefix of a Steam library.
fs::path inLibrary(const fs::path& lib) {
  return lib / "steamapps" / "compatdata" / "2300320" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents" /
         "My Games" / "FarmingSimulator2025";
}

// A temporary home folder, the home of its folders, with Steam layouts built in it.
struct SteamHome {
  // Runs after the members below are built, so home() already has a folder to be made in.
  SteamHome() { fs::create_directories(home()); }
  fs::path home() const { return dir / "home"; }
  // A Steam root (relative to the home folder) with its steamapps folder.
  fs::path root(const fs::path& rel) const {
    fs::path r = home() / rel;
    // Only steamapps is made, not the compatdata folders under it. The cases still expect the game
    // path of such a root, so a candidate need not exist on disk.
    fs::create_directories(r / "steamapps");
    return r;
  }
  // Call root() for the same folder first: an ofstream does not create missing folders, and a
  // failed write would go unnoticed here. The stream is a temporary, so the file is flushed and
  // closed before this returns.
  static void vdf(const fs::path& root, const std::string& text) {
    std::ofstream(root / "steamapps" / "libraryfolders.vdf", std::ios::binary) << text;
  }
  // Must stay declared before folders, whose initializer calls dir.path(); members are built in
  // the order of their declaration.
  test::TempDir dir;
  // Home is dir/home; the game roots are home/OneDrive, then home.
  Folders folders = test::foldersUnder(dir.path());
};

// Runs each layout through protonGameFolders alone and then through gameFolderCandidates, where
// the same list must follow the two native folders unchanged.
TEST(ProtonFolders, CandidatesForTheSteamLayoutsOfAHome) {
  const fs::path local = ".local/share/Steam", dot = ".steam/steam",
                 flat = ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  struct Case {
    const char* name;
    // Takes the home as an argument because each case gets a new one in the loop below. The
    // lambdas capture the relative roots by reference, which holds as long as they are called
    // inside this test.
    std::function<std::vector<fs::path>(SteamHome&)> make;  // builds the layout, returns the expected list
  } cases[] = {
      {"no Steam", [](SteamHome&) { return std::vector<fs::path>{}; }},
      {"the usual root", [&](SteamHome& t) { return std::vector{inLibrary(t.root(local))}; }},
      {"the older root", [&](SteamHome& t) { return std::vector{inLibrary(t.root(dot))}; }},
      {"the Flatpak root", [&](SteamHome& t) { return std::vector{inLibrary(t.root(flat))}; }},
      {"every root, in order",
       [&](SteamHome& t) {
         // The roots are made in the reverse of the expected order, so the result cannot simply
         // follow the order of their creation.
         auto f = t.root(flat), d = t.root(dot), l = t.root(local);
         return std::vector{inLibrary(l), inLibrary(d), inLibrary(f)};
       }},
      {"libraries of the file, one missing, the root listed again",
       [&](SteamHome& t) {
         // The file lists four paths and adds one library. Entry 0 is the root itself and must not
         // appear twice, entry 1 is a folder that was never made, entry 3 is not absolute; only
         // entry 2 joins the list, after the root.
         auto r = t.root(local);
         fs::path lib = t.dir / "games" / "Steam Library";
         fs::create_directories(lib);
         t.vdf(r, "\"libraryfolders\" { \"0\" { \"path\" \"" + r.string() + "\" } \"1\" { \"path\" \"" +
                      (t.dir / "unplugged").string() + "\" } \"2\" { \"path\" \"" + lib.string() +
                      "\" } \"3\" { \"path\" \"relative/lib\" } }");
         return std::vector{inLibrary(r), inLibrary(lib)};
       }},
      {"a malformed file adds nothing",
       [&](SteamHome& t) {
         auto r = t.root(local);
         fs::create_directories(t.dir / "lib");
         // The text stops with two braces open. The library it names does exist, so its absence
         // from the result comes from the malformed file and not from a missing folder.
         t.vdf(r, "\"libraryfolders\" { \"0\" { \"path\" \"" + (t.dir / "lib").string() + "\" ");
         return std::vector{inLibrary(r)};
       }},
      {"a root that links to another is an exact repeat",
       [&](SteamHome& t) {
         auto r = t.root(local);
         fs::create_directories(t.home() / ".steam");
         // The parent .steam has to be there first, as creating a link does not create its
         // folders. Two root paths now lead to one folder, and the list keeps the one that comes
         // first in root order, under .local/share.
         fs::create_directory_symlink(r, t.home() / dot);
         return std::vector{inLibrary(r)};
       }},
  };
  for (const Case& c : cases) {
    SteamHome t;
    // Has to come before the calls below, since make builds the layout on disk as well as
    // returning the expected list.
    auto want = c.make(t);
    EXPECT_EQ(protonGameFolders(t.home()), want) << c.name;
    // They follow the folders every system has, which keep their own order.
    auto all = gameFolderCandidates(t.folders);
    // An ASSERT, because the lines after it index the first two entries and would read past a
    // shorter list.
    ASSERT_EQ(all.size(), 2 + want.size()) << c.name;
    EXPECT_EQ(all[0], t.home() / "OneDrive" / "Documents" / "My Games" / "FarmingSimulator2025") << c.name;
    EXPECT_EQ(all[1], t.home() / "Documents" / "My Games" / "FarmingSimulator2025") << c.name;
    EXPECT_EQ(std::vector(all.begin() + 2, all.end()), want) << c.name;
  }
}

// The choice is made from what is on disk at each call: the same cfg and folders give the native
// folder first and the one in the prefix after modSettings appears there.
TEST(ProtonFolders, TheGameFolderInsideThePrefixIsChosenWhenItHasModSettings) {
  SteamHome t;
  const fs::path game = inLibrary(t.root(".local/share/Steam"));
  const fs::path native = t.home() / "Documents" / "My Games" / "FarmingSimulator2025";
  fs::create_directories(native);
  Config cfg;
  // The native folder exists but has no modSettings: it still comes first.
  EXPECT_EQ(findGameFolder(cfg, t.folders).path, native);
  // Creates the game folder in the prefix together with its modSettings. The native folder still
  // exists without one, so the later candidate now wins over the earlier.
  fs::create_directories(game / "modSettings");
  GameFolder g = findGameFolder(cfg, t.folders);
  EXPECT_EQ(g.path, game);
  EXPECT_TRUE(g.found);
  EXPECT_EQ(installKind(g.path), "Proton (Steam app 2300320)");
}

TEST(PrefixPath, MapsWindowsFormPathsForAGameInsideAPrefix) {
  test::TempDir tmp;
  const fs::path pfx = tmp.path() / "compatdata" / "2300320" / "pfx";
  const fs::path game = pfx / "drive_c" / "users" / "steamuser" / "Documents" / "My Games" / "FarmingSimulator2025";
  fs::create_directories(game);
  fs::create_directories(pfx / "dosdevices");
  fs::create_directories(tmp.path() / "d-drive");
  // Drive D exists only through this link, and the mapped path names the link's target, not the
  // link. C maps to drive_c and Z to the root folder, though neither has an entry in dosdevices
  // here.
  fs::create_directory_symlink(tmp.path() / "d-drive", pfx / "dosdevices" / "d:");
  const std::string c = (pfx / "drive_c").string(), d = (tmp.path() / "d-drive").string();
  const fs::path native = tmp.path() / "home" / "Documents" / "My Games" / "FarmingSimulator2025";

  struct Case {
    fs::path game;
    std::string p;
    std::optional<std::string> want;
  } cases[] = {
      {game, "C:\\users\\steamuser\\a.png", c + "/users/steamuser/a.png"},
      {game, "c:/users/steamuser/a.png", c + "/users/steamuser/a.png"},
      {game, "C:\\users\\..\\..\\..\\etc\\passwd", c + "/users/../../../etc/passwd"},  // refused later
      {game, "Z:\\home\\ann\\a.png", "/home/ann/a.png"},
      {game, "z:/", "/"},
      {game, "D:\\shots\\a.png", d + "/shots/a.png"},
      {game, "e:\\a.png", std::nullopt},  // no such drive in the prefix
      {game, "C:a.png", std::nullopt},    // relative to a drive's current folder
      {game, "C:", std::nullopt},
      {game, "/home/ann/a.png", "/home/ann/a.png"},
      {game, "screens/a.png", "screens/a.png"},
      {game, "1:\\a.png", "1:\\a.png"},
      {native, "C:\\users\\steamuser\\a.png", "C:\\users\\steamuser\\a.png"},
      {native, "Z:\\etc\\passwd", "Z:\\etc\\passwd"},
  };
  for (const Case& k : cases) EXPECT_EQ(prefixPath(k.game, k.p), k.want) << k.game << " " << k.p;
}

TEST(InstallKind, NamesThePrefixOrTheSystem) {
  // The answer for a folder outside any prefix depends on the system the test was built for, so it
  // is worked out once and used as the mark of "no prefix" below.
  const std::string own = platform::kWindowsBuild ? "Windows" : "Linux (native folder)";
  struct Case {
    fs::path game;
    std::string kind;
  } cases[] = {
      {"/h/.local/share/Steam/steamapps/compatdata/2300320/pfx/drive_c/users/steamuser/Documents/My Games/"
       "FarmingSimulator2025",
       "Proton (Steam app 2300320)"},
      {"/h/.wine/drive_c/users/ann/Documents/My Games/FarmingSimulator2025", "Wine prefix"},
      {"/h/Documents/My Games/FarmingSimulator2025", own},
      {"/h/drive_copy/FarmingSimulator2025", own},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installKind(c.game), c.kind) << c.game;
    // Ties the two functions together: winePrefix is empty exactly when the kind is the system's
    // own. The drive_copy case shows that a name merely beginning like drive_c does not count.
    EXPECT_EQ(winePrefix(c.game).empty(), c.kind == own) << c.game;
  }
  // The prefix is the folder that holds drive_c, without drive_c itself.
  EXPECT_EQ(winePrefix("/h/.wine/drive_c/users"), fs::path("/h/.wine"));
}

}  // namespace
}  // namespace tl
