#include "hub/video_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http.h"
#include "core/png.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/media_helpers.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

using namespace test;  // the media helpers, FakeServer, Reply, TempDir

// ---- files and videos ----

TEST(FetchFile, WritesThroughPartFileWithinTheLimit) {
  FakeServer srv;
  srv.on("GET", "/ten", pictureReply("0123456789"));
  Reply missing;
  missing.status = 404;
  missing.body = "nope";
  srv.on("GET", "/missing", missing);
  Reply missingBig;  // an error page longer than the limit
  missingBig.status = 404;
  missingBig.body = std::string(5000, 'x');
  srv.on("GET", "/missing-big", missingBig);
  TempDir dir;
  struct Case {
    std::string path;
    int64_t max;
    std::string err;  // "" for success
  } cases[] = {
      {"/ten", 10, ""},
      {"/ten", 9, "too big"},
      {"/missing", 100, "server said 404"},
      {"/missing-big", 100, "server said 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max));
    fs::path target = dir.path() / "deep" / "folder" / "file.bin";
    std::error_code ec;
    fs::remove_all(dir.path() / "deep", ec);
    Error e = fetchFile(srv.url() + c.path, target, c.max);
    EXPECT_EQ(e.message(), c.err);
    EXPECT_FALSE(fs::exists(fs::path(target) += ".part"));
    EXPECT_EQ(fs::exists(target), c.err.empty());
    if (c.err.empty()) {
      EXPECT_EQ(test::slurp(target), "0123456789");
    }
  }
  EXPECT_TRUE(fetchFile("http://127.0.0.1:1/x", dir.path() / "x.bin", 10));
  EXPECT_FALSE(fs::exists(dir.path() / "x.bin.part"));
}

TEST(VideoQueue, HoldsSixtyFourJobsAndOneJobPerStem) {
  TempDir dir;
  ManualTime clock;
  VideoQueue q(clock);
  State st;
  auto job = [&](int i) {
    std::string stem = fmt::format("{:016x}", i);
    return VideoJob{"http://127.0.0.1:1/vid/" + stem + ".ogv", dir.path() / (stem + ".ogv"), stem};
  };
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(q.offer(job(i))) << i;
  EXPECT_FALSE(q.offer(job(64)));  // the 65th is dropped
  EXPECT_FALSE(q.offer(job(3)));   // already queued
  auto waiting = q.waiting();
  ASSERT_EQ(waiting.size(), 64u);
  EXPECT_EQ(waiting.front().stem, job(0).stem);  // oldest first
  EXPECT_TRUE(q.busy(job(0).stem));
  EXPECT_FALSE(q.busy(job(64).stem));

  // Once a job has run (and failed: nothing listens there), its stem is free and waits before it
  // is taken again, and the freed slot takes the dropped one.
  EXPECT_TRUE(q.runOne(std::chrono::milliseconds(0), st));
  EXPECT_FALSE(q.busy(job(0).stem));
  EXPECT_NE(st.logCopy().back().find("video " + job(0).stem + ": "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / (job(0).stem + ".ogv")));
  EXPECT_TRUE(q.offer(job(64)));
  EXPECT_FALSE(q.offer(job(0)));  // waiting after its failure, and full again
  EXPECT_FALSE(q.idle());
}

TEST(VideoQueue, RunOneWithoutAJobWaitsThenGivesUp) {
  SystemTime clock;
  VideoQueue q(clock);
  State st;
  EXPECT_TRUE(q.idle());
  EXPECT_FALSE(q.runOne(std::chrono::milliseconds(5), st));
  EXPECT_TRUE(q.idle());
}

TEST(VideoQueue, StopEndsTheWaitAndRefusesNewJobs) {
  SystemTime clock;
  VideoQueue q(clock);
  State st;
  std::thread waiter([&] { EXPECT_FALSE(q.runOne(std::chrono::hours(1), st)); });
  q.stop();
  waiter.join();
  EXPECT_TRUE(q.stopped());
  EXPECT_FALSE(q.offer(VideoJob{"http://127.0.0.1:1/vid/x.ogv", "unused", "0123456789abcdef"}));
  EXPECT_TRUE(q.idle());
}

TEST(HubVideo, QueuesThenServesTheDownloadedFile) {
  FakeServer srv;
  std::string big(3 << 20, 'v');
  srv.on("GET", "/vid/" + kStem + ".ogv", pictureReply(big));
  TempDir dir;
  SystemTime clock;
  VideoQueue vids(clock);
  State st;
  Config c = hubAt(srv);
  EXPECT_EQ(hubVideo(vids, c, dir.path(), "NOT-A-STEM"), "");
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "");
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "");  // already queued: offered once
  {
    auto waiting = vids.waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().url, srv.url() + "/vid/" + kStem + ".ogv");
    EXPECT_EQ(waiting.front().path, dir.path() / "videos" / (kStem + ".ogv"));
  }
  EXPECT_TRUE(vids.runOne(std::chrono::milliseconds(0), st));
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "videos/" + kStem + ".ogv");
  EXPECT_EQ(test::slurp(dir.path() / "videos" / (kStem + ".ogv")).size(), big.size());
  EXPECT_EQ(srv.count("GET", "/vid/" + kStem + ".ogv"), 1u);
  EXPECT_TRUE(vids.idle());
}

// An 81 MiB video, as a real hub declares it: refused at its headers, offered again only after
// doubling waits up to a day, and named in the log once while it keeps failing.
TEST(HubVideo, AFailingVideoIsRefusedAtItsHeadersAndWaitsLongerEachTime) {
  using namespace std::chrono_literals;
  FakeServer srv;
  const std::string path = "/vid/" + kStem + ".ogv";
  Reply huge;
  huge.contentType = "video/ogg";
  huge.contentLength = 81ll << 20;  // declared; the few bytes sent would end short if read
  huge.chunks = {"OggS"};
  srv.on("GET", path, huge);
  TempDir dir;
  ManualTime clock;
  VideoQueue vids(clock);
  State st;
  Config c = hubAt(srv);
  auto logged = [&] {
    size_t n = 0;
    for (const auto& l : st.logCopy()) n += l.find("video " + kStem + ": ") != std::string::npos;
    return n;
  };
  // Offers the video as a sync does and runs what was queued; true when it was fetched.
  auto attempt = [&] {
    const size_t before = srv.count("GET", path);
    EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "");
    if (vids.waiting().empty()) return false;
    EXPECT_TRUE(vids.runOne(0ms, st));
    return srv.count("GET", path) == before + 1;
  };

  ASSERT_TRUE(attempt());
  ASSERT_EQ(logged(), 1u);
  EXPECT_NE(st.logCopy().back().find("video " + kStem + ": too big"), std::string::npos) << st.logCopy().back();
  EXPECT_FALSE(fs::exists(dir.path() / "videos" / (kStem + ".ogv.part")));

  // Waits of 1, 2, 4 ... minutes, up to a day.
  auto wait = std::chrono::minutes(1);
  for (int failures = 1; failures <= 13; ++failures) {
    SCOPED_TRACE(failures);
    clock.advance(wait - 1s);
    EXPECT_FALSE(attempt());
    clock.advance(1s);
    EXPECT_TRUE(attempt());
    wait = std::min<std::chrono::minutes>(wait * 2, std::chrono::hours(24));
  }
  EXPECT_EQ(wait, std::chrono::hours(24));
  EXPECT_EQ(srv.count("GET", path), 14u);
  EXPECT_EQ(logged(), 1u);

  // Once it downloads, its waits are forgotten.
  srv.on("GET", path, pictureReply("OGV"));
  clock.advance(wait);
  EXPECT_TRUE(attempt());
  EXPECT_EQ(hubVideo(vids, c, dir.path(), kStem), "videos/" + kStem + ".ogv");
  EXPECT_EQ(logged(), 1u);
}

}  // namespace
}  // namespace tl
