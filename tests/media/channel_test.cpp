#include "media/channel.h"

#include <chrono>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/text.h"
#include "hub/hub_world.h"

namespace tl {
namespace {

using namespace test;  // HubWorld, FakeServer, Reply, slurp
namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kA = "00000000000000aa";
const std::string kB = "00000000000000bb";
const std::string kC = "00000000000000cc";

json video(const std::string& stem, const std::string& title, double dur = 10) {
  return {{"stem", stem}, {"title", title}, {"byName", "Ann"}, {"dur", dur}, {"w", 640}, {"h", 360}};
}

// A hub with a channel, a registered host and the program's own channel task records.
struct Channel : HubWorld, ::testing::Test {
  std::mutex mu;
  json channel = {{"rev", 1}, {"videos", json::array()}};
  std::map<std::string, int> vidStatus;  // stem -> status of its download (200 by default)
  std::function<void(const std::string& stem)> onVideo;

  Channel() {
    withHost();
    fake.server().on("GET", "/api/tv/channel", [this](const Received&) {
      std::lock_guard l(mu);
      return reply(200, channel.dump());
    });
    fake.server().onPrefix("GET", "/vid/", [this](const Received& r) {
      std::string stem = r.path.substr(5, 16);
      if (onVideo) onVideo(stem);
      std::lock_guard l(mu);
      int st = vidStatus.contains(stem) ? vidStatus[stem] : 200;
      return reply(st, st == 200 ? "OGV:" + stem : "{\"error\":\"busy\"}", st == 200 ? "video/ogg" : "application/json");
    });
  }
  void setChannel(int64_t rev, json videos) {
    std::lock_guard l(mu);
    channel = {{"rev", rev}, {"videos", std::move(videos)}};
  }
  fs::path tv() const { return link() / "tv"; }
  void tick() { tvTick(prog->channelDeps()); }
  size_t fetches(const std::string& stem) const { return fake.to("/vid/" + stem + ".ogv").size(); }
  size_t logged(const std::string& part) {
    size_t n = 0;
    for (const auto& l : state().logCopy())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // The files channel.xml lists.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    pugi::xml_document d;
    if (!d.load_string(slurp(tv() / "channel.xml").c_str())) return out;
    for (auto v : d.child("tv").children("video")) out.push_back(v.attribute("file").value());
    return out;
  }
};

TEST_F(Channel, MirrorsTheChannelAndWritesItsList) {
  fs::create_directories(tv());
  std::ofstream(tv() / (kB + ".ogv")) << "old B";
  std::ofstream(tv() / "00000000000000AA.ogv") << "upper-case stem";
  std::ofstream(tv() / "notes.txt") << "not ours";
  std::ofstream(tv() / (kC + ".ogv.part")) << "fresh part";
  std::ofstream(tv() / "0000000000000099.ogv.part") << "stale part";
  fs::last_write_time(tv() / "0000000000000099.ogv.part", fs::file_time_type::clock::now() - std::chrono::hours(25));

  setChannel(7, {video(kA, std::string(70, 't'), 12.5), video("00000000000000AA", "upper"), video(kB, "B", 12.4)});
  tick();

  EXPECT_EQ(slurp(tv() / (kA + ".ogv")), "OGV:" + kA);
  EXPECT_EQ(slurp(tv() / (kB + ".ogv")), "old B") << "a video on disk is not fetched again";
  EXPECT_EQ(fetches(kB), 0u);
  EXPECT_EQ(fake.to("/vid/00000000000000AA.ogv").size(), 0u);
  EXPECT_FALSE(fs::exists(tv() / "00000000000000AA.ogv"));
  EXPECT_TRUE(fs::exists(tv() / "notes.txt"));
  EXPECT_TRUE(fs::exists(tv() / (kC + ".ogv.part")));
  EXPECT_FALSE(fs::exists(tv() / "0000000000000099.ogv.part"));

  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(slurp(tv() / "channel.xml").c_str()));
  auto root = d.child("tv");
  EXPECT_EQ(root.attribute("rev").as_int(), 7);
  EXPECT_EQ(std::string(root.attribute("updated").value()), localDateTime(clock.wallNow()));
  std::vector<pugi::xml_node> vids(root.children("video").begin(), root.children("video").end());
  ASSERT_EQ(vids.size(), 2u);
  EXPECT_EQ(std::string(vids[0].attribute("file").value()), "tv/" + kA + ".ogv");
  EXPECT_EQ(std::string(vids[0].attribute("title").value()), std::string(59, 't') + "\xe2\x80\xa6");
  EXPECT_EQ(std::string(vids[0].attribute("by").value()), "Ann");
  EXPECT_EQ(vids[0].attribute("dur").as_int(), 13);
  EXPECT_EQ(vids[1].attribute("dur").as_int(), 12);
  EXPECT_EQ(vids[1].attribute("w").as_int(), 640);
  EXPECT_EQ(vids[1].attribute("h").as_int(), 360);
  EXPECT_EQ(logged("wardrobe TV: 1 new video(s), 2 on the channel"), 1u);
  {
    Lock l(prog->tv().mu);
    EXPECT_EQ(prog->tv().rev, 7);
    EXPECT_EQ(prog->tv().have, 2);
    EXPECT_EQ(prog->tv().lastErr, "");
  }

  // The channel drops A: its file goes at the next pass, and nothing new is logged.
  setChannel(8, {video(kB, "B")});
  tick();
  EXPECT_FALSE(fs::exists(tv() / (kA + ".ogv")));
  EXPECT_TRUE(fs::exists(tv() / (kB + ".ogv")));
  EXPECT_EQ(listed(), std::vector<std::string>{"tv/" + kB + ".ogv"});
  EXPECT_EQ(logged("new video(s)"), 1u);
}

TEST_F(Channel, NoChannelChangesNothingAndSkipsWithoutAccount) {
  fake.server().on("GET", "/api/tv/channel", reply(404, R"({"error":"no such thing"})"));
  fs::create_directories(tv());
  std::ofstream(tv() / (kA + ".ogv")) << "kept";
  tick();
  EXPECT_TRUE(fs::exists(tv() / (kA + ".ogv")));
  EXPECT_FALSE(fs::exists(tv() / "channel.xml"));
  EXPECT_EQ(logged("wardrobe TV"), 0u);

  // No token for this address: the hub is not asked at all.
  Config c = config();
  c.hubToken.clear();
  setConfig(c);
  const size_t asked = fake.to("/api/tv/channel").size();
  tick();
  EXPECT_EQ(fake.to("/api/tv/channel").size(), asked);
}

TEST_F(Channel, AnErrorIsLoggedOncePerDistinctText) {
  std::string err = "maintenance";
  fake.server().on("GET", "/api/tv/channel", [&](const Received&) {
    std::lock_guard l(mu);
    return err.empty() ? reply(200, channel.dump()) : reply(500, json({{"error", err}}).dump());
  });
  auto setErr = [&](std::string e) {
    std::lock_guard l(mu);
    err = std::move(e);
  };
  tick();
  tick();
  EXPECT_EQ(logged("wardrobe TV: maintenance"), 1u);
  setErr("overloaded");
  tick();
  EXPECT_EQ(logged("wardrobe TV: overloaded"), 1u);
  {
    Lock l(prog->tv().mu);
    EXPECT_EQ(prog->tv().lastErr, "overloaded");
  }
  setErr("");
  tick();
  {
    Lock l(prog->tv().mu);
    EXPECT_EQ(prog->tv().lastErr, "");
  }
  setErr("overloaded");
  tick();
  EXPECT_EQ(logged("wardrobe TV: overloaded"), 2u) << "a success clears the memory";
  // An error whose text holds "404" means "no channel" whatever its status: a success, with
  // nothing logged, that clears the memory.
  setErr("upstream said 404");
  tick();
  EXPECT_EQ(logged("upstream said 404"), 0u);
  {
    Lock l(prog->tv().mu);
    EXPECT_EQ(prog->tv().lastErr, "");
  }
}

TEST_F(Channel, AFailedVideoIsRetriedAfterDoublingWaits) {
  setChannel(1, {video(kA, "Cow \"Show\""), video(kB, "B")});
  {
    std::lock_guard l(mu);
    vidStatus[kA] = 500;
  }
  tick();
  EXPECT_EQ(fetches(kA), 1u);
  EXPECT_EQ(logged("wardrobe TV: \"Cow \\\"Show\\\"\": "), 1u);
  EXPECT_EQ(listed(), std::vector<std::string>{"tv/" + kB + ".ogv"});

  struct Step {
    seconds advance;
    size_t fetched;  // downloads of A so far
  } steps[] = {
      {seconds(0), 1},    // not again in the same minute
      {seconds(61), 2},   // after 1 minute; fails again: now 2 minutes
      {seconds(61), 2},
      {seconds(60), 3},   // fails again: now 4 minutes
      {seconds(180), 3},
      {seconds(61), 4},
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    tick();
    EXPECT_EQ(fetches(kA), s.fetched) << s.advance.count();
  }
  // The stem leaves the channel and comes back: its waits start again.
  setChannel(2, {video(kB, "B")});
  tick();
  setChannel(3, {video(kA, "A"), video(kB, "B")});
  {
    std::lock_guard l(mu);
    vidStatus[kA] = 200;
  }
  tick();
  EXPECT_EQ(fetches(kA), 5u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"tv/" + kA + ".ogv", "tv/" + kB + ".ogv"}));
}

TEST_F(Channel, InterimListsKeepLaterVideosOnDisk) {
  fs::create_directories(tv());
  std::ofstream(tv() / (kB + ".ogv")) << "B on disk";
  setChannel(1, {video(kA, "A"), video(kC, "C"), video(kB, "B")});
  std::vector<std::string> seenWhileC;
  onVideo = [&](const std::string& stem) {
    if (stem == kC) seenWhileC = listed();
  };
  tick();
  EXPECT_EQ(seenWhileC, (std::vector<std::string>{"tv/" + kA + ".ogv", "tv/" + kB + ".ogv"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"tv/" + kA + ".ogv", "tv/" + kC + ".ogv", "tv/" + kB + ".ogv"}));
}

TEST(TvStem, SixteenLowerCaseHexDigits) {
  EXPECT_TRUE(tvStemOK("0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "../../../../etc/x"})
    EXPECT_FALSE(tvStemOK(bad)) << bad;
}

}  // namespace
}  // namespace tl
