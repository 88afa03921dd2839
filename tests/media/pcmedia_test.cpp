#include "media/pcmedia.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "core/assets.h"
#include "core/digest.h"
#include "core/png.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

TEST(PCMediaLines, ParsePCLine) {
  auto l = parsePCLine("\xEF\xBB\xBF  {\"ok\":true,\"active\":true,\"status\":4,\"app\":\"a\",\"title\":\"t\","
                       "\"artist\":\"ar\",\"album\":\"al\",\"key\":\"a|t|ar|al\",\"pos\":5,\"dur\":9000000000,"
                       "\"upd\":1700000000000,\"next\":true,\"prev\":true,\"toggle\":true,\"seek\":true,"
                       "\"art\":\"QUJD\",\"extra\":[1,2]}\r\n");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->ok && l->active && l->next && l->prev && l->toggle && l->seek);
  EXPECT_EQ(l->status, 4);
  EXPECT_EQ(l->key, "a|t|ar|al");
  EXPECT_EQ(l->dur, 9000000000);
  EXPECT_EQ(l->upd, 1700000000000);
  EXPECT_EQ(l->art, "QUJD");

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", false}, {"   ", false}, {"garbage", false}, {"[1]", false}, {"{\"ok\":tru", false},
      {"{}", true}, {"{\"ok\":false,\"err\":\"x\"}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parsePCLine(c.text)), c.ok) << c.text;
  EXPECT_EQ(parsePCLine("hello").error().message(), "not a status line");
}

TEST(PCMediaLines, StateFromLine) {
  const int64_t now = 1'700'000'000'000;
  PCLine playing{.ok = true, .active = true, .status = 4, .app = "Spotify.exe", .title = "Song", .key = "k",
                 .pos = 10'000, .dur = 200'000, .upd = now - 2'000, .next = true, .seek = true};
  struct Case {
    const char* name;
    PCLine line;
    bool ok, active, playing;
    int64_t pos, dur;
    bool canSeek;
    std::string err;
  };
  auto with = [&](auto edit) {
    PCLine l = playing;
    edit(l);
    return l;
  };
  const Case cases[] = {
      {"playing moves on by the time since upd", playing, true, true, true, 12'000, 200'000, true, ""},
      {"upd 7 hours ago is not moved on", with([&](PCLine& l) { l.upd = now - 7 * 3'600'000ll; }), true, true, true,
       10'000, 200'000, true, ""},
      {"upd in the future is not moved on", with([&](PCLine& l) { l.upd = now + 5000; }), true, true, true, 10'000,
       200'000, true, ""},
      {"paused is not moved on", with([&](PCLine& l) { l.status = 5; }), true, true, false, 10'000, 200'000, true, ""},
      {"beyond dur becomes dur", with([&](PCLine& l) { l.pos = 199'000; }), true, true, true, 200'000, 200'000, true,
       ""},
      {"negative position becomes 0", with([&](PCLine& l) { l.pos = -50'000; }), true, true, true, 0, 200'000, true,
       ""},
      {"huge position does not overflow", with([&](PCLine& l) { l.pos = INT64_MAX; }), true, true, true, 200'000,
       200'000, true, ""},
      {"dur 0 gives no seeking", with([&](PCLine& l) { l.dur = 0; }), true, true, true, 0, 0, false, ""},
      {"dur of 48 hours is unknown", with([&](PCLine& l) { l.dur = 172'800'000; }), true, true, true, 0, 0, false,
       ""},
      {"paused with a title is active", with([&](PCLine& l) { l.status = 2; }), true, true, false, 10'000, 200'000,
       true, ""},
      {"no title, not playing: idle", with([&](PCLine& l) { l.status = 2, l.title = " \n "; }), true, false, false,
       0, 0, false, ""},
      {"no title but playing is active", with([&](PCLine& l) { l.title = ""; }), true, true, true, 12'000, 200'000,
       true, ""},
      {"not active", with([&](PCLine& l) { l.active = false; }), true, false, false, 0, 0, false, ""},
      {"not ok carries its error", with([&](PCLine& l) { l.ok = false, l.err = std::string(250, 'e'); }), false, false,
       false, 0, 0, false, std::string(199, 'e') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PCState st = pcStateFrom(now, c.line);
    EXPECT_EQ(st.ok, c.ok);
    EXPECT_EQ(st.active, c.active);
    EXPECT_EQ(st.playing, c.playing);
    EXPECT_EQ(st.pos, c.pos);
    EXPECT_EQ(st.dur, c.dur);
    EXPECT_EQ(st.canSeek, c.canSeek);
    EXPECT_EQ(st.err, c.err);
    if (c.active) {
      EXPECT_EQ(st.app, "Spotify");
    } else {
      EXPECT_EQ(st.app, "");
    }
  }
  PCState long_ = pcStateFrom(now, with([](PCLine& l) {
    l.title = "a\tb\n" + std::string(200, 'x');
    l.artist = std::string(130, 'y');
  }));
  EXPECT_EQ(runeCount(long_.title), 160u);
  EXPECT_TRUE(startsWith(long_.title, "a b x"));
  EXPECT_EQ(runeCount(long_.artist), 120u);
}

TEST(PCMediaLines, AppName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Spotify.exe", "Spotify"},
      {"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", "Media Player"},
      {"C:\\Program Files\\Foo\\foo.exe", "Foo"},
      {"Contoso.Player_abc123!App", "App"},
      {"Contoso.Player_abc123", "Player"},
      {"308046B0AF4A39CB", "Firefox"},
      {"MSEdge", "Edge"},
      {"/usr/bin/mpv", "Mpv"},
      {"org.mpris.MediaPlayer2.rhythmbox", "Rhythmbox"},
      {"weird!", "Weird!"},
      {"_lead", "_lead"},
      {"player.", "Player."},
      {"   ", ""},
      {"", ""},
      {"some.very.long.name.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pcAppName(in), want) << in;
}

TEST(PCMediaLines, CommandLine) {
  struct Case {
    const char* cmd;
    const char* ms;
    const char* want;  // the line, or the error
    bool ok;
  };
  const Case cases[] = {
      {"toggle", "", "toggle", true},      {"play", "5", "play", true},
      {"pause", "", "pause", true},        {"next", "", "next", true},
      {"prev", "", "prev", true},          {"seek", "90000", "seek 90000", true},
      {"seek", " 0 ", "seek 0", true},     {"seek", "172800000", "seek 172800000", true},
      {"seek", "172800001", "bad position", false},
      {"seek", "-5", "bad position", false},
      {"seek", "1.5", "bad position", false},
      {"seek", "", "bad position", false}, {"seek", "+5", "bad position", false},
      {"seek", "99999999999999999999999", "bad position", false},
      {"stop", "", "unknown command \"stop\"", false},
      {"Play", "", "unknown command \"Play\"", false},
      {"", "", "unknown command \"\"", false},
  };
  for (const auto& c : cases) {
    auto r = pcMediaCmdLine(c.cmd, c.ms);
    ASSERT_EQ(bool(r), c.ok) << c.cmd << " " << c.ms;
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(PCMediaLines, PowerShellEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQA="},
      {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
      {"\xC3\xA9", "6QA="},                 // é: one unit
      {"\xE2\x82\xAC", "rCA="},             // €: one unit, two bytes
      {"\xF0\x9F\x98\x80", "PdgA3g=="},     // U+1F600: the surrogate pair D83D DE00
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(psEncode(in), want) << in;
  auto args = powerShellArgs("x");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[4], "-EncodedCommand");
  EXPECT_EQ(args[5], "eAA=");
}

TEST(PCMediaLines, LineSplitterAndLimitWriter) {
  std::vector<std::string> got;
  PCLineFn collect = [&](std::string_view l) { got.emplace_back(l); };
  LineSplitter s(10);
  s.feed("one\r\ntw", collect);
  s.feed("o\n\n0123456789ABC", collect);
  s.feed("DEF\nafter\nlast", collect);
  s.finish(collect);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "after", "last"}));

  LimitWriter w(5);
  w.write("abc");
  w.write("defgh");
  w.write("ijk");
  EXPECT_EQ(w.text(), "abcde");
}

// The embedded helper script cannot run here (there is no PowerShell); these check what breaks it
// on Windows without running it.
std::string_view helperScript() {
  auto s = asset("pcmedia/helper.ps1");
  return s ? *s : std::string_view();
}

// The script's code: a # that starts a word begins a comment to the end of its line.
std::string helperCode() {
  static const std::regex comment(R"((^|[ \t\n])#[^\n]*)");
  return std::regex_replace(std::string(helperScript()), comment, "$1");
}

TEST(PCMediaHelperScript, FitsTheWindowsCommandLine) {
  const std::string_view script = helperScript();
  ASSERT_FALSE(script.empty());
  // CreateProcessW takes at most 32,767 characters, its closing NUL included. The program is
  // counted at the longest classic path, quoted; the arguments need no quotes.
  size_t len = 2 + 260 + 1;
  for (const auto& a : powerShellArgs(script)) len += 1 + a.size();
  EXPECT_LE(len, 32767u) << "the script encodes to a command line of " << len << " characters";
}

TEST(PCMediaHelperScript, IsPlainAscii) {
  // Windows PowerShell 5.1 reads a script file without a byte-order mark in the ANSI code page,
  // and a mark would reach -EncodedCommand as U+FEFF: plain ASCII reads the same everywhere.
  const std::string_view script = helperScript();
  ASSERT_FALSE(script.empty());
  for (size_t i = 0; i < script.size(); ++i) {
    const auto c = static_cast<unsigned char>(script[i]);
    const bool plain = (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
    ASSERT_TRUE(plain) << "byte " << int(c) << " at offset " << i;
  }
}

TEST(PCMediaHelperScript, NeverWaitsForInputOnItsPollingThread) {
  // PowerShell names are case-insensitive, so are these.
  struct Case {
    const char* pattern;
    const char* why;
  };
  const Case cases[] = {
      {R"(\[\s*(system\.)?console\s*\]\s*::\s*in\b)",
       "reads through Console.In take its lock and block, even through ReadLineAsync"},
      {R"(\[\s*(system\.)?console\s*\]\s*::\s*read(line|key)?\s*\()",
       "Console.Read* reads through Console.In"},
      {R"(\bread(line|toend)?async\b)", "the console stream's ReadAsync reads synchronously on newer .NET"},
      {R"(\$input\b|\$\{input\})",
       "with $input in the script the host itself reads standard input for the pipeline, taking the "
       "commands"},
  };
  const std::string script = helperCode();
  ASSERT_FALSE(script.empty());
  for (const auto& c : cases) {
    const std::regex re(c.pattern, std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    EXPECT_FALSE(std::regex_search(script, m, re)) << m.str() << ": " << c.why;
  }
}

TEST(PCMediaHelperScript, HandlesEveryCommandLine) {
  // Each line the bridge can send starts with a word the script's command switch has a case for.
  const std::string script = helperCode();
  ASSERT_FALSE(script.empty());
  for (const char* cmd : {"toggle", "play", "pause", "next", "prev", "seek"}) {
    auto line = pcMediaCmdLine(cmd, "90000");
    ASSERT_TRUE(line) << cmd;
    const std::string word = line->substr(0, line->find(' '));
    const std::regex arm("'" + word + R"('\s*\{)");
    EXPECT_TRUE(std::regex_search(script, arm)) << "no case for " << word;
  }
}

// A picture with a colour per quadrant, as PNG bytes.
std::string pngOf(int w, int h, uint8_t shade) {
  Image img = Image::make(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = shade, p[3] = 255;
    }
  return *encodePNG(img);
}

std::vector<std::string> artFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "pcmedia", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct PCWorld {
  test::TempDir tmp;
  State state;
  PCMedia pcm;
  SystemTime clock;
  PCMediaDeps deps{state, pcm, clock};
  fs::path link = tmp / "link";

  PCWorld() { fs::create_directories(link); }
  ~PCWorld() { pcMediaShutdown(deps); }

  // The watch file, written `age` ago.
  void watch(std::chrono::seconds age) {
    fs::path p = link / "pcmedia_watch.xml";
    if (!fs::exists(p)) tmp.write("link/pcmedia_watch.xml", "<watch/>");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  void tick() { pcMediaTick(deps, link); }
  pugi::xml_node doc(pugi::xml_document& d) {
    d.load_string(test::slurp(link / "pcmedia.xml").c_str());
    return d.child("pcmedia");
  }
  std::string attr(const char* name) {
    pugi::xml_document d;
    return doc(d).attribute(name).value();
  }
  bool running() {
    Lock l(pcm.mu);
    return pcm.running;
  }
  bool ended() {
    Lock l(pcm.mu);
    return pcm.ended;
  }
  bool helperUp() {
    Lock l(pcm.mu);
    return pcm.helperUp;
  }
  Error command(const std::string& cmd, const std::string& ms = "", const std::string& as = "") {
    Request r{"r1", "pcMediaCmd", {{"cmd", cmd}, {"ms", ms}, {"as", as}}};
    return pcMediaCommand(deps, r);
  }
};

TEST(PCMediaArt, SquaresShrinksAndKeepsOneCover) {
  PCWorld w;
  const std::string first = pngOf(1000, 500, 10);
  const std::string hash = [&] {
    auto d = sha1(first);
    return hexLower(d.data(), 5);
  }();
  auto a = pcMediaArt(w.deps, w.link, encodeBase64(first));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->hash, hash);
  EXPECT_EQ(a->path, "pcmedia/art_" + hash + "_256x256.png");
  auto written = readImageFile(w.link / a->path);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->width(), 256);
  // The centre square: the left edge of the cover is the picture's x = 250 (red about 63).
  EXPECT_NEAR(int(written->at(0, 0)[0]), 250 * 255 / 1000, 2);
  {
    Lock l(w.pcm.mu);
    w.pcm.art = a->path;
    w.pcm.artHash = a->hash;
  }
  // Sent again: recognised by its hash, nothing written (the file is even gone).
  fs::remove(w.link / a->path);
  auto again = pcMediaArt(w.deps, w.link, encodeBase64(first));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, a->path);
  EXPECT_TRUE(artFiles(w.link).empty());

  // A small cover stays small; a new cover removes the old ones, not other files.
  w.tmp.write("link/pcmedia/art_old_1x1.png", "x");
  w.tmp.write("link/pcmedia/keep.txt", "x");
  auto small = pcMediaArt(w.deps, w.link, encodeBase64(pngOf(40, 60, 99)));
  ASSERT_TRUE(small);
  EXPECT_TRUE(endsWith(small->path, "_40x40.png"));
  EXPECT_EQ(artFiles(w.link), (std::vector<std::string>{small->path.substr(8), "keep.txt"}));

  EXPECT_FALSE(pcMediaArt(w.deps, w.link, "not base64!"));
  EXPECT_FALSE(pcMediaArt(w.deps, w.link, encodeBase64("GIF89a broken")));
  EXPECT_EQ(artFiles(w.link).size(), 2u);
}

TEST(PCMediaLine, CoverFollowsTheTrack) {
  PCWorld w;
  const std::string art = encodeBase64(pngOf(64, 64, 1));
  pcMediaLine(w.deps, w.link,
              R"({"ok":true,"active":true,"status":4,"title":"A","key":"k1","art":")" + art + "\"}");
  EXPECT_EQ(w.attr("title"), "A");
  EXPECT_TRUE(startsWith(w.attr("art"), "pcmedia/art_"));
  pcMediaLine(w.deps, w.link, R"({"ok":true,"active":true,"status":4,"title":"A","key":"k1"})");
  EXPECT_TRUE(startsWith(w.attr("art"), "pcmedia/art_"));
  pcMediaLine(w.deps, w.link, "garbage that is ignored");
  EXPECT_EQ(w.attr("title"), "A");
  // A new track without a cover shows none; a broken cover keeps what is shown.
  pcMediaLine(w.deps, w.link, R"({"ok":true,"active":true,"status":4,"title":"B","key":"k2"})");
  EXPECT_EQ(w.attr("art"), "");
  pcMediaLine(w.deps, w.link, R"({"ok":true,"active":true,"title":"B","key":"k2","art":"QUJD"})");
  EXPECT_EQ(w.attr("art"), "");
  pugi::xml_document d;
  auto root = w.doc(d);
  std::vector<std::string> names;
  for (auto a : root.attributes()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"time", "ok", "active", "playing", "app", "title", "artist", "album",
                                             "pos", "dur", "canNext", "canPrev", "canSeek", "canToggle", "art"}));
}

// A scripted helper speaking the line protocol: one status line at start, then one line per
// command naming it; "quit" makes it exit with an error on its error output.
fs::path scriptedHelper(const test::TempDir& tmp) {
  fs::path p = tmp.write("helper.sh", R"(#!/bin/sh
echo '{"ok":true,"active":true,"status":4,"app":"Spotify.exe","title":"Start","key":"k0","dur":200000,"pos":1000,"toggle":true}'
echo 'not json at all'
while IFS= read -r line; do
  if [ "$line" = pause ]; then echo 'broken pipe dream' >&2; exit 3; fi
  echo "{\"ok\":true,\"active\":true,\"status\":1,\"title\":\"got $line\",\"key\":\"k1\"}"
done
)");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(PCMediaSupervisor, RunsTheHelperWhileTheWatchFileIsFresh) {
  // What the runner reads outlives the world, whose end stops the supervisor.
  std::atomic<int> runs{0};
  PCWorld w;
  const fs::path helper = scriptedHelper(w.tmp);
  w.deps.runner = [&runs, helper](PCControl& ctl, const PCLineFn& line) {
    ++runs;
    return runHelperProcess({helper, {}}, ctl, line);
  };
  w.deps.backoff = {20ms, 400ms, 800ms};

  EXPECT_EQ(w.command("toggle").message(), kErrPCNotRunning);
  w.tick();  // no watch file
  EXPECT_FALSE(w.running());
  w.watch(40s);
  w.tick();
  EXPECT_FALSE(w.running());

  w.watch(29s);
  w.tick();
  EXPECT_TRUE(w.running());
  ASSERT_TRUE(eventually([&] { return w.attr("title") == "Start"; }));
  EXPECT_EQ(w.attr("app"), "Spotify");
  EXPECT_EQ(w.attr("playing"), "true");
  ASSERT_TRUE(eventually([&] { return w.helperUp(); }));

  EXPECT_EQ(w.command("seek", "90000", "farmer2").message(), kErrPCNotHost);
  EXPECT_EQ(w.command("seek", "1.5").message(), "bad position");
  ASSERT_FALSE(w.command("seek", "90000", "host"));
  ASSERT_TRUE(eventually([&] { return w.attr("title") == "got seek 90000"; }));
  ASSERT_FALSE(w.command("next"));
  ASSERT_TRUE(eventually([&] { return w.attr("title") == "got next"; }));
  w.tick();  // still fresh: the same helper
  EXPECT_EQ(runs, 1);

  // The helper fails: its error output is the message, it is restarted after the back-off.
  ASSERT_FALSE(w.command("pause"));
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  ASSERT_TRUE(eventually([&] { return w.attr("title") == "Start"; }));
  auto log = w.state.logCopy();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(endsWith(log.back(), "PC media helper: broken pipe dream (retrying)")) << log.back();

  // Stale: stopped, and the stop document says nothing plays.
  w.watch(31s);
  w.tick();
  EXPECT_FALSE(w.running());
  ASSERT_TRUE(eventually([&] { return w.ended(); }));
  EXPECT_EQ(w.attr("ok"), "true");
  EXPECT_EQ(w.attr("active"), "false");
  EXPECT_EQ(w.attr("title"), "");
  EXPECT_EQ(w.command("toggle").message(), kErrPCNotRunning);

  // Opened again: a new supervisor and helper.
  w.watch(0s);
  w.tick();
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
}

TEST(PCMediaSupervisor, BacksOffOnAFailingHelper) {
  std::vector<std::chrono::steady_clock::time_point> starts;
  Mutex mu;
  PCWorld w;
  w.deps.runner = [&](PCControl&, const PCLineFn&) {
    Lock l(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return Error("boom");
  };
  // The real waits scaled down 60 times: 3 s is 50 ms, 60 s is 1 s, 120 s is 2 s. A busy machine
  // can only make a wait longer, so only the shortest length of each is checked here; the
  // sequence itself is checked exactly in WaitAfterARun.
  w.deps.backoff = {50ms, 1000ms, 2000ms};
  w.watch(0s);
  w.tick();
  ASSERT_TRUE(eventually([&] {
    Lock l(mu);
    return starts.size() >= 7;
  }, 10s));
  w.watch(60s);
  w.tick();
  ASSERT_TRUE(eventually([&] { return w.ended(); }));
  Lock l(mu);
  // Waits of 3, 6, 12, 24, 48 and then 96 s, scaled.
  const int want[] = {50, 100, 200, 400, 800, 1600};
  for (size_t i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i + 1] - starts[i]).count();
    EXPECT_GE(gap, want[i]) << "wait " << i;
  }
  EXPECT_EQ(w.attr("ok"), "true");
  auto log = w.state.logCopy();
  EXPECT_TRUE(endsWith(log.at(0), "PC media helper: boom (retrying)"));
}

TEST(PCMediaSupervisor, WaitAfterARun) {
  PCBackoff b;
  EXPECT_EQ(pcWaitAfter(b, 48s, 10s), 48s);
  EXPECT_EQ(pcWaitAfter(b, 96s, 120s), 96s);
  EXPECT_EQ(pcWaitAfter(b, 96s, 121s), 3s);

  // A helper failing at once, again and again: 3, 6, 12, 24, 48 s, then 96 s from there on (a
  // wait of a minute or more is not doubled); a long run in between starts again at 3 s.
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds delay = b.first;
  for (int i = 0; i < 8; ++i) {
    auto wait = pcWaitAfter(b, delay, 1s);
    waits.push_back(wait);
    delay = pcDelayAfter(b, wait);
  }
  const std::vector<std::chrono::milliseconds> want = {3s, 6s, 12s, 24s, 48s, 96s, 96s, 96s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(pcWaitAfter(b, delay, 10min), 3s);
  EXPECT_EQ(pcDelayAfter(b, 59s), 118s);
  EXPECT_EQ(pcDelayAfter(b, 60s), 60s);
}

TEST(PCMediaSupervisor, ErrorLinesAndUnsupported) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Error exit;
    std::string err;
  };
  const Case cases[] = {
      {"exit error", {}, Error("exit status 1"), "exit status 1"},
      {"no error at all", {}, Error(), "stopped"},
      {"the last error line explains the exit", {R"({"ok":false,"err":"Windows did not answer"})"},
       Error("exit status 1"), "Windows did not answer"},
      {"an ok line clears it", {R"({"ok":false,"err":"transient"})", R"({"ok":true,"active":false})"},
       Error("exit status 1"), "exit status 1"},
      {"unsupported is not replaced", {R"({"ok":false,"err":"x"})"}, errPCMediaUnsupported(), "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    PCWorld w;
    w.deps.runner = [&](PCControl&, const PCLineFn& line) {
      ++runs;
      for (const auto& l : c.lines) line(l);
      return c.exit;
    };
    w.deps.backoff = {10s, 60s, 120s};
    w.watch(0s);
    w.tick();
    ASSERT_TRUE(eventually([&] { return !w.helperUp() && w.attr("err") == c.err; }));
    EXPECT_EQ(w.attr("ok"), "false");
    EXPECT_EQ(w.command("toggle").message(), kErrPCNotRunning);
    const bool unsupported = c.exit.is(ErrKind::PCMediaUnsupported);
    if (!unsupported) {
      EXPECT_TRUE(eventually([&] { return w.state.logCopy().size() == 1; }));
    }
    w.watch(31s);
    w.tick();
    ASSERT_TRUE(eventually([&] { return w.ended(); }));
    EXPECT_EQ(w.attr("ok"), "true");
    EXPECT_EQ(w.attr("err"), "");
    EXPECT_EQ(runs, 1);
    if (unsupported) {
      EXPECT_TRUE(w.state.logCopy().empty());
    }
  }
}

TEST(PCMediaSupervisor, BusyQueueAndOneSupervisorAtATime) {
  std::atomic<int> runs{0};
  std::atomic<bool> slowStop{true};
  PCWorld w;
  // A helper that never reads its commands and takes a while to go when stopped.
  w.deps.runner = [&](PCControl& ctl, const PCLineFn& line) {
    ++runs;
    line(R"({"ok":true,"active":true,"status":4,"title":"T","key":"k"})");
    while (ctl.sleep(1h)) {
    }
    if (slowStop) std::this_thread::sleep_for(300ms);
    return Error();
  };
  w.watch(0s);
  w.tick();
  ASSERT_TRUE(eventually([&] { return w.helperUp(); }));
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(w.command("next")) << i;
  EXPECT_EQ(w.command("next").message(), kErrPCBusy);

  w.watch(31s);
  w.tick();
  EXPECT_FALSE(w.running());
  // Fresh again while the first one still winds down: no second supervisor yet.
  w.watch(0s);
  w.tick();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(w.running());
  ASSERT_TRUE(eventually([&] { return w.ended(); }));
  EXPECT_EQ(w.attr("active"), "false");
  w.tick();
  EXPECT_TRUE(w.running());
  ASSERT_TRUE(eventually([&] { return runs == 2 && w.attr("title") == "T"; }));
  // The new queue is empty.
  EXPECT_FALSE(w.command("prev"));
  slowStop = false;
}

}  // namespace
}  // namespace tl
