/*
 * Drives the updater's download from one range request up to the installed zip, against a fake hub
 * that answers over HTTP. The first fixture calls fetchPart directly, the second runs
 * downloadRelease with its waits, checks and staging, and the last tests go through checkUpdate,
 * startDownload and tryApply. Both fixtures register a handler that reads a member string while
 * answering, and a test calls on() again for the same route to make the server misbehave. Results
 * are read from the returned error, the files left on disk, and the hub's request log, whose Range
 * headers show whether a transfer was resumed.
 */
#include "updater/download.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <thread>

#include "core/text.h"
#include "platform/files.h"
#include "updater/apply.h"
#include "updater_world.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::Received;
using test::Reply;
using test::UpdWorld;

// Byte i is (i * 131 + 7) mod 256, so the text begins 7, 138, 13 and passes through 256 different
// values before it repeats. A resume at a wrong offset therefore changes the content, unless it is
// off by a multiple of 256.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

// One transfer attempt against the fake hub's range-serving file route.
struct Part : ::testing::Test {
  // Before the world: a handler still answering when a test ends reads it.
  std::string file = pattern(200000);
  UpdWorld w;
  fs::path part = w.tmp / "dl" / kPartName;
  // Running totals from the progress callback, in the order they came.
  std::vector<int64_t> reports;
  Part() {
    fs::create_directories(part.parent_path());
    w.hub.on("GET", "/f", [this](const Received& r) { return test::rangeReply(r, file); });
  }
  // A negative size stands for the true length of the file. Another value claims a release size
  // that the server does not keep to.
  PartResult fetch(int64_t size = -1) {
    Transfer t{w.d.http, w.d.limits, &w.upd.stop};
    return fetchPart(t, w.hub.url() + "/f", part, size < 0 ? int64_t(file.size()) : size,
                     [this](int64_t n) { reports.push_back(n); });
  }
  // Looks at the last request in the log, so a request must have been made before; back() on an
  // empty log is undefined. A request without the header reads as an empty string.
  std::string rangeSent() const { return w.hub.received().back().header("range"); }
};

TEST_F(Part, ResumesWithARangeAndAppends) {
  // With bytes 0 to 65535 on disk, the first one missing is 65536, and that is where the range has
  // to start.
  w.tmp.write("dl/" + std::string(kPartName), file.substr(0, 65536));
  PartResult r = fetch();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.have, int64_t(file.size()));
  EXPECT_EQ(rangeSent(), "bytes=65536-");
  EXPECT_EQ(test::slurp(part), file);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), int64_t(file.size()));
  // Equal neighbours are allowed, but a falling total would make a progress bar jump back.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
}

TEST_F(Part, AWholeAnswerStartsTheFileOver) {
  w.tmp.write("dl/" + std::string(kPartName), std::string(1000, 'x'));
  // A plain 200 carries the file from byte 0 although a range was asked for. Appended to the 1000
  // bytes on disk it would give a mixed file of 201000 bytes.
  w.hub.on("GET", "/f", Reply{200, file, "application/zip"});
  PartResult r = fetch();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(rangeSent(), "bytes=1000-");
  EXPECT_EQ(test::slurp(part), file);
}

TEST_F(Part, PartFilesTooLongOrComplete) {
  // 200005 bytes on disk against a release of 200000: no range request can complete such a part.
  w.tmp.write("dl/" + std::string(kPartName), file + "extra");
  PartResult r = fetch();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(rangeSent(), "");  // started over from zero
  EXPECT_EQ(test::slurp(part), file);
  // The first fetch leaves the part at its full length, so the count of requests must stay the
  // same over the second one.
  size_t asked = w.hub.received().size();
  r = fetch();  // exactly as long as the release: no request
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.have, int64_t(file.size()));
  EXPECT_EQ(w.hub.received().size(), asked);
}

TEST_F(Part, RefusedAndMisplacedRanges) {
  const char* restarted = "the download restarted on the server - trying again";
  // 416: the part file goes.
  w.tmp.write("dl/" + std::string(kPartName), file.substr(0, 100));
  // The server cannot satisfy the range from byte 100. If the part stayed, the next attempt would
  // ask for the same range and be refused again.
  w.hub.on("GET", "/f", Reply{416, ""});
  PartResult r = fetch();
  EXPECT_EQ(r.err.message(), restarted);
  EXPECT_EQ(r.have, 0);
  EXPECT_FALSE(fs::exists(part));
  // A 206 that does not start where the part file ends is not appended.
  w.tmp.write("dl/" + std::string(kPartName), file.substr(0, 100));
  // The request asks from byte 100 and this answer starts at 50. Appending it would repeat bytes
  // 50 to 99, so the start given in Content-Range has to be compared with the length of the part.
  w.hub.on("GET", "/f", [this](const Received&) {
    return Reply{206,
                 file.substr(50),
                 "application/zip",
                 {{"Content-Range",
                   "bytes 50-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size())}}};
  });
  r = fetch();
  EXPECT_EQ(r.err.message(), restarted);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Part, ABodyLongerThanTheReleaseStops) {
  // The release is said to have 199000 bytes while the server sends 200000. What is kept must be a
  // true beginning of the file, no longer than 199000 bytes, and have must match its length on
  // disk.
  PartResult r = fetch(int64_t(file.size()) - 1000);
  EXPECT_EQ(r.err.message(), "the server sent more than the release size");
  EXPECT_LE(r.have, int64_t(file.size()) - 1000);
  EXPECT_EQ(int64_t(fs::file_size(part)), r.have);
  EXPECT_EQ(test::slurp(part), file.substr(0, size_t(r.have)));
}

TEST_F(Part, BusyAndOtherStatuses) {
  w.hub.on("GET", "/f", Reply{503, "", "text/plain", {{"Retry-After", "120"}}});
  PartResult r = fetch();
  EXPECT_TRUE(r.err.is(ErrKind::RetryAfter));
  EXPECT_EQ(r.err.retryAfter(), 120);
  EXPECT_EQ(r.err.message(), "the server is busy (HTTP 503)");
  // Without a Retry-After header the wait falls back to 600 seconds.
  w.hub.on("GET", "/f", Reply{429, ""});
  EXPECT_EQ(fetch().err.retryAfter(), 600);
  w.hub.on("GET", "/f", Reply{500, "no"});
  EXPECT_EQ(fetch().err.message(), "download: HTTP 500");
  // The body of an error answer, such as the "no" above, must not end up in the part file.
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Part, AStalledServerIsCutAndTheNextAttemptResumes) {
  w.hub.on("GET", "/f", [this](const Received&) {
    Reply r;
    r.contentType = "application/zip";
    // The first 70000 bytes arrive and the rest is held back for 4 seconds, which has to be longer
    // than the stall limit in the test's settings. The declared length is the whole file, so the
    // client knows that more is due.
    r.chunks = {file.substr(0, 70000), file.substr(70000)};
    r.chunkDelay = std::chrono::milliseconds(4000);
    r.contentLength = int64_t(file.size());
    return r;
  });
  PartResult r = fetch();
  EXPECT_TRUE(r.err.is(ErrKind::Timeout)) << r.err.message();
  EXPECT_EQ(r.have, 70000);
  // With the usual handler back, the 70000 bytes kept from the cut attempt are the starting point.
  w.hub.on("GET", "/f", [this](const Received& rq) { return test::rangeReply(rq, file); });
  r = fetch();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(rangeSent(), "bytes=70000-");
  EXPECT_EQ(test::slurp(part), file);
  // No headers in time.
  fs::remove(part);
  // The part had to go first: with the whole file on disk fetch would send no request, and nothing
  // could time out.
  w.hub.on("GET", "/f", [this](const Received&) {
    Reply rep{200, file};
    rep.delay = std::chrono::milliseconds(4000);
    return rep;
  });
  EXPECT_TRUE(fetch().err.is(ErrKind::Timeout));
}

// All attempts with their waits, the checks and the staging.
struct Release : ::testing::Test {
  // Comes before the world for the same reason as the file in Part, and before rel, whose size and
  // hash are computed from it in declaration order.
  std::string zip = test::modZip("1.1", 150000);
  UpdWorld w;
  // The hash goes in upper-cased, so comparing it with the computed one must not depend on case.
  // The ready record is expected to hold the spelling of sha256Hex.
  ModRelease rel{"1.1", int64_t(zip.size()), asciiUpper(sha256Hex(zip))};
  fs::path dir = w.updates();
  Release() {
    w.hub.on("GET", "/files/mod.zip", [this](const Received& r) { return test::rangeReply(r, zip); });
  }
  static std::string asciiUpper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char can be negative.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Uses the same folder for each call, so a second run in a test finds what the first one left.
  // Tests remove the staged zip in between.
  Error run() { return downloadRelease(w.d, w.hub.url() + "/files/mod.zip", rel, dir, nullptr, nullptr); }
};

TEST_F(Release, StagesAVerifiedZip) {
  bool verified = false;
  Error err =
      downloadRelease(w.d, w.hub.url() + "/files/mod.zip", rel, dir, nullptr, [&] { verified = true; });
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(verified);
  EXPECT_EQ(test::slurp(dir / kModZipName), zip);
  // A part or a download.json left behind would look like a transfer to resume.
  EXPECT_FALSE(fs::exists(dir / kPartName));
  EXPECT_FALSE(fs::exists(dir / kDownloadInfo));
  auto ready = readReady(dir);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->version, "1.1");
  EXPECT_EQ(ready->sha256, sha256Hex(zip));
  auto j = parseJSON(test::slurp(dir / kReadyInfo));
  EXPECT_FALSE(j->contains("url"));
  // Pauses between attempts are collected in waits; a first attempt that succeeds adds none.
  EXPECT_TRUE(w.waits.empty());
}

TEST_F(Release, APartOfAnotherReleaseIsDropped) {
  w.tmp.write("game/YeltTillvaleUpdate/" + std::string(kPartName), zip.substr(0, 1000));
  // download.json says which release the part belongs to. The hash is the same here, so the other
  // version and the size one byte larger have to be enough to drop the 1000 bytes.
  ASSERT_FALSE(writeReadyInfo(dir / kDownloadInfo, {"1.0", rel.sha256, rel.size + 1, "x"}));
  ASSERT_FALSE(run());
  EXPECT_EQ(w.hub.received().front().header("range"), "");
  // The same release resumes; a part with no download.json is not trusted.
  fs::remove(dir / kModZipName);
  // Emptied so that front() below is the first request of this run and not of the one before.
  w.hub.clearLog();
  w.tmp.write("game/YeltTillvaleUpdate/" + std::string(kPartName), zip.substr(0, 1000));
  ASSERT_FALSE(writeReadyInfo(dir / kDownloadInfo, {"1.1", rel.sha256, rel.size, "x"}));
  ASSERT_FALSE(run());
  EXPECT_EQ(w.hub.received().front().header("range"), "bytes=1000-");
  fs::remove(dir / kModZipName);
  w.hub.clearLog();
  w.tmp.write("game/YeltTillvaleUpdate/" + std::string(kPartName), zip.substr(0, 1000));
  // The successful run before this one removed download.json, so nothing tells whose bytes these
  // are.
  ASSERT_FALSE(run());
  EXPECT_EQ(w.hub.received().front().header("range"), "");
}

TEST_F(Release, AttemptsWaitLongerEachTime) {
  w.hub.on("GET", "/files/mod.zip", Reply{500, ""});
  Error err = run();
  EXPECT_EQ(err.message(), "download: HTTP 500");
  using std::chrono::seconds;
  // The wait is 10 seconds times the square of the attempt's number: 10 * 1, 10 * 4, up to 10 *
  // 25. Five waits lie between six attempts, and none follows the last.
  EXPECT_EQ(w.waits,
            (std::vector<seconds>{seconds(10), seconds(40), seconds(90), seconds(160), seconds(250)}));
  EXPECT_EQ(w.hub.count("GET", "/files/mod.zip"), 6u);
  EXPECT_TRUE(fs::exists(dir / kDownloadInfo));  // kept for the next start
}

TEST_F(Release, BusyAnswersAreHonouredUpToHalfAnHour) {
  int calls = 0;
  w.hub.on("GET", "/files/mod.zip", [&](const Received& r) {
    if (++calls == 1) return Reply{503, "", "text/plain", {{"Retry-After", "120"}}};
    if (calls == 2) return Reply{416, ""};
    return test::rangeReply(r, zip);
  });
  ASSERT_FALSE(run());
  using std::chrono::seconds;
  // The server's 120 seconds take the place of the usual 10. The 416 names no wait, so the
  // schedule applies, and as this was the second attempt it gives 40.
  EXPECT_EQ(w.waits, (std::vector<seconds>{seconds(120), seconds(40)}));
  w.waits.clear();
  fs::remove(dir / kModZipName);
  // Two hours is beyond the limit, so the run gives up at once and records no wait.
  w.hub.on("GET", "/files/mod.zip", Reply{503, "", "text/plain", {{"Retry-After", "7200"}}});
  EXPECT_EQ(run().message(), "the server is busy (HTTP 503)");
  EXPECT_TRUE(w.waits.empty());
}

TEST_F(Release, AShortBodyIsRetriedFromWhereItStopped) {
  int calls = 0;
  w.hub.on("GET", "/files/mod.zip", [&](const Received& r) {
    if (++calls == 1) {
      Reply rep;
      // The body ends after 1000 bytes although the length of the whole zip was declared, which is
      // how the client can tell that it is short.
      rep.chunks = {zip.substr(0, 1000)};
      rep.contentLength = int64_t(zip.size());
      return rep;
    }
    return test::rangeReply(r, zip);
  });
  ASSERT_FALSE(run());
  EXPECT_EQ(w.hub.received().back().header("range"), "bytes=1000-");
  EXPECT_EQ(test::slurp(dir / kModZipName), zip);
}

TEST_F(Release, ChecksOfTheFinishedFile) {
  // Same size, other bytes: the checksum fails and the part goes.
  std::string tampered = zip;
  // XOR with a value other than zero is sure to change the byte, and the length stays the same, so
  // the size cannot give it away.
  tampered[tampered.size() / 2] ^= 0x55;
  w.hub.on("GET", "/files/mod.zip", [&](const Received& r) { return test::rangeReply(r, tampered); });
  EXPECT_EQ(run().message(), "the downloaded file is damaged (checksum mismatch) - try again");
  EXPECT_FALSE(fs::exists(dir / kPartName));
  EXPECT_FALSE(readReady(dir));
  // Hash right, but the zip inside says another version.
  std::string other = test::modZip("1.0", 100);
  // Size and hash describe the 1.0 zip truthfully, so the mismatch shows up only when the version
  // inside is read.
  ModRelease lying{"1.1", int64_t(other.size()), sha256Hex(other)};
  w.hub.on("GET", "/files/mod.zip", [&](const Received& r) { return test::rangeReply(r, other); });
  Error err = downloadRelease(w.d, w.hub.url() + "/files/mod.zip", lying, dir, nullptr, nullptr);
  EXPECT_EQ(err.message(), "not a valid mod zip: the zip says version 1.0, the server said 1.1");
  EXPECT_FALSE(fs::exists(dir / kPartName));
  // Not a zip at all.
  std::string junk = pattern(5000);
  // Size and hash fit these 5000 bytes too, which leaves opening them as a zip as the step that
  // fails.
  ModRelease notZip{"1.1", int64_t(junk.size()), sha256Hex(junk)};
  w.hub.on("GET", "/files/mod.zip", [&](const Received& r) { return test::rangeReply(r, junk); });
  EXPECT_TRUE(downloadRelease(w.d, w.hub.url() + "/files/mod.zip", notZip, dir, nullptr, nullptr)
                  .message()
                  .starts_with("not a valid mod zip: "));
}

TEST(FileHash, Sha256OfAFile) {
  test::TempDir t;
  auto p = t.write("x", "abc");
  auto h = fileSHA256(p);
  ASSERT_TRUE(h);
  // The well-known digest of "abc", so the check does not lean on the project's own sha256Hex.
  EXPECT_EQ(h->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h->bytes, 3);
  EXPECT_FALSE(fileSHA256(t / "missing"));
}

// The phone's download from a checked release to the installed zip.
TEST(StartDownload, FromCheckToInstalledZip) {
  UpdWorld w;
  w.install("1.0");
  std::string zip = test::modZip("1.1", 300000);
  w.offer("1.1", zip);
  // Slow enough (about a second) to watch the progress in the status document.
  w.d.limits.bytesPerSecond = int64_t(zip.size());
  // No minimum gap between progress reports; with a long one the loop below could miss the values
  // between 0 and 1.
  w.d.limits.progressEvery = std::chrono::milliseconds(0);
  std::string old = test::slurp(w.installedZip());
  checkUpdate(w.d, w.cfg, w.game, true);
  ASSERT_EQ(w.status().state, UpdState::Available);
  // While the game runs, a finished download may only be staged, so the run has to end in Ready.
  w.gameRuns = true;
  ASSERT_FALSE(startDownload(w.d, w.cfg, w.game));
  EXPECT_EQ(w.status().state, UpdState::Downloading);
  // A second start while one runs does nothing.
  EXPECT_FALSE(startDownload(w.d, w.cfg, w.game));
  bool sawPart = false;
  // The worker changes the status while this loop polls. A document that does not parse is
  // skipped, and the loop also ends if the download fails.
  while (w.status().state == UpdState::Downloading) {
    pugi::xml_document doc;
    if (doc.load_string(w.statusFile().c_str())) {
      double p = doc.child("modUpdate").attribute("progress").as_double();
      if (std::string(doc.child("modUpdate").attribute("state").value()) == "downloading" && p > 0 && p < 1)
        sawPart = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The state may change before the worker has ended, so the log and the files are looked at after
  // the join.
  w.upd.task.join();
  EXPECT_TRUE(sawPart);
  UpdStatus st = w.status();
  EXPECT_EQ(st.state, UpdState::Ready);
  EXPECT_EQ(st.progress, 1);
  EXPECT_EQ(st.done, int64_t(zip.size()));
  EXPECT_EQ(test::slurp(w.installedZip()), old);  // the game runs: nothing replaced
  auto log = w.state.logCopy();
  EXPECT_TRUE(
      containsText(log.back(), "mod update 1.1 downloaded - it goes in when Farming Simulator is closed"));
  w.gameRuns = false;
  tryApply(w.d, w.game);
  EXPECT_EQ(w.status().state, UpdState::Applied);
  EXPECT_EQ(test::slurp(w.installedZip()), zip);
  EXPECT_EQ(w.status().applied, "1.1");
  auto backups = platform::listFolder(w.updates() / "backup");
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);
  // The test does not know the backup's name and takes the one entry, which is why the count is
  // asserted first.
  EXPECT_EQ(test::slurp(w.updates() / "backup" / backups->front().name), old);
  EXPECT_TRUE(containsText(w.state.logCopy().back(), "Yelt Tillvale 1.1 installed (the old one is in "));
}

TEST(StartDownload, RefusalsAndAFailedDownload) {
  UpdWorld w;
  EXPECT_EQ(startDownload(w.d, w.cfg, w.game).message(), "QZ25_Tillvale_Mod.zip is not in your mods folder");
  w.tmp.write("game/mods/QZ25_Tillvale_Mod/modDesc.xml", test::modDesc("1.0"));
  EXPECT_EQ(startDownload(w.d, w.cfg, w.game).message(),
            "developer install (an unzipped mod folder): update it by hand");
  fs::remove_all(w.mods / "QZ25_Tillvale_Mod");
  w.install("1.0");
  std::string old = test::slurp(w.installedZip());
  // The zip is installed now, but no check has run, so there is no release on offer.
  EXPECT_EQ(startDownload(w.d, w.cfg, w.game).message(),
            "there is no newer version to download - check for updates first");
  std::string zip = test::modZip("1.1");
  w.offer("1.1", zip);
  checkUpdate(w.d, w.cfg, w.game, true);
  {
    // The release is shared with the updater's worker, so it is changed under the lock. The braces
    // end the lock before startDownload is called.
    Lock l(w.upd.mu);
    w.upd.rel->url = "ftp://files.example/mod.zip";
  }
  EXPECT_EQ(startDownload(w.d, w.cfg, w.game).message(), "bad download address");
  {
    Lock l(w.upd.mu);
    // An address without a host is accepted and looked up on the hub, whose 404 comes back below.
    w.upd.rel->url = "/files/mod.zip";
  }
  w.hub.on("GET", "/files/mod.zip", Reply{404, ""});
  // The start itself succeeds. The 404 is met by the worker, so it has to be read from the status
  // after the join.
  ASSERT_FALSE(startDownload(w.d, w.cfg, w.game));
  w.upd.task.join();
  // A failed download goes back to Available, so the offer stands and can be tried again.
  EXPECT_EQ(w.status().state, UpdState::Available);
  EXPECT_EQ(w.status().error, "download: HTTP 404");
  EXPECT_TRUE(containsText(w.state.logCopy().back(), "mod update download failed: download: HTTP 404"));
  EXPECT_EQ(test::slurp(w.installedZip()), old);
}

}  // namespace
}  // namespace tl
