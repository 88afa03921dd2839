#include "core/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeServer;
using test::Received;
using test::Reply;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

const std::string kFile = pattern(3000);

Reply streamed(std::vector<std::string> pieces, int64_t declared, std::chrono::milliseconds gap = 0ms) {
  Reply r;
  r.contentType = "application/octet-stream";
  r.chunks = std::move(pieces);
  r.contentLength = declared;
  r.chunkDelay = gap;
  return r;
}

struct Case {
  std::string name;
  std::function<Reply(const Received&)> reply;
  std::optional<std::string> partBefore;             // the part file when the download starts
  std::function<void(DownloadOptions&)> setup;       // on top of the plain options
  DownloadEnd end;
  std::optional<std::string> partAfter;              // nullopt: no part file is left
  std::string range;                                 // the Range header sent
  int status = 200;
};

std::string prefix(size_t n) { return kFile.substr(0, n); }
auto whole = [](const Received&) { return Reply{200, kFile, "application/octet-stream"}; };
auto ranged = [](const Received& r) { return test::rangeReply(r, kFile); };
auto resume = [](int64_t from, bool keep = true) {
  return [from, keep](DownloadOptions& o) {
    o.resumeFrom = from;
    o.keepPartOnFailure = keep;
  };
};

TEST(Download, EndsAndWhatIsLeftOnDisk) {
  const Case cases[] = {
      {"whole file", whole, std::nullopt, {}, DownloadEnd::Done, std::nullopt, ""},
      {"cap exceeded", whole, std::nullopt, [](DownloadOptions& o) { o.cap = int64_t(kFile.size()) - 1; },
       DownloadEnd::TooBig, std::nullopt, ""},
      {"cap exactly reached", whole, std::nullopt, [](DownloadOptions& o) { o.cap = int64_t(kFile.size()); },
       DownloadEnd::Done, std::nullopt, ""},
      {"cap counts the resumed bytes", ranged, prefix(1000),
       [](DownloadOptions& o) {
         resume(1000)(o);
         o.cap = int64_t(kFile.size()) - 1;
       },
       DownloadEnd::TooBig, prefix(1000), "bytes=1000-", 206},
      {"shorter than expected, no declared length",
       [](const Received&) { return streamed({prefix(500)}, -1); }, std::nullopt,
       [](DownloadOptions& o) { o.expectedSize = 1000; }, DownloadEnd::Short, std::nullopt, ""},
      {"the declared length outranks a stale expected size",
       [](const Received&) { return streamed({prefix(500)}, 500); }, std::nullopt,
       [](DownloadOptions& o) { o.expectedSize = 1000; }, DownloadEnd::Done, std::nullopt, ""},
      {"resume from an offset", ranged, prefix(1000), resume(1000), DownloadEnd::Done, std::nullopt, "bytes=1000-", 206},
      {"a resumable download from nothing sends no range", ranged, std::nullopt, resume(0), DownloadEnd::Done,
       std::nullopt, ""},
      {"server ignores the range: start over", whole, std::string(1000, 'x'), resume(1000), DownloadEnd::Done,
       std::nullopt, "bytes=1000-"},
      {"server ignores the range: refused", whole, std::string(1000, 'x'),
       [](DownloadOptions& o) {
         resume(1000)(o);
         o.restartIfRangeIgnored = false;
       },
       DownloadEnd::RangeIgnored, std::string(1000, 'x'), "bytes=1000-"},
      {"a range that starts elsewhere",
       [](const Received&) {
         return Reply{206, kFile.substr(500), "application/octet-stream", {{"Content-Range", "bytes 500-2999/3000"}}};
       },
       prefix(1000), resume(1000), DownloadEnd::RangeMisplaced, prefix(1000), "bytes=1000-", 206},
      {"a range refused by the server", [](const Received&) { return Reply{416, ""}; }, prefix(1000), resume(1000),
       DownloadEnd::Status, prefix(1000), "bytes=1000-", 416},
      {"an error page is not kept", [](const Received&) { return Reply{404, std::string(5000, 'e')}; },
       std::nullopt, {}, DownloadEnd::Status, std::nullopt, "", 404},
      {"connection cut mid-body, plain",
       [](const Received&) { return streamed({prefix(400)}, int64_t(kFile.size())); }, std::nullopt, {},
       DownloadEnd::Transport, std::nullopt, ""},
      {"connection cut mid-body, kept for a resume",
       [](const Received&) { return streamed({prefix(400)}, int64_t(kFile.size())); }, std::nullopt, resume(0),
       DownloadEnd::Transport, prefix(400), ""},
      {"the length check refuses the answer", whole, std::nullopt,
       [](DownloadOptions& o) {
         o.onLength = [](int64_t declared, int64_t&) {
           return declared == 3000 ? Error("too long for us") : Error();
         };
       },
       DownloadEnd::Refused, std::nullopt, ""},
      {"the length check lowers the cap", whole, std::nullopt,
       [](DownloadOptions& o) {
         o.onLength = [](int64_t, int64_t& cap) {
           cap = 100;
           return Error();
         };
       },
       DownloadEnd::TooBig, std::nullopt, ""},
  };
  FakeServer srv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dest = tmp / "deep" / "film.ogv";
    const fs::path part = partOf(dest);
    if (c.partBefore) tmp.write("deep/film.ogv.part", *c.partBefore);
    srv.on("GET", "/f", c.reply);
    srv.clearLog();
    DownloadOptions o;
    if (c.setup) c.setup(o);
    DownloadResult d = download(srv.url() + "/f", part, dest, o);
    EXPECT_EQ(d.end, c.end) << d.err.message();
    EXPECT_EQ(d.status, c.status);
    ASSERT_FALSE(srv.received().empty());
    EXPECT_EQ(srv.received().back().header("range"), c.range);
    if (c.end == DownloadEnd::Done) {
      EXPECT_EQ(test::slurp(dest), c.name.starts_with("the declared") ? prefix(500) : kFile);
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    EXPECT_FALSE(fs::exists(dest));  // never half a file under the final name
    ASSERT_EQ(fs::exists(part), c.partAfter.has_value());
    if (c.partAfter) {
      // What was there, and at most pieces of the file that came before the end.
      std::string got = test::slurp(part);
      EXPECT_TRUE(got.starts_with(*c.partAfter));
      EXPECT_EQ(got.substr(c.partAfter->size()), kFile.substr(c.partAfter->size(), got.size() - c.partAfter->size()));
      EXPECT_EQ(d.have, int64_t(got.size()));
      if (o.cap > 0) {
        EXPECT_LE(d.have, o.cap);
      }
    }
  }
}

TEST(Download, AnEmptyBodyMakesAnEmptyFileAndItsFolder) {
  FakeServer srv;
  srv.on("GET", "/e", Reply{200, "", "application/octet-stream"});
  test::TempDir tmp;
  const fs::path dest = tmp / "a" / "b" / "e.bin";
  DownloadResult d = download(srv.url() + "/e", partOf(dest), dest, {});
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

// The caller's stop signal, asked before each piece: what was written before it stays for a
// resume, or goes with a plain download.
TEST(Download, StopSignalMidTransfer) {
  FakeServer srv;
  srv.on("GET", "/slow", streamed({prefix(1000), kFile.substr(1000)}, int64_t(kFile.size()), 300ms));
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "plain");
    test::TempDir tmp;
    const fs::path dest = tmp / "f.bin";
    std::atomic<int64_t> seen{0};
    std::vector<int64_t> reports;
    DownloadOptions o;
    o.keepPartOnFailure = keep;
    o.progress = [&](int64_t have, int64_t whole) {
      reports.push_back(have);
      seen = have;
      EXPECT_EQ(whole, int64_t(kFile.size()));
    };
    o.reportFirstPiece = true;
    o.progressEvery = 1h;  // the first piece only
    o.stopped = [&] { return seen.load() > 0; };
    DownloadResult d = download(srv.url() + "/slow", partOf(dest), dest, o);
    EXPECT_EQ(d.end, DownloadEnd::Stopped);
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GT(reports[0], 0);
    EXPECT_LE(reports[0], 1000);
    if (keep) {
      EXPECT_EQ(test::slurp(partOf(dest)), prefix(size_t(reports[0])));
      EXPECT_EQ(d.have, reports[0]);
    } else {
      EXPECT_FALSE(fs::exists(partOf(dest)));
    }
  }
}

// The cancel flag ends the exchange while the server sends nothing at all.
TEST(Download, CancelEndsAWaitForData) {
  FakeServer srv;
  srv.on("GET", "/slow", streamed({"ab", "cd"}, 4, 1500ms));
  test::TempDir tmp;
  std::atomic<bool> cancel{true};
  DownloadOptions o;
  o.cancel = &cancel;
  DownloadResult d = download(srv.url() + "/slow", tmp / "g.part", tmp / "g", o);
  EXPECT_EQ(d.end, DownloadEnd::Transport);
  EXPECT_NE(d.err.message().find("canceled"), std::string::npos) << d.err.message();
  EXPECT_FALSE(fs::exists(tmp / "g"));
  EXPECT_FALSE(fs::exists(tmp / "g.part"));
}

}  // namespace
}  // namespace tl
