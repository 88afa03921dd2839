#include "media/pcmedia_mpris.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/digest.h"
#include "core/text.h"
#include "media/pcmedia.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;

// One metadata answer as playerctl prints it for the runner's format.
std::string metadata(std::string_view player, std::string_view status, std::string_view title, int64_t posUs,
                     int64_t lenUs, std::string_view art = "") {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\n", player, status, title, "The Band", "The Disc", posUs,
                     lenUs, art);
}

TEST(MprisLines, StatusLineSpeaksTheHelperProtocol) {
  std::string art;
  auto text = mprisStatusLine(metadata("spotify", "Playing", "Song", 61'500'000, 200'000'000, "file:///a.png"), 1234, &art);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(art, "file:///a.png");
  auto l = parsePCLine(*text);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->ok && l->active && l->next && l->prev && l->toggle && l->seek);
  EXPECT_EQ(l->status, 4);
  EXPECT_EQ(l->app, "spotify");
  EXPECT_EQ(l->key, "spotify|Song|The Band|The Disc");
  EXPECT_EQ(l->pos, 61'500);
  EXPECT_EQ(l->dur, 200'000);
  EXPECT_EQ(l->upd, 1234);
  EXPECT_TRUE(l->art.empty());

  struct Case {
    const char* status;
    int64_t want;
  };
  for (const Case& c : {Case{"Paused", 5}, Case{"Stopped", 3}, Case{"", 3}}) {
    auto p = parsePCLine(*mprisStatusLine(metadata("vlc", c.status, "T", 0, 0), 0, nullptr));
    EXPECT_EQ(p->status, c.want) << c.status;
    EXPECT_FALSE(p->seek) << "no length, no seeking";
  }
  // A stream without a position or length, and titles with tabs, quotes and line breaks.
  auto odd = parsePCLine(*mprisStatusLine("mpv\x1fPlaying\x1f\"a\"\tb\nc\x1f\x1f\x1f\x1f\x1f", 0, nullptr));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->title, "\"a\"\tb\nc");
  EXPECT_EQ(odd->pos, 0);
  EXPECT_EQ(odd->dur, 0);
  EXPECT_FALSE(mprisStatusLine("only\x1f" "three\x1f" "fields", 0, nullptr));
  EXPECT_FALSE(mprisStatusLine("", 0, nullptr));
}

TEST(MprisLines, ArtPathsAndCommands) {
  struct ArtCase {
    const char* url;
    std::optional<fs::path> want;
  };
  const ArtCase arts[] = {
      {"file:///home/u/.cache/cover%20art.png", fs::path("/home/u/.cache/cover art.png")},
      {"file://localhost/tmp/a.jpg", fs::path("/tmp/a.jpg")},
      {"file:///tmp/a%2", fs::path("/tmp/a%2")},
      {"file:///tmp/a%00b", std::nullopt},
      {"https://i.scdn.co/image/ab67", std::nullopt},
      {"file://otherhost/tmp/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : arts) EXPECT_EQ(mprisArtPath(c.url), c.want) << c.url;

  struct CmdCase {
    const char* cmd;
    std::vector<std::string> want;  // empty: refused
  };
  const CmdCase cmds[] = {
      {"toggle", {"play-pause"}}, {"play", {"play"}},     {"pause", {"pause"}},
      {"next", {"next"}},         {"prev", {"previous"}}, {"seek 61500", {"position", "61.500"}},
      {"seek 5", {"position", "0.005"}}, {"seek -1", {}}, {"seek x", {}}, {"stop", {}},
  };
  for (const auto& c : cmds) {
    auto got = mprisCommandArgs(c.cmd);
    if (c.want.empty())
      EXPECT_FALSE(got) << c.cmd;
    else
      EXPECT_EQ(got.value_or(std::vector<std::string>{}), c.want) << c.cmd;
  }
}

// A stand-in for playerctl: answers from the files of its folder and notes every call.
class FakePlayerctl {
 public:
  FakePlayerctl() {
    bin_ = tmp_ / "bin";
    fs::create_directories(bin_);
    const fs::path script = bin_ / "playerctl";
    tmp_.write("bin/playerctl", fmt::format(R"(#!/bin/sh
d='{}'
echo "$*" >> "$d/calls"
case "$1" in
  metadata) [ -f "$d/player" ] || {{ echo "No players found" >&2; exit 1; }}; cat "$d/player" ;;
  --list-all) [ -f "$d/player" ] && echo fake; [ -f "$d/player" ] ;;
  *) [ -f "$d/player" ] ;;
esac
)",
                                            tmp_.path().string()));
    fs::permissions(script, fs::perms(0755));
  }
  void play(const std::string& meta) {
    tmp_.write("player.tmp", meta);
    fs::rename(tmp_ / "player.tmp", tmp_ / "player");
  }
  void quit() { fs::remove(tmp_ / "player"); }
  std::string calls() const { return test::slurp(tmp_ / "calls"); }
  const fs::path& bin() const { return bin_; }
  fs::path dir() const { return tmp_.path(); }

 private:
  test::TempDir tmp_;
  fs::path bin_;
};

class Lines {
 public:
  void add(std::string_view l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(l);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::string last() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(MprisRunner, UnsupportedWithoutASessionBusOrPlayerctl) {
  FakePlayerctl fake;
  test::TempDir empty;
  struct Case {
    const char* name;
    bool bus;
    fs::path path;
  };
  const Case cases[] = {
      {"no session bus", false, fake.bin()},
      {"no playerctl on the path", true, empty.path()},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    if (c.bus)
      env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    else
      env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("PATH", c.path.string());
    PCControl ctl;
    Error e = pcMediaRunMpris(ctl, [](std::string_view) {}, MprisOptions{});
    EXPECT_TRUE(e.is(ErrKind::PCMediaUnsupported)) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), "unsupported");
  }
}

TEST(MprisRunner, ReadsThePlayerSendsTheCoverOnceAndPassesCommandsOn) {
  FakePlayerctl fake;
  const std::string cover = "\x89PNG fake cover bytes";
  test::TempDir covers;
  const fs::path art = covers.write("cover art.png", cover);
  fake.play(metadata("spotify", "Playing", "Song", 1'000'000, 200'000'000, "file://" + art.string()));
  test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  env.set("PATH", fake.bin().string() + ":/usr/bin:/bin");

  PCControl ctl;
  Lines lines;
  Error result(std::string("not ended"));
  std::thread runner([&] {
    result = pcMediaRunMpris(ctl, [&](std::string_view l) { lines.add(l); },
                             MprisOptions{.poll = std::chrono::milliseconds(30), .afterCommand = std::chrono::milliseconds(5)});
  });
  ASSERT_TRUE(eventually([&] { return lines.all().size() >= 3; }));
  auto all = lines.all();
  auto first = parsePCLine(all[0]);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok && first->active);
  EXPECT_EQ(first->status, 4);
  EXPECT_EQ(first->title, "Song");
  EXPECT_EQ(decodeBase64(first->art), cover);
  // The same track and cover: no cover again.
  EXPECT_TRUE(parsePCLine(all[1])->art.empty());

  // The phone's buttons become playerctl's commands.
  ASSERT_TRUE(ctl.push("toggle"));
  ASSERT_TRUE(ctl.push("seek 61500"));
  ASSERT_TRUE(ctl.push("prev"));
  ASSERT_TRUE(eventually([&] { return containsText(fake.calls(), "previous"); }));
  // In order (the player is read again between them).
  const std::string calls = fake.calls();
  const size_t toggle = calls.find("\nplay-pause\n"), seek = calls.find("\nposition 61.500\n"),
               prev = calls.find("\nprevious\n");
  EXPECT_TRUE(toggle < seek && seek < prev && prev != std::string::npos) << calls;

  // A new track brings its cover along; the player gone gives an idle line.
  fake.play(metadata("spotify", "Paused", "Other", 0, 100'000'000, "file://" + art.string()));
  ASSERT_TRUE(eventually([&] { return containsText(lines.last(), "Other"); }));
  EXPECT_EQ(decodeBase64(parsePCLine(lines.last())->art), cover);
  fake.quit();
  ASSERT_TRUE(eventually([&] {
    auto l = parsePCLine(lines.last());
    return l && l->ok && !l->active;
  }));

  // A command the player refuses, or one it does not know, adds no line: only status lines follow.
  const size_t before = lines.all().size();
  ASSERT_TRUE(ctl.push("bogus"));
  ASSERT_TRUE(ctl.push("next"));
  ASSERT_TRUE(eventually([&] { return containsText(fake.calls(), "\nnext\n") && lines.all().size() > before + 2; }));
  const auto after = lines.all();
  for (size_t i = before; i < after.size(); ++i) {
    auto l = parsePCLine(after[i]);
    EXPECT_TRUE(l && l->ok) << after[i];
  }

  ctl.stop();
  runner.join();
  EXPECT_FALSE(result) << result.message();
}

}  // namespace
}  // namespace tl
