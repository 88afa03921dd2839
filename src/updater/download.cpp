#include "updater/download.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/download.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/text.h"
#include "core/workers.h"
#include "platform/files.h"
#include "updater/apply.h"
#include "updater/check.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 6;
constexpr auto kMaxBusyWait = std::chrono::minutes(30);
constexpr auto kBusyDefault = std::chrono::minutes(10);
constexpr const char* kErrRestarted = "the download restarted on the server - trying again";

int64_t lengthOf(const fs::path& p) {
  auto n = platform::fileSize(p);
  return n ? int64_t(*n) : 0;
}

}  // namespace

Result<ReadyInfo> readReadyInfo(const fs::path& file) {
  auto text = platform::readWholeFile(file, 1 << 20);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(pathToUTF8(file.filename()) + " is not a JSON object");
  ReadyInfo r;
  const json* v = jfind(*j, "version");
  const json* s = jfind(*j, "sha256");
  const json* n = jfind(*j, "size");
  const json* u = jfind(*j, "url");
  if ((v && !v->is_string() && !v->is_null()) || (s && !s->is_string() && !s->is_null()) ||
      (n && !n->is_number_integer() && !n->is_null()) || (u && !u->is_string() && !u->is_null()))
    return fail(pathToUTF8(file.filename()) + " is damaged");
  r.version = jstrOr(*j, "version");
  r.sha256 = jstrOr(*j, "sha256");
  r.size = jintOr(*j, "size");
  r.url = jstrOr(*j, "url");
  return r;
}

Error writeReadyInfo(const fs::path& file, const ReadyInfo& info) {
  ojson j{{"version", info.version}, {"sha256", info.sha256}, {"size", info.size}};
  if (!info.url.empty()) j["url"] = info.url;
  return writeJSONFile(file, j, WriteKind::Durable);
}

std::optional<ReadyInfo> readReady(const fs::path& dir) {
  auto r = readReadyInfo(dir / kReadyInfo);
  if (!r || r->version.empty()) return std::nullopt;
  fs::path zip = dir / kModZipName;
  if (!platform::isRegularFile(zip)) return std::nullopt;
  auto n = platform::fileSize(zip);
  if (!n || int64_t(*n) != r->size) return std::nullopt;
  return *r;
}

Result<FileHash> fileSHA256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open {}: cannot read the file", pathToUTF8(path)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("sha256 is not available");
  FileHash h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize got = in.gcount();
    if (got > 0) {
      EVP_DigestUpdate(ctx.get(), buf.data(), size_t(got));
      h.bytes += got;
    }
  }
  if (in.bad()) return fail(errorf("read {}: failed", pathToUTF8(path)));
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  h.hex = hexLower(md, len);
  return h;
}

namespace {

// The options of one attempt that continues the part file from `have` bytes.
DownloadOptions attemptOptions(const Transfer& t, int64_t have, int64_t size, const ProgressFn& progress) {
  DownloadOptions o;
  o.headerTimeout = t.limits.headers;
  o.stallTimeout = t.limits.stall;
  o.caFile = t.http.caFile;
  if (t.stop) o.stopped = [stop = t.stop] { return stop->stopped(); };
  // A 200 to the range request starts the part file over: the server sends the whole file.
  o.resumeFrom = have;
  o.restartIfRangeIgnored = true;
  o.cap = size;
  if (progress) o.progress = [&progress](int64_t n, int64_t) { progress(n); };
  o.progressEvery = t.limits.progressEvery;
  o.reportFirstPiece = true;
  o.bytesPerSecond = t.limits.bytesPerSecond;
  o.clock = t.clock;
  o.keepPartOnFailure = true;  // whatever reached the disk is what the next attempt continues from
  return o;
}

// The server no longer has the file the part file holds the start of: the part goes.
PartResult restarted(const fs::path& part) {
  removeQuietly(part);
  return {0, Error(kErrRestarted)};
}

// Words an answer whose body was not kept.
Error statusError(const DownloadResult& d) {
  if (d.status == 429 || d.status == 503) {
    Error busy(fmt::format("the server is busy (HTTP {})", d.status), ErrKind::RetryAfter);
    busy.withRetryAfter(retryAfter(d.head, kBusyDefault).count());
    return busy;
  }
  return errorf("download: HTTP {}", d.status);
}

}  // namespace

PartResult fetchPart(const Transfer& t, const std::string& u, const fs::path& part, int64_t size,
                     const ProgressFn& progress) {
  int64_t have = lengthOf(part);
  if (have > size) {
    removeQuietly(part);
    have = 0;
  }
  if (have == size) return {have, {}};

  DownloadResult d = download(u, part, {}, attemptOptions(t, have, size, progress));
  switch (d.end) {
    case DownloadEnd::Done:
    case DownloadEnd::Short:  // the attempts go on from what arrived
      if (progress) progress(d.have);
      return {d.have, {}};
    case DownloadEnd::RangeMisplaced:
      return restarted(part);
    case DownloadEnd::TooBig:
      return {d.have, Error("the server sent more than the release size")};
    case DownloadEnd::Stopped:
      return {d.have, Error("the download was stopped")};
    case DownloadEnd::Status:
      if (d.status == 416) return restarted(part);
      return {d.have, statusError(d)};
    default:
      return {d.have, d.err};
  }
}

Error downloadRelease(const UpdaterDeps& d, const std::string& u, const ModRelease& rel, const fs::path& dir,
                      const ProgressFn& progress, const std::function<void()>& verifying) {
  if (auto err = makeDirs(dir)) return err;
  fs::path part = dir / kPartName;
  fs::path info = dir / kDownloadInfo;
  // A part file belongs to the release its download.json names; without a readable one it is
  // not known to belong to this release.
  auto prev = readReadyInfo(info);
  if (!prev || prev->sha256 != rel.sha256 || prev->size != rel.size) removeQuietly(part);
  if (auto err = writeReadyInfo(info, {rel.version, rel.sha256, rel.size, u})) return err;

  Transfer t{d.http, d.limits, &d.upd.stop, &d.clock};
  Error last;
  bool done = false;
  for (int k = 0; k < kAttempts; ++k) {
    if (k > 0) {
      std::chrono::seconds wait =
          last.is(ErrKind::RetryAfter) ? std::chrono::seconds(last.retryAfter()) : d.retryBase * (k * k);
      if (wait > kMaxBusyWait) break;
      if (!d.pause(wait)) break;
    }
    PartResult r = fetchPart(t, u, part, rel.size, progress);
    if (!r.err && r.have == rel.size) {
      done = true;
      break;
    }
    last = r.err ? r.err : errorf("download stopped at {} of {} bytes", r.have, rel.size);
  }
  if (!done) return last;

  if (verifying) verifying();
  auto h = fileSHA256(part);
  if (!h) return h.error();
  if (h->bytes != rel.size || !equalFoldASCII(h->hex, rel.sha256)) {
    removeQuietly(part);
    return Error("the downloaded file is damaged (checksum mismatch) - try again");
  }
  auto v = zipVersion(part);
  if (!v || *v != rel.version) {
    removeQuietly(part);
    std::string why =
        v ? fmt::format("the zip says version {}, the server said {}", *v, rel.version) : v.error().message();
    return errorf("not a valid mod zip: {}", why);
  }
  fs::path staged = dir / kModZipName;
  removeQuietly(dir / kReadyInfo);
  removeQuietly(staged);
  if (auto err = moveFile(part, staged)) return err;
  removeQuietly(info);
  return writeReadyInfo(dir / kReadyInfo, {rel.version, asciiLower(rel.sha256), rel.size, ""});
}

namespace {

// The download task: all attempts, the result in the status and the log, then at once an install
// attempt. Whatever escapes the transfer still ends the download as failed.
void downloadTask(const UpdaterDeps& d, const ModRelease& rel, const std::string& url, const fs::path& mods,
                  const fs::path& game) {
  auto progress = [&d, size = rel.size](int64_t n) {
    UpdLock l(d);
    d.upd.st.done = n;
    d.upd.st.progress = double(n) / double(size < 1 ? 1 : size);
    l.changed();
  };
  auto verifying = [&d] { updSet(d, [](UpdStatus& st) { st.state = UpdState::Verifying; }); };
  Error err;
  runGuarded([&] { err = downloadRelease(d, url, rel, updateFolder(mods), progress, verifying); },
             [&err](const std::string& what) { err = Error(what); });
  {
    UpdLock l(d);
    d.upd.downloading = false;
    if (err) {
      d.upd.st.state = UpdState::Available;
      d.upd.st.error = clip(err.message(), kMaxErrorLen);
    } else {
      d.upd.st.state = UpdState::Ready;
      d.upd.st.progress = 1;
      d.upd.st.error.clear();
    }
    l.changed();
  }
  if (err) {
    d.state.logf("mod update download failed: {}", err.message());
    return;
  }
  d.state.logf("mod update {} downloaded - it goes in when Farming Simulator is closed", rel.version);
  tryApply(d, game);
}

}  // namespace

Error startDownload(const UpdaterDeps& d, const Config& c, const fs::path& game) {
  InstalledMod inst = refreshLocal(d, game);
  fs::path mods = modsFolder(game);
  ModRelease rel;
  std::string url;
  {
    UpdLock l(d);
    if (d.upd.downloading || d.upd.st.state == UpdState::Ready) return {};
    if (inst.kind == "folder") return Error("developer install (an unzipped mod folder): update it by hand");
    if (inst.kind == "none") return Error("QZ25_Tillvale_Mod.zip is not in your mods folder");
    if (!d.upd.rel || compareVersions(d.upd.rel->version, inst.version) < 1)
      return Error("there is no newer version to download - check for updates first");
    auto abs = absURL(hubURL(c), d.upd.rel->url);
    if (!abs) return abs.error();
    rel = *d.upd.rel;
    url = *abs;
    d.upd.downloading = true;
    d.upd.st.state = UpdState::Downloading;
    d.upd.st.done = 0;
    d.upd.st.progress = 0;
    d.upd.st.error.clear();
    l.changed();
  }
  d.upd.task.start([&d, rel, url, mods, game] {
    runGuarded([&] { downloadTask(d, rel, url, mods, game); },
               [&d](const std::string& what) { d.state.logf("mod update download: {}", what); });
  });
  return {};
}

}  // namespace tl
