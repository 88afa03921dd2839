#include "updater/check.h"

#include <zip.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <memory>
#include <utility>

#include "core/files.h"
#include "core/folders.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/workers.h"
#include "platform/files.h"
#include "updater/apply.h"
#include "updater/download.h"
#include "updater/storage.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxReleaseSize = 2147483648LL;
constexpr size_t kMaxNotesLen = 4000;
constexpr auto kManualGap = std::chrono::seconds(120);
constexpr auto kFirstPass = std::chrono::seconds(8);
constexpr auto kPassEvery = std::chrono::seconds(20);

// A uniform duration in [0, span).
SteadyClock::duration randomUpTo(std::mt19937_64& rng, std::chrono::seconds span) {
  std::uniform_int_distribution<int64_t> pick(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(span).count() - 1);
  return std::chrono::milliseconds(pick(rng));
}

// The string member of a release answer; a member of another type is a decode error.
Error readString(const json& j, std::string_view key, std::string& out) {
  const json* v = jfind(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errorf("the server's release info has a bad {} member", key);
  out = v->get<std::string>();
  return {};
}

Error readInt(const json& j, std::string_view key, int64_t& out) {
  const json* v = jfind(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return errorf("the server's release info has a bad {} member", key);
  out = v->get<int64_t>();
  return {};
}

Result<ModRelease> releaseFromJSON(const json& j) {
  if (!j.is_object()) return fail("the server's release info is not a JSON object");
  ModRelease r;
  for (const auto& err :
       {readString(j, "version", r.version), readInt(j, "size", r.size), readString(j, "sha256", r.sha256),
        readString(j, "notes", r.notes), readInt(j, "date", r.date), readString(j, "url", r.url),
        readString(j, "sig", r.sig), readString(j, "keyId", r.keyId)})
    if (err) return fail(err);
  return r;
}

bool isNewer(const ModRelease& rel, const std::string& kind, const std::string& installed) {
  return kind == "none" || compareVersions(rel.version, installed) > 0;
}

std::string checkedText(TimePoint t) { return localDateTime(t).substr(0, 16); }

std::string progressText(double p) { return fmt::format("{:.3f}", p); }

}  // namespace

fs::path updateFolder(const fs::path& mods) {
  fs::path clean = mods.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
  return clean.parent_path() / kUpdateFolderName;
}

InstalledMod findInstalled(const fs::path& mods) {
  fs::path folder = mods / kModFolderName;
  if (platform::isFolder(folder)) {
    InstalledMod m{"folder", folder, ""};
    if (auto text = platform::readWholeFile(folder / "modDesc.xml", kModDescCap))
      if (auto v = modDescVersionOf(*text)) m.version = *v;
    return m;
  }
  fs::path zip = mods / kModZipName;
  if (platform::isRegularFile(zip)) {
    InstalledMod m{"zip", zip, ""};
    if (auto v = zipVersion(zip)) m.version = *v;
    return m;
  }
  return {"none", {}, ""};
}

Result<std::string> modDescVersionOf(std::string_view text) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return fail(fmt::format("modDesc.xml: {}", r.description()));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "modDesc")
    return fail(fmt::format("modDesc.xml: expected element modDesc, found {}", quoteGo(root.name())));
  std::string v = trimSpace(root.child("version").child_value());
  if (v.empty()) return fail("modDesc.xml has no <version>");
  return v;
}

Result<std::string> zipVersion(const fs::path& path) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(pathToUTF8(path).c_str(), ZIP_RDONLY, &code),
                                                   zip_discard);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(asciiLower(msg));
  }
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!name || !equalFoldASCII(name, "modDesc.xml")) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z.get(), zip_uint64_t(i), 0),
                                                         zip_fclose);
    if (!f) return fail(asciiLower(zip_strerror(z.get())));
    std::string data;
    char buf[65536];
    while (data.size() < kModDescCap) {
      zip_int64_t got = zip_fread(f.get(), buf, std::min<uint64_t>(sizeof buf, kModDescCap - data.size()));
      if (got < 0) return fail(asciiLower(zip_file_strerror(f.get())));
      if (got == 0) break;
      data.append(buf, size_t(got));
    }
    return modDescVersionOf(data);
  }
  return fail("no modDesc.xml at the top of the zip");
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitText(trimSpace(a), '.');
  auto pb = splitText(trimSpace(b), '.');
  if (pa.empty()) pa.push_back("");
  if (pb.empty()) pb.push_back("");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string x = i < pa.size() ? pa[i] : "0";
    std::string y = i < pb.size() ? pb[i] : "0";
    int64_t nx = 0, ny = 0;
    if (parseInt(x, nx) && parseInt(y, ny)) {
      if (nx != ny) return nx < ny ? -1 : 1;
      continue;
    }
    int c = x.compare(y);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Result<std::string> absURL(const std::string& hub, const std::string& u) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return fail("bad download address");
  if (curl_url_set(h.get(), CURLUPART_URL, (hub + "/").c_str(), 0) != CURLUE_OK)
    return fail("bad hub address");
  if (curl_url_set(h.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("bad download address");
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) s = asciiLower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return fail("bad download address");
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return fail("bad download address");
  std::string result = out;
  curl_free(out);
  return result;
}

std::string_view updStateText(UpdState s) {
  switch (s) {
    case UpdState::Idle:
      return "idle";
    case UpdState::NoHub:
      return "nohub";
    case UpdState::Checking:
      return "checking";
    case UpdState::UpToDate:
      return "uptodate";
    case UpdState::Developer:
      return "developer";
    case UpdState::NotFound:
      return "notfound";
    case UpdState::Available:
      return "available";
    case UpdState::Downloading:
      return "downloading";
    case UpdState::Verifying:
      return "verifying";
    case UpdState::Ready:
      return "ready";
    case UpdState::Applied:
      return "applied";
    case UpdState::Error:
      return "error";
  }
  return "error";
}

XmlElement statusXML(const UpdStatus& st) {
  XmlElement e("modUpdate");
  e.attr("time", st.time).attr("state", updStateText(st.state)).attr("installed", st.installed).attr("kind", st.kind);
  e.attrIf("latest", st.latest);
  if (st.size != 0) e.attrInt("size", st.size);
  if (st.date != 0) e.attrInt("date", st.date);
  e.attrInt("done", st.done).attr("progress", st.progress);
  e.attrIf("error", clip(st.error, kMaxErrorLen));
  e.attrIf("checked", st.checked).attrIf("applied", st.applied).attrIf("mods", st.mods);
  if (!st.notes.empty()) {
    XmlElement& n = e.add("notes");
    n.text = clip(st.notes, kMaxNotesLen);
  }
  return e;
}

std::vector<Field> updFields(const UpdStatus& st) {
  return {{"state", std::string(updStateText(st.state))},
          {"installed", st.installed},
          {"kind", st.kind},
          {"latest", st.latest},
          {"size", std::to_string(st.size)},
          {"date", std::to_string(st.date)},
          {"progress", progressText(st.progress)},
          {"error", st.error},
          {"checked", st.checked},
          {"notes", st.notes},
          {"applied", st.applied}};
}

void updWrite(const UpdaterDeps& d) {
  Lock writing(d.upd.writeMu);
  fs::path dir;
  XmlElement doc;
  {
    Lock l(d.upd.mu);
    d.upd.st.time = localDateTime(d.clock.wallNow());
    if (d.upd.linkDir.empty()) return;
    dir = d.upd.linkDir;
    doc = statusXML(d.upd.st);
  }
  if (makeDirs(dir)) return;  // written again on the next change
  ignore(writeXMLFile(dir / "modupdate.xml", doc, WriteKind::Replaced));  // the next write tries again
}

UpdLock::UpdLock(const UpdaterDeps& d) : d_(d) { d.upd.mu.lock(); }

UpdLock::~UpdLock() {
  d_.upd.mu.unlock();
  if (!changed_) return;
  try {
    updWrite(d_);
  } catch (...) {
    // As a failed write: the next change writes the status again.
  }
}

void updSet(const UpdaterDeps& d, const std::function<void(UpdStatus&)>& change) {
  UpdLock l(d);
  change(d.upd.st);
  l.changed();
}

UpdStatus updStatus(UpdRecord& upd) {
  Lock l(upd.mu);
  return upd.st;
}

CurrentEnv currentEnv(State& st) {
  StateView v = st.view();
  CurrentEnv e{std::move(v.cfg), std::move(v.game), v.gameOK};
  if (!e.ok) {
    GameFolder g = findGameFolder(e.cfg, st.folders);
    e.game = g.path;
    e.ok = g.found;
  }
  return e;
}

Result<CheckedRelease> fetchRelease(const UpdaterDeps& d, const Config& c) {
  std::string hub = hubURL(c);
  auto j = hubGetJSON(d.http, hub + "/api/mod/latest");
  if (!j) return fail(j.error());
  auto rel = releaseFromJSON(*j);
  if (!rel) return fail(rel.error());
  if (rel->version.empty() || rel->sha256.size() != 64 || rel->size < 1 || rel->size > kMaxReleaseSize)
    return fail("the server's release info is incomplete");
  std::string msg = releaseMessage(rel->version, rel->sha256, rel->size);
  if (auto k = verifyPinned(d.pinned, msg, rel->sig)) return CheckedRelease{*rel, *k};
  auto key = hubSigningKey(d.keys(), c);
  if (!key) {
    if (key.error().is(ErrKind::NoRelease))
      d.state.logf("the server offers mod release {} but no update signing key", rel->version);
    return fail(key.error());
  }
  if (auto err = verifyRelease(*key, rel->version, rel->sha256, rel->size, rel->sig)) return fail(err);
  return CheckedRelease{*rel, *key};
}

InstalledMod refreshLocal(const UpdaterDeps& d, const fs::path& game) {
  fs::path mods = modsFolder(game);
  InstalledMod inst = findInstalled(mods);
  fs::path dir = updateFolder(mods);
  UpdLock l(d);
  d.upd.st.installed = inst.version;
  d.upd.st.kind = inst.kind;
  d.upd.st.mods = pathToUTF8(mods);
  if (!d.upd.downloading) {
    auto ready = readReady(dir);
    if (ready && inst.kind == "zip" && compareVersions(ready->version, inst.version) > 0) {
      d.upd.st.state = UpdState::Ready;
      d.upd.st.latest = ready->version;
      d.upd.st.progress = 1;
    } else if (!ready && d.upd.st.state == UpdState::Ready) {
      // The staged files are gone: back to what the last check knew.
      d.upd.st.state = d.upd.rel && isNewer(*d.upd.rel, inst.kind, inst.version) ? UpdState::Available : UpdState::UpToDate;
    }
  }
  l.changed();
  return inst;
}

void checkUpdate(const UpdaterDeps& d, const Config& c, const fs::path& game, bool manual) {
  std::string hub = hubURL(c);
  recoverInstalls(d, game);
  InstalledMod inst = refreshLocal(d, game);
  {
    UpdLock l(d);
    if (d.upd.downloading || d.upd.st.state == UpdState::Ready) return;
    if (hub.empty()) {
      d.upd.st.state = UpdState::NoHub;
      d.upd.st.error = kErrNoHubSet;
      l.changed();
      return;
    }
    SteadyTime now = d.clock.steadyNow();
    if (now < d.upd.notBefore) return;
    if (manual && d.upd.lastCheck != SteadyTime{} && now - d.upd.lastCheck < kManualGap) return;
    d.upd.lastCheck = now;
    d.upd.st.state = UpdState::Checking;
    d.upd.st.error.clear();
    l.changed();
  }

  auto got = fetchRelease(d, c);

  UpdLock l(d);
  SteadyTime now = d.clock.steadyNow();
  d.upd.st.checked = checkedText(d.clock.wallNow());
  d.upd.nextCheck = now + std::chrono::minutes(30) + randomUpTo(d.upd.rng, std::chrono::minutes(10));
  if (!got) {
    const Error& err = got.error();
    if (err.is(ErrKind::RetryAfter)) {
      d.upd.notBefore = now + std::chrono::seconds(err.retryAfter());
      if (d.upd.nextCheck < d.upd.notBefore)
        d.upd.nextCheck = d.upd.notBefore + randomUpTo(d.upd.rng, std::chrono::minutes(5));
      d.upd.st.state = UpdState::Error;
      d.upd.st.error = err.message();
    } else if (err.is(ErrKind::NoRelease)) {
      d.upd.st.state = UpdState::UpToDate;
      d.upd.st.error.clear();
    } else {
      d.upd.st.state = UpdState::Error;
      d.upd.st.error = clip(err.message(), kMaxErrorLen);
    }
  } else {
    const ModRelease& rel = got->rel;
    d.upd.rel = rel;
    d.upd.st.latest = rel.version;
    d.upd.st.size = rel.size;
    d.upd.st.date = rel.date;
    d.upd.st.notes = clip(rel.notes, kMaxNotesLen);
    if (!isNewer(rel, inst.kind, inst.version))
      d.upd.st.state = UpdState::UpToDate;
    else if (inst.kind == "folder")
      d.upd.st.state = UpdState::Developer;
    else if (inst.kind == "none")
      d.upd.st.state = UpdState::NotFound;
    else
      d.upd.st.state = UpdState::Available;
  }
  l.changed();
}

void scheduleFirstCheck(const UpdaterDeps& d) {
  Lock l(d.upd.mu);
  d.upd.nextCheck =
      d.clock.steadyNow() + std::chrono::minutes(2) + randomUpTo(d.upd.rng, std::chrono::minutes(10));
}

void updaterPass(const UpdaterDeps& d) {
  CurrentEnv env = currentEnv(d.state);
  // Without a game folder there is no mods folder to look at.
  if (!env.ok || env.game.empty()) return;
  bool due = false;
  {
    Lock l(d.upd.mu);
    d.upd.linkDir = linkFolder(env.game);
    due = d.clock.steadyNow() >= d.upd.nextCheck;
  }
  tryApply(d, env.game);
  if (due) checkUpdate(d, env.cfg, env.game, false);
}

void updaterLoop(const UpdaterDeps& d) {
  const auto logFailure = [&d](const std::string& what) { d.state.logf("updater: {}", what); };
  // An install that the last run left cut short is settled before anything else.
  runGuarded(
      [&d] {
        CurrentEnv env = currentEnv(d.state);
        if (env.ok) recoverInstalls(d, env.game);
      },
      logFailure);
  if (!d.upd.stop.sleep(kFirstPass)) return;
  scheduleFirstCheck(d);
  do {
    runGuarded([&d] { updaterPass(d); }, logFailure);
  } while (d.upd.stop.sleep(kPassEvery));
}

Error handleUpdater(const UpdaterDeps& d, const RequestContext& ctx, const Request& req, Response& res) {
  {
    Lock l(d.upd.mu);
    d.upd.linkDir = ctx.dir;
  }
  const std::string& kind = req.kind;
  auto answerStatus = [&] {
    for (auto& f : updFields(updStatus(d.upd))) res.add(f.name, f.value);
  };
  Error err;
  if (kind == "modUpdateCheck") {
    checkUpdate(d, ctx.cfg, ctx.game, true);
  } else if (kind == "modUpdateStatus") {
    (void)refreshLocal(d, ctx.game);
  } else if (kind == "modUpdateDownload") {
    err = startDownload(d, ctx.cfg, ctx.game);
  } else if (kind == "modUpdateResetTrust") {
    err = d.trust.resetTrust(hubURL(ctx.cfg));
  } else if (kind == "storageInfo") {
    for (auto& f : storageInfo(ctx.game)) res.add(f.name, f.value);
    return {};
  } else if (kind == "storageClear") {
    auto freed = storageClear(d, ctx.game, req.get("what"));
    res.add("freed", std::to_string(freed ? *freed : 0));
    return freed ? Error() : freed.error();
  } else {
    return Error("unknown request");
  }
  answerStatus();
  return err;
}

void registerUpdaterRequests(RequestTable& t, const UpdaterDeps& d) {
  // Only the check asks the hub; the others read and write this PC's files (a download runs as a
  // task of its own).
  const std::pair<const char*, Lane> kinds[] = {
      {"modUpdateCheck", Lane::Hub},          {"modUpdateStatus", Lane::Local}, {"modUpdateDownload", Lane::Local},
      {"modUpdateResetTrust", Lane::Local}, {"storageInfo", Lane::Local},     {"storageClear", Lane::Local}};
  for (const auto& [kind, lane] : kinds)
    t.add(
        kind,
        [&d](const RequestContext& ctx, const Request& req, Response& res) { return handleUpdater(d, ctx, req, res); },
        NeedsHub::No, lane);
}

}  // namespace tl
