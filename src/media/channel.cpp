#include "media/channel.h"

#include <set>
#include <vector>

#include "core/files.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/text.h"
#include "core/workers.h"
#include "core/xml.h"
#include "hub/client.h"
#include "hub/video_queue.h"
#include "platform/files.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

// The most videos of a channel answer that are mirrored; later ones are left out.
constexpr size_t kTvMaxVideos = 500;

struct TvItem {
  std::string stem, title, byName;
  double dur = 0;
  int64_t w = 0, h = 0;
};

struct Channel {
  int64_t rev = 0;
  std::vector<TvItem> videos;
};

Result<Channel> fetchChannel(const ChannelDeps& d, const Config& c) {
  json out;
  if (Error e = hubDo(d.hubCAFile, c, "GET", "/api/tv/channel", {}, &out)) return fail(e);
  if (!out.is_object()) return fail(Error("the server sent a bad channel"));
  Channel ch;
  ch.rev = jintOr(out, "rev");
  const json* vids = jfind(out, "videos");
  if (vids && !vids->is_null() && !vids->is_array()) return fail(Error("the server sent a bad channel"));
  if (!vids || vids->is_null()) return ch;
  for (const auto& v : *vids) {
    if (ch.videos.size() >= kTvMaxVideos) break;
    if (!v.is_object()) continue;
    ch.videos.push_back(
        {jstrOr(v, "stem"), jstrOr(v, "title"), jstrOr(v, "byName"), jnumOr(v, "dur"), jintOr(v, "w"), jintOr(v, "h")});
  }
  return ch;
}

// The hub has no channel: it answered not found, or its error text holds "404". The hub's
// contract for this route names that text (a hub may report the missing channel under another
// status), so here, and only here, an error's words decide; everywhere else kinds do.
bool noChannel(const Error& e) { return e.is(ErrKind::NotFound) || containsText(e.message(), "404"); }

XmlElement videoXML(const TvItem& v) {
  XmlElement e("video");
  e.attr("file", "tv/" + v.stem + ".ogv")
      .attr("title", clip(v.title, kTvTitleMax))
      .attr("by", clip(v.byName, kTvByMax))
      .attrInt("dur", int64_t(v.dur + 0.5))
      .attrInt("w", v.w)
      .attrInt("h", v.h);
  return e;
}

Error writeChannel(const ChannelDeps& d, const fs::path& dir, int64_t rev, const std::vector<const TvItem*>& listed) {
  XmlElement root("tv");
  root.attrInt("rev", rev).attr("updated", localDateTime(d.clock.wallNow()));
  for (const TvItem* v : listed) root.add(videoXML(*v));
  return writeXMLFile(dir / "channel.xml", root, WriteKind::Replaced);
}

// Whether a stem that failed before may be tried now.
bool retryDue(const ChannelDeps& d, const std::string& stem) {
  Lock l(d.tv.mu);
  return d.tv.retry.due(stem, d.clock.steadyNow());
}

void noteFailure(const ChannelDeps& d, const std::string& stem) {
  Lock l(d.tv.mu);
  d.tv.retry.failed(stem, d.clock.steadyNow());
}

// Forgets the failures of stems that downloaded or left the channel.
void keepRetries(const ChannelDeps& d, const std::set<std::string>& failing) {
  Lock l(d.tv.mu);
  d.tv.retry.keepOnly(failing);
}

// Deletes the videos that are not wanted and downloads of fetchFile left for a day.
void cleanTv(const ChannelDeps& d, const fs::path& dir, const std::set<std::string>& wanted) {
  if (auto files = platform::listOwnFiles(dir)) {
    for (const auto& f : *files) {
      std::string name = pathToUTF8(f.name);
      if (endsWith(name, ".ogv") && !wanted.contains(name))
        ignore(platform::removeOwnFile(dir, f.name));  // tried again on the next pass
    }
  }
  ignore(sweepOwnFiles(
      dir, [](std::string_view n) { return endsWith(n, ".ogv.part"); },
      std::chrono::duration_cast<std::chrono::seconds>(kTvPartMaxAge), d.clock));
}

}  // namespace

bool tvStemOK(std::string_view stem) {
  if (stem.size() != 16) return false;
  for (char ch : stem)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

Error tvSync(const ChannelDeps& d, const fs::path& dir, const Config& c) {
  auto ch = fetchChannel(d, c);
  if (!ch) return noChannel(ch.error()) ? Error() : ch.error();
  if (Error e = makeDirs(dir)) return e;

  std::set<std::string> wanted, failing;
  std::vector<const TvItem*> listed;
  int64_t fresh = 0;
  const std::string base = hubURL(c);
  for (size_t i = 0; i < ch->videos.size(); ++i) {
    const TvItem& v = ch->videos[i];
    if (!tvStemOK(v.stem)) continue;
    const std::string file = v.stem + ".ogv";
    wanted.insert(file);
    if (!isFile(dir / file)) {
      if (!retryDue(d, v.stem)) {
        failing.insert(v.stem);
        continue;
      }
      if (Error e = fetchFile(base + "/vid/" + file, dir / file, kTvVideoMax)) {
        d.state.logf("wardrobe TV: {}: {}", quoteGo(v.title), e.message());
        noteFailure(d, v.stem);
        failing.insert(v.stem);
        continue;
      }
      ++fresh;
    }
    listed.push_back(&v);
    if (fresh > 0) {
      // The phone can play what is here while later videos still download; those already on
      // disk stay listed meanwhile.
      std::vector<const TvItem*> interim = listed;
      for (size_t k = i + 1; k < ch->videos.size(); ++k) {
        const TvItem& later = ch->videos[k];
        if (tvStemOK(later.stem) && isFile(dir / (later.stem + ".ogv"))) interim.push_back(&later);
      }
      ignore(writeChannel(d, dir, ch->rev, interim));  // the final write below reports
    }
  }
  if (Error e = writeChannel(d, dir, ch->rev, listed)) return e;
  cleanTv(d, dir, wanted);
  keepRetries(d, failing);
  {
    Lock l(d.tv.mu);
    d.tv.rev = ch->rev;
    d.tv.have = int64_t(listed.size());
  }
  if (fresh > 0) d.state.logf("wardrobe TV: {} new video(s), {} on the channel", fresh, listed.size());
  return {};
}

void tvTick(const ChannelDeps& d) {
  const auto [c, game, gameOK] = d.state.view();
  if (!gameOK || game.empty() || hubURL(c).empty() || hubToken(c).empty()) return;
  Error err = tvSync(d, linkFolder(game) / "tv", c);
  std::string logLine;
  {
    Lock l(d.tv.mu);
    d.tv.last = d.clock.wallNow();
    if (err) {
      if (err.message() != d.tv.lastErr) logLine = err.message();
      d.tv.lastErr = err.message();
    } else {
      d.tv.lastErr.clear();
    }
  }
  if (!logLine.empty()) d.state.logf("wardrobe TV: {}", logLine);
}

void channelLoop(const ChannelDeps& d, const std::atomic<bool>& stop) {
  d.tv.wake.waitFor(d.clock, kTvFirstTick);
  while (!stop) {
    runGuarded([&] { tvTick(d); }, [&](const std::string& what) { d.state.logf("wardrobe TV: {}", what); });
    d.tv.wake.waitFor(d.clock, kTvEvery);
  }
}

}  // namespace tl
