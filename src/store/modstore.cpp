#include "store/modstore.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "social/flat_fields.h"
#include "hub/identity.h"
#include "hub/picture_cache.h"
#include "social/social.h"
#include "platform/files.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/trust.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kModTitleChars = 60;
constexpr size_t kAuthorChars = 40;
constexpr size_t kModVersionChars = 32;
constexpr size_t kDescChars = 2000;
constexpr size_t kRolesChars = 200;
constexpr size_t kMaxZipStem = 64;
constexpr uint64_t kMaxManifestBytes = 16u << 20;
constexpr const char* kBackupFolder = "backup";
constexpr std::string_view kJournalPrefix = "modstore-";

const Error kErrBadID("bad mod id");
const Error kErrNoGame("the game folder isn't known yet");
const Error kErrComingSoon("the mod store is coming soon");
const Error kErrBadDownload("the server sent a bad download");
const Error kErrUnsigned("the server sent an unsigned mod - not installed");
const Error kErrSigMismatch("the mod's signature does not match - not installed");
const Error kErrDamaged("the downloaded file is damaged (checksum mismatch) - try again");
const Error kErrInUse("close Farming Simulator to update this mod (its old zip is in use)");

bool zipStemChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
}

fs::path storeFolder(const fs::path& mods) { return updateFolder(mods) / kMsFolder; }

// The download answer of the hub.
struct MsDownload {
  std::string name, version, sha256, url, sig;
  int64_t size = 0;
};

bool validDownload(const MsDownload& m) {
  return isMsZipName(m.name) && m.size >= 1 && m.size <= kMsMaxZipSize && m.sha256.size() == 64;
}

// GET of a hub route whose answer must be an object.
Result<json> hubObject(const ModStoreDeps& d, const Config& c, const std::string& path) {
  json raw;
  if (auto err = d.hub.call(c, "GET", path, {}, &raw)) return fail(err);
  return objectAnswer(std::move(raw));
}

std::string pictureOf(const ModStoreDeps& d, const Config& c, const fs::path& dir, const std::string& id,
                      const std::string& f, const std::map<std::string, std::string, std::less<>>& cached) {
  const std::string prefix = id + "_" + f;
  if (auto it = cached.find(prefix); it != cached.end()) return std::string(kMsFolder) + "/" + it->second;
  std::string base = hubURL(c);
  if (base.empty()) return {};
  HttpRequest req;
  req.url = base + "/api/modstore/pic?id=" + queryEscape(id) + "&f=" + queryEscape(f);
  req.timeout = kPictureTimeout;
  req.maxBody = kPictureMaxBytes;
  req.caFile = d.hub.services.hubCAFile;
  auto file = fetchSizedPicture(req, dir, kMsFolder, prefix, d.hub.decodes, d.hub.pictures);
  return file ? *file : std::string();
}

Error serveCatalog(const ModStoreDeps& d, const Config& c, const fs::path& dir, bool pictures, Response& res) {
  auto cat = hubObject(d, c, "/api/modstore/catalog");
  if (!cat) return cat.error();
  MsPictureFn picture;
  if (pictures)
    picture = [&d, &c, &dir, cached = sizedPictures(dir / kMsFolder)](const std::string& id, const std::string& f) {
      return pictureOf(d, c, dir, id, f, cached);
    };
  msCatalogFields(*cat, res, picture);
  return {};
}

// One download per lower-cased zip name: held from the check of the mods folder to the manifest
// entry, so two requests never share a part file or replace each other's zip.
class DownloadClaim {
 public:
  DownloadClaim(ModStoreRecord& ms, std::string key, const std::string& name, int64_t size) TL_EXCLUDES(ms.mu)
      : ms_(ms), key_(std::move(key)) {
    Lock l(ms_.mu);
    held_ = ms_.running.try_emplace(key_, MsProgress{name, 0, size}).second;
  }
  ~DownloadClaim() TL_EXCLUDES(ms_.mu) {
    if (!held_) return;
    Lock l(ms_.mu);
    ms_.running.erase(key_);
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  bool held() const { return held_; }
  void progress(int64_t done) TL_EXCLUDES(ms_.mu) {
    Lock l(ms_.mu);
    if (auto it = ms_.running.find(key_); it != ms_.running.end()) it->second.done = done;
  }

 private:
  ModStoreRecord& ms_;
  std::string key_;
  bool held_ = false;
};

// Up to kMsAttempts transfers into part, with waits of 10, 40 and 90 seconds between them.
Error transfer(const ModStoreDeps& d, const std::string& url, const fs::path& part, int64_t size,
               DownloadClaim& claim) {
  Transfer t{d.upd.http, d.upd.limits, &d.upd.upd.stop, &d.upd.clock};
  ProgressFn progress = [&claim](int64_t n) { claim.progress(n); };
  Error last;
  for (int k = 0; k < kMsAttempts; ++k) {
    if (k > 0 && !d.upd.pause(d.upd.retryBase * (k * k))) break;
    PartResult r = fetchPart(t, url, part, size, progress);
    claim.progress(r.have);  // what is held now, also after a cut transfer
    if (!r.err && r.have == size) return {};
    last = r.err ? r.err : errorf("download stopped at {} of {} bytes", r.have, size);
  }
  return last;
}

// The journal of an install of the zip `name` (see updater/install.h).
fs::path journalOf(const fs::path& mods, const std::string& name) {
  return journalFolder(mods) / pathFromUTF8(std::string(kJournalPrefix) + asciiLower(name) + ".json");
}

// The store's work once a zip is in place: its manifest entry.
std::function<void(const InstallPlan&)> remembering(const ModStoreDeps& d, const fs::path& mods) {
  return [&d, mods](const InstallPlan& p) { msRemember(d, mods, p.name, p.id, p.version, p.sha256); };
}

// Moves the checked part file into the mods folder, the old zip of that name first to
// backup/modstore, under a journal; the manifest entry is made before the journal goes.
Error install(const ModStoreDeps& d, const fs::path& mods, const MsDownload& m, const std::string& id,
              const fs::path& part) {
  InstallPlan plan{mods / pathFromUTF8(m.name), part, {}, asciiLower(m.sha256), m.size, m.name, m.version, id};
  if (platform::pathExists(plan.target)) {
    const fs::path backups = updateFolder(mods) / kBackupFolder / kMsFolder;
    if (auto err = makeDirs(backups)) return err;
    const std::string stem = m.name.substr(0, m.name.size() - 4);
    plan.backup = backups / pathFromUTF8(fmt::format("{}_{}.zip", stem, backupStamp(d.upd.clock.wallNow(), '-')));
  }
  SwapResult r = installFile(journalOf(mods, m.name), mods, plan, d.move, remembering(d, mods), d.cut);
  if (r.failed == SwapStage::Aside) return kErrInUse;
  return r.err;
}

}  // namespace

bool isMsListID(std::string_view id) {
  return id.size() == 10 &&
         std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
}

bool isMsZipName(std::string_view name) {
  if (!endsWith(name, ".zip")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.empty() || stem.size() > kMaxZipStem || !std::all_of(stem.begin(), stem.end(), zipStemChar)) return false;
  return !equalFoldASCII(name, kModZipName);
}

void msCatalogFields(const json& cat, Response& res, const MsPictureFn& picture) {
  res.add("enabled", formatBool(jboolOr(cat, "enabled")));
  res.add("allowMoney", formatBool(jboolOr(cat, "allowMoney")));
  size_t n = 0;
  for (const json& l : arrayMember(cat, "listings")) {
    if (n == kMsMaxListings) break;
    if (!l.is_object()) continue;
    const std::string id = jstrOr(l, "id");
    if (!isMsListID(id)) continue;
    const std::string p = fmt::format("m{}_", n);
    res.add(p + "id", id);
    res.add(p + "title", clip(jstrOr(l, "title"), kModTitleChars));
    res.add(p + "author", clip(jstrOr(l, "author"), kAuthorChars));
    res.add(p + "version", clip(jstrOr(l, "version"), kModVersionChars));
    res.add(p + "desc", clip(jstrOr(l, "desc"), kDescChars));
    res.add(p + "price", intField(l, "price"));
    res.add(p + "roles", clip(fmt::format("{}", fmt::join(jstrings(l, "roles"), ", ")), kRolesChars));
    res.add(p + "size", intField(l, "size"));
    res.add(p + "owned", formatBool(jboolOr(l, "owned")));
    const int64_t shots = std::clamp<int64_t>(jintOr(l, "shots"), 0, kMsMaxShots);
    res.add(p + "shots", formatInt(shots));
    if (picture) {
      if (jboolOr(l, "icon")) res.add(p + "icon", picture(id, "icon"));
      for (int64_t k = 1; k <= shots; ++k) res.add(fmt::format("{}shot{}", p, k), picture(id, fmt::format("shot{}", k)));
    }
    ++n;
  }
  res.add("n", formatInt(int64_t(n)));
}

fs::path msManifestPath(const fs::path& mods) { return storeFolder(mods) / kMsManifest; }

MsManifest msManifest(const fs::path& mods) {
  MsManifest m;
  auto text = platform::readWholeFile(msManifestPath(mods), kMaxManifestBytes);
  if (!text) return m;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return m;
  for (const auto& [name, e] : j->items()) {
    if (!e.is_object()) continue;
    m[name] = MsInstalled{jstrOr(e, "id"), jstrOr(e, "version"), jstrOr(e, "sha256"), jintOr(e, "time")};
  }
  return m;
}

Error msMayWrite(ModStoreRecord& ms, const fs::path& mods, const std::string& name, const std::string& id) {
  if (!platform::pathExists(mods / pathFromUTF8(name))) return {};
  {
    Lock l(ms.manifestMu);
    MsManifest m = msManifest(mods);
    if (auto it = m.find(asciiLower(name)); it != m.end() && it->second.id == id) return {};
  }
  return errorf("{} is already in your mods folder and wasn't installed by the mod store - not replaced", name);
}

void msRemember(const ModStoreDeps& d, const fs::path& mods, const std::string& name, const std::string& id,
                const std::string& version, const std::string& sha) {
  Error err;
  {
    Lock l(d.ms.manifestMu);
    MsManifest m = msManifest(mods);
    m[asciiLower(name)] = MsInstalled{id, version, asciiLower(sha), unixSeconds(d.upd.clock.wallNow())};
    ojson j = ojson::object();
    for (const auto& [k, e] : m)
      j[k] = ojson{{"id", e.id}, {"version", e.version}, {"sha256", e.sha256}, {"time", e.time}};
    err = makeDirs(storeFolder(mods));
    if (!err) err = writeJSONFile(msManifestPath(mods), j, WriteKind::Durable);
  }
  if (err) d.hub.state.logf("mod store: couldn't save the list of installed mods: {}", err.message());
}

Error verifyModStore(const KeyChoice& k, const std::string& name, const std::string& version, const std::string& sha,
                     int64_t size, const std::string& sig, const Config& c) {
  const std::string msg = modStoreMessage(name, version, sha, size);
  if (verifyPinned(k.pinned, msg, sig)) return {};
  if (sig.empty()) return kErrUnsigned;
  // Unlike releases, pinned keys do not stop the hub's own key here.
  const std::string hub = hubURL(c);
  if (!c.allowServerSigned && !(k.isDefaultHub && k.isDefaultHub(hub))) return errNeedServerTrust();
  auto key = k.trust.trustedKey(hub, [&] { return fetchHubKey(k.http, hub); });
  if (!key) return key.error();
  auto raw = decodeBase64(sig);
  if (!raw || raw->size() != 64 || !ed25519Verify(*key, msg, *raw)) return kErrSigMismatch;
  return {};
}

std::string msPicture(const ModStoreDeps& d, const Config& c, const fs::path& dir, const std::string& id,
                      const std::string& f) {
  return pictureOf(d, c, dir, id, f, sizedPictures(dir / kMsFolder));
}

Error modStoreCatalog(const ModStoreDeps& d, const Config& c, const fs::path& dir, bool pictures, Response& res) {
  return serveCatalog(d, c, dir, pictures, res);
}

Result<std::string> modStoreDownload(const ModStoreDeps& d, const Config& c, const fs::path& game,
                                     const std::string& id) {
  if (!isMsListID(id)) return fail(kErrBadID);
  if (game.empty()) return fail(kErrNoGame);
  auto cat = hubObject(d, c, "/api/modstore/catalog");
  if (!cat) return fail(cat.error());
  if (!jboolOr(*cat, "enabled")) return fail(kErrComingSoon);
  auto ans = hubObject(d, c, "/api/modstore/download?id=" + queryEscape(id));
  if (!ans) return fail(ans.error());
  MsDownload m{jstrOr(*ans, "name"), jstrOr(*ans, "version"), jstrOr(*ans, "sha256"),
               jstrOr(*ans, "url"),  jstrOr(*ans, "sig"),     jintOr(*ans, "size")};
  if (!validDownload(m)) return fail(kErrBadDownload);

  DownloadClaim claim(d.ms, asciiLower(m.name), m.name, m.size);
  if (!claim.held()) return fail(Error(kErrMsAlreadyDownloading, ErrKind::Busy));

  if (auto err = verifyModStore(d.upd.keys(), m.name, m.version, m.sha256, m.size, m.sig, c)) return fail(err);
  const fs::path mods = modsFolder(game);
  if (auto err = msMayWrite(d.ms, mods, m.name, id)) return fail(err);
  auto url = absURL(hubURL(c), m.url);
  if (!url) return fail(url.error());
  const fs::path dir = storeFolder(mods);
  if (auto err = makeDirs(dir)) return fail(err);
  const fs::path part = dir / pathFromUTF8(m.name + ".part");
  // A part file left by an earlier request is resumed whatever it came from: the hash catches a
  // mismatch.
  if (auto err = transfer(d, *url, part, m.size, claim)) return fail(err);

  auto h = fileSHA256(part);
  if (!h || h->bytes != m.size || !equalFoldASCII(h->hex, m.sha256)) {
    removeQuietly(part);
    return fail(kErrDamaged);
  }
  if (auto v = zipVersion(part); !v) {
    removeQuietly(part);
    return fail(errorf("not a valid mod zip: {}", v.error().message()));
  }
  {
    // Clearing the updates folder waits, so the old zip is never deleted from backup/ while it
    // may still have to go back.
    Lock apply(d.upd.upd.applyMu);
    // An earlier install of this zip cut short is settled first.
    msRecoverInstalls(d, mods);
    // Asked again: a zip of that name may have been copied in by hand during the download.
    if (auto err = msMayWrite(d.ms, mods, m.name, id)) return fail(err);
    if (auto err = install(d, mods, m, id, part)) return fail(err);
  }
  d.hub.state.logf("mod store: put {} {} into the mods folder", m.name, oneLine(clip(m.version, kModVersionChars)));
  return m.name;
}

void msRecoverInstalls(const ModStoreDeps& d, const fs::path& mods) {
  const fs::path dir = journalFolder(mods);
  if (!platform::pathExists(dir)) return;
  auto files = platform::listOwnFiles(dir);
  if (!files) return;
  for (const auto& f : *files) {
    const std::string name = pathToUTF8(f.name);
    if (!startsWith(name, kJournalPrefix) || !endsWith(name, ".json")) continue;
    auto r = recoverInstall(dir / f.name, mods, d.move, remembering(d, mods));
    if (!r || r->repeated) continue;
    const std::string what = r->plan.name.empty()
                                 ? std::string("an install")
                                 : fmt::format("the install of {} {}", r->plan.name,
                                               oneLine(clip(r->plan.version, kModVersionChars)));
    d.hub.state.logf("mod store: {}", recoveryText(*r, what));
  }
}

std::vector<MsProgress> msDownloads(ModStoreRecord& ms) {
  std::vector<MsProgress> out;
  Lock l(ms.mu);
  for (const auto& [key, p] : ms.running) out.push_back(p);
  return out;
}

Error handleModStore(const ModStoreDeps& d, const RequestContext& ctx, const Request& req, Response& res) {
  const std::string key = playerKey(req);
  const bool host = key == "host";
  if (req.kind == "modStoreDownload") {
    // Another player's phone is refused before the identity step, so it never registers anyone.
    if (!host) return Error(kErrMsNotHost);
    auto c = identCfg(d.hub, ctx.cfg, key, req.get("asName"), req.get("asFarm"));
    if (!c) return c.error();
    auto name = modStoreDownload(d, *c, ctx.game, req.get("id"));
    if (!name) return name.error();
    res.add("file", *name);
    return {};
  }
  auto c = identCfg(d.hub, ctx.cfg, key, req.get("asName"), req.get("asFarm"));
  if (!c) return c.error();
  return modStoreCatalog(d, *c, ctx.dir, host && !ctx.game.empty(), res);
}

void registerModStoreRequests(RequestTable& table, const ModStoreDeps& d) {
  auto handler = [&d](const RequestContext& ctx, const Request& req, Response& res) {
    return handleModStore(d, ctx, req, res);
  };
  table.add("modStoreCatalog", handler, NeedsHub::Yes);
  table.add("modStoreDownload", handler, NeedsHub::Yes, Lane::Long);
}

}  // namespace tl
