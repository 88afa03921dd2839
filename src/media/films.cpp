#include "media/films.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/png.h"
#include "core/text.h"
#include "media/fetch.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// Matched anywhere in the lower-cased text with underscores read as blanks.
constexpr std::array<std::string_view, 57> kVideoBlock = {
    "sex",         "nazi",        "hitler",       "fuehrer",        "concentration",
    "holocaust",   "nude",        "naked",        "nudist",         "birth of a nation",
    "klan",        "kkk",         "reefer",       "marijuana",      "cocaine",
    "heroin",      "drug",        "madness",      "gore",           "execution",
    "lynch",       "racist",      "minstrel",     "blackface",      "propaganda",
    "mein kampf",  "triumph of the will",         "coal black",     "uncle tom",
    "tokio jokio", "nips the nips",               "jungle jitters", "scrub me mama",
    "jivin",       "rabbit stew", "go to meetin", "angel puss",     "pingo pongo",
    "sap mr jap",  "sap, mr. jap",                "commando duck",  "der fuehrer",
    "jap",         "savage",      "cannibal",     "bikini",         "burlesque",
    "striptease",  "pin-up",      "pinup",        "lingerie",       "horror",
    "murder",      "torture",     "atrocit",      "war crime",      "camps"};

constexpr int64_t kMiB = 1ll << 20;

bool safeChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == ' ' || ch == '_' ||
         ch == '.' || ch == '-';
}

// Reads up to three leading integers separated by colons; returns how many were read.
int leadingInts(std::string_view s, std::array<int64_t, 3>& out) {
  size_t i = 0;
  int n = 0;
  while (n < 3) {
    size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == digits || !parseInt(s.substr(start, i - start), out[size_t(n)])) break;
    n++;
    if (i >= s.size() || s[i] != ':') break;
    i++;
  }
  return n;
}

// The search address: the parameters in the order a form encoder sorts them.
std::string searchURL(const std::string& base, const std::string& q) {
  std::string url = base + "/advancedsearch.php?";
  const std::string fl = queryEscape("fl[]");
  for (const char* f : {"identifier", "title", "year", "runtime", "downloads"}) url += fl + "=" + f + "&";
  url += "output=json&q=" + queryEscape(q) + fmt::format("&rows={}&", kSearchRows) + queryEscape("sort[]") + "=" +
         queryEscape("downloads desc");
  return url;
}

// Fetches the archive's picture of an item and writes it as PNG to path.
Error fetchPicture(const FilmDeps& d, const std::string& id, const fs::path& path) {
  auto body = get(d.archiveBase + "/services/img/" + pathEscape(id), "image/*");
  if (!body) return body.error();
  DecodeTurn turn(d.decodes);
  auto img = decodeImage(*body, kFilmPicturePixels);
  if (!img) return img.error();
  return writePNG(path, *img, WriteKind::Replaced);
}

// The archive's answer of the wrong shape.
Error badAnswer(std::string_view what) { return Error(fmt::format("the film archive sent an unexpected answer ({})", what)); }

struct Candidate {
  std::string name;
  int64_t size = 0;
};

struct FilmInfo {
  std::vector<Candidate> ogv;  // every .ogv file with its size (0 when unknown)
  std::string title;
};

Result<FilmInfo> filmInfo(const FilmDeps& d, const std::string& id) {
  auto body = get(d.archiveBase + "/metadata/" + pathEscape(id), "application/json");
  if (!body) return fail(body.error());
  auto j = parseJSON(*body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(badAnswer("not an object"));
  FilmInfo info;
  if (const json* md = jfind(*j, "metadata"); md && md->is_object()) info.title = str(jfind(*md, "title"));
  const json* files = jfind(*j, "files");
  if (files && !files->is_null() && !files->is_array()) return fail(badAnswer("files is not a list"));
  if (!files || files->is_null()) return info;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    std::string name = jstrOr(f, "name");
    if (!endsWith(asciiLower(name), ".ogv")) continue;
    std::string sizeText = jstrOr(f, "size");
    std::array<int64_t, 3> n{};
    int64_t size = leadingInts(sizeText, n) > 0 && n[0] > 0 ? n[0] : 0;
    info.ogv.push_back({std::move(name), size});
  }
  return info;
}

// Holds a download target for the life of a scope.
class TargetTurn {
 public:
  TargetTurn(FilmTargets& t, fs::path p) : t_(t), p_(std::move(p)) { t_.acquire(p_); }
  ~TargetTurn() { t_.release(p_); }
  TargetTurn(const TargetTurn&) = delete;
  TargetTurn& operator=(const TargetTurn&) = delete;

 private:
  FilmTargets& t_;
  fs::path p_;
};

}  // namespace

Error errNoPlayableCopy(int maxMB) { return errorf("no game-playable copy (.ogv) under {} MB", maxMB); }

void FilmTargets::acquire(const fs::path& target) {
  Lock l(mu_);
  cv_.wait(mu_, [&]() TL_REQUIRES(mu_) { return !busy_.contains(target); });
  busy_.insert(target);
}

void FilmTargets::release(const fs::path& target) {
  {
    Lock l(mu_);
    busy_.erase(target);
  }
  cv_.notifyAll();
}

bool blockedVideo(std::string_view text) {
  std::string t = asciiLower(text);
  std::replace(t.begin(), t.end(), '_', ' ');
  return std::any_of(kVideoBlock.begin(), kVideoBlock.end(),
                     [&](std::string_view w) { return t.find(w) != std::string::npos; });
}

std::string str(const json* v) { return v ? str(*v) : std::string(); }

std::string str(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>());
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x)) return {};
    return fmt::format("{:.0f}", x);
  }
  if (v.is_array()) return v.empty() ? std::string() : str(v.front());
  return {};
}

int64_t runtimeMinutes(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return 0;
  std::array<int64_t, 3> n{};
  switch (leadingInts(t, n)) {
    case 3:
      return n[0] * 60 + n[1];
    case 2:
    case 1:
      return n[0];
    default:
      return 0;
  }
}

std::string safeName(std::string_view text) {
  std::string kept;
  for (char ch : text)
    if (safeChar(ch)) kept += ch;
  kept = trimSpace(kept);
  if (kept.size() > kSafeNameMax) kept.resize(kSafeNameMax);
  return kept.empty() ? std::string("video") : kept;
}

std::string filmQuery(std::string_view query) {
  std::string q(query);
  for (char& ch : q)
    if (ch == '(' || ch == ')' || ch == '"' || ch == '\\') ch = ' ';
  q = trimSpace(q);
  if (q.empty()) return kFilmFilter;
  return "(" + q + ") AND " + kFilmFilter;
}

Result<std::vector<Item>> videoSearch(const FilmDeps& d, const fs::path& linkDir, std::string_view query,
                                      const Config& c) {
  if (!c.videoOn) return fail(Error(kErrVideoOff));
  auto body = get(searchURL(d.archiveBase, filmQuery(query)), "application/json");
  if (!body) return fail(body.error());
  auto j = parseJSON(*body);
  if (!j) return fail(j.error());
  const json* resp = j->is_object() ? jfind(*j, "response") : nullptr;
  if (!resp || !resp->is_object()) return fail(badAnswer("no response"));
  const json* docs = jfind(*resp, "docs");
  if (docs && !docs->is_null() && !docs->is_array()) return fail(badAnswer("docs is not a list"));
  const fs::path thumbs = linkDir / "thumbs";
  if (Error e = makeDirs(thumbs)) return fail(e);

  std::vector<Item> items;
  if (docs && docs->is_array()) {
    for (const auto& doc : *docs) {
      if (items.size() >= kSearchResults) break;
      if (!doc.is_object()) continue;
      std::string id = str(jfind(doc, "identifier"));
      std::string title = str(jfind(doc, "title"));
      if (id.empty() || blockedVideo(id + " " + title)) continue;
      items.push_back(Item{id, clip(title, kTitleMax), str(jfind(doc, "year")), runtimeMinutes(str(jfind(doc, "runtime"))), "", 0});
    }
  }

  // The thumbnails, side by side; each task writes only its own item, so the list needs no lock
  // while they run, and joining them publishes what they wrote.
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(items.size());
    for (auto& it : items)
      tasks.emplace_back([&d, &thumbs, &it] {
        const std::string name = "thumb_" + safeName(it.id) + ".png";
        const fs::path file = thumbs / name;
        if (isFile(file) || !fetchPicture(d, it.id, file)) it.thumb = "thumbs/" + name;
      });
  }
  return items;
}

Result<std::string> videoGet(const FilmDeps& d, const fs::path& game, const std::string& id, const std::string& title,
                             const Config& c) {
  if (!c.videoOn) return fail(Error(kErrVideoOff));
  if (id.empty()) return fail(Error(kErrNoVideoPicked));
  if (blockedVideo(id + " " + title)) return fail(Error(kErrVideoBlocked));

  auto info = filmInfo(d, id);
  if (!info) return fail(info.error());
  const int64_t limit = int64_t(c.videoMaxMB) * kMiB;
  const Candidate* best = nullptr;
  for (const auto& cand : info->ogv)
    if ((limit <= 0 || cand.size <= limit) && (!best || cand.size > best->size)) best = &cand;
  if (!best) return fail(errNoPlayableCopy(c.videoMaxMB));

  std::string display = title.empty() ? info->title : title;
  if (display.empty()) display = id;
  // The archive's own title is checked too, so a blocked film cannot be fetched by its id alone.
  if (blockedVideo(id + " " + display)) return fail(Error(kErrVideoBlocked));

  const fs::path dir = modDataFolder(game) / "videos";
  if (Error e = makeDirs(dir)) return fail(e);
  const std::string fileName = "Internet Archive - " + safeName(display) + ".ogv";
  const fs::path target = dir / fileName;

  TargetTurn turn(d.targets, target);  // a second request for this file waits for the first
  if (isFile(target)) return fileName;

  Download rec{id, display, 0, "downloading", "", ""};
  d.record(rec);
  d.state.logf("downloading {} ({} MB)", quoteGo(display), best->size / kMiB);

  FetchOptions opts;
  opts.cancel = d.cancel;
  if (limit > 0) {
    // A copy of unknown size may not grow past the limit the player set.
    opts.unknownCeiling = limit;
    opts.overLimit = errNoPlayableCopy(c.videoMaxMB).message();
  }
  Error err = fetchToFile(d.archiveBase + "/download/" + pathEscape(id) + "/" + pathEscape(best->name), target,
                          best->size,
                          [&](double p) {
                            rec.progress = p;
                            d.record(rec);
                          },
                          opts);
  if (err) {
    rec.state = "failed";
    rec.error = clip(err.message(), kDownloadErrorMax);
    d.record(rec);
    return fail(err);
  }
  rec.state = "done";
  rec.progress = 1;
  rec.file = fileName;
  d.record(rec);
  d.state.logf("downloaded {}", quoteGo(display));

  fs::path poster = target;
  poster.replace_extension(".png");
  ignore(fetchPicture(d, id, poster));  // a film without a poster still plays
  return fileName;
}

void registerFilmRequests(RequestTable& t, const FilmDeps& d) {
  t.add(
      "videoSearch",
      [&d](const RequestContext& ctx, const Request& req, Response& res) -> Error {
        auto items = videoSearch(d, ctx.dir, req.get("query"), ctx.cfg);
        if (!items) return items.error();
        res.items = std::move(*items);
        return {};
      },
      NeedsHub::No, Lane::Archive);
  t.add(
      "videoGet",
      [&d](const RequestContext& ctx, const Request& req, Response& res) -> Error {
        auto file = videoGet(d, ctx.game, req.get("id"), req.get("title"), ctx.cfg);
        // The answer always carries the field; a failed call has no file name to give.
        res.add("file", file ? *file : std::string());
        return file ? Error() : file.error();
      },
      NeedsHub::No, Lane::Long);
}

}  // namespace tl
