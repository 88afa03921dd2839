#include "media/pcmedia.h"

#include <system_error>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/png.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace tl {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kWatchFile = "pcmedia_watch.xml";
constexpr std::string_view kStateFile = "pcmedia.xml";
constexpr std::string_view kArtFolder = "pcmedia";

struct AppRow {
  std::string_view contains, name;
};
constexpr AppRow kAppNames[] = {
    {"spotify", "Spotify"},       {"msedge", "Edge"},
    {"microsoftedge", "Edge"},    {"chrome", "Chrome"},
    {"firefox", "Firefox"},       {"308046b0af4a39cb", "Firefox"},
    {"zunemusic", "Media Player"}, {"zunevideo", "Movies & TV"},
    {"vlc", "VLC"},               {"opera", "Opera"},
    {"brave", "Brave"},           {"vivaldi", "Vivaldi"},
    {"applemusic", "Apple Music"}, {"itunes", "iTunes"},
    {"deezer", "Deezer"},         {"tidal", "TIDAL"},
    {"amazonmusic", "Amazon Music"}, {"foobar2000", "foobar2000"},
    {"musicbee", "MusicBee"},     {"winamp", "Winamp"},
    {"aimp", "AIMP"},             {"discord", "Discord"},
    {"plex", "Plex"},
};

bool isArtName(std::string_view n) { return startsWith(n, "art_") && endsWith(n, ".png"); }

// Deletes the covers in folder other than keep (regular files only; links are left alone).
void removeOtherArt(const fs::path& folder, const std::string& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = pathToUTF8(it->path().filename());
    if (name == keep || !isArtName(name)) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    fs::remove(it->path(), sec);  // a cover left behind is removed by the next new one
  }
}

void writeQuietly(const fs::path& linkDir, const PCState& st, TimePoint now) {
  // A document that cannot be written now is written again with the next line or stop.
  ignore(pcMediaWrite(linkDir, st, now));
}

PCState stoppedState() {
  PCState st;
  st.ok = true;
  return st;
}

}  // namespace

XmlElement PCState::toXML(TimePoint now) const {
  XmlElement e("pcmedia");
  e.attr("time", localDateTime(now))
      .attr("ok", ok)
      .attr("active", active)
      .attr("playing", playing)
      .attr("app", app)
      .attr("title", title)
      .attr("artist", artist)
      .attr("album", album)
      .attr("pos", pos)
      .attr("dur", dur)
      .attr("canNext", canNext)
      .attr("canPrev", canPrev)
      .attr("canSeek", canSeek)
      .attr("canToggle", canToggle)
      .attr("art", art)
      .attrIf("err", err);
  return e;
}

Error pcMediaWrite(const fs::path& linkDir, const PCState& state, TimePoint now) {
  return writeXMLFile(linkDir / kStateFile, state.toXML(now), WriteKind::Replaced);
}

void pcMediaTick(const PCMediaDeps& d, const fs::path& linkDir) {
  bool wanted = false;
  if (!linkDir.empty()) {
    auto age = fileAge(linkDir / kWatchFile, d.clock);
    wanted = age && *age < kPCWatchFresh;
  }
  PCMedia& m = d.pcm;
  Lock tl(m.taskMu);
  std::shared_ptr<PCControl> start;
  {
    Lock l(m.mu);
    if (wanted && !m.running) {
      // A new supervisor only once the last one has written its stop document and ended, so
      // two helpers never run side by side and a late stop write never covers a live state.
      if (!m.ended) return;
      m.running = true;
      m.ended = false;
      m.dir = linkDir;
      m.ctl = std::make_shared<PCControl>();
      start = m.ctl;
    } else if (!wanted && m.running) {
      m.ctl->stop();
      m.running = false;
    }
  }
  if (!start) return;
  if (m.task.joinable()) m.task.join();  // it has ended: `ended` was set as its last step
  m.task = std::thread([&d, linkDir, start] { pcMediaSupervise(d, linkDir, *start); });
}

void pcMediaShutdown(const PCMediaDeps& d) {
  PCMedia& m = d.pcm;
  Lock tl(m.taskMu);
  {
    Lock l(m.mu);
    if (m.ctl) m.ctl->stop();
    m.running = false;
  }
  if (m.task.joinable()) m.task.join();
}

milliseconds pcWaitAfter(const PCBackoff& b, milliseconds delay, milliseconds ran) {
  return ran <= b.longRun ? delay : b.first;
}

milliseconds pcDelayAfter(const PCBackoff& b, milliseconds wait) {
  return wait < b.growBelow ? wait * 2 : wait;
}

void pcMediaSupervise(const PCMediaDeps& d, const fs::path& linkDir, PCControl& ctl) {
  PCMedia& m = d.pcm;
  const PCLineFn onLine = [&](std::string_view text) { pcMediaLine(d, linkDir, text); };
  milliseconds delay = d.backoff.first;
  for (;;) {
    const SteadyTime started = d.clock.steadyNow();
    {
      Lock l(m.mu);
      m.helperUp = true;
    }
    Error err = d.runner(ctl, onLine);
    {
      Lock l(m.mu);
      m.helperUp = false;
    }
    // Commands for a helper that has gone are not kept for the next one.
    ctl.clear();
    const auto ran = std::chrono::duration_cast<milliseconds>(d.clock.steadyNow() - started);
    if (ctl.stopped()) break;

    const bool unsupported = err.is(ErrKind::PCMediaUnsupported);
    std::string message = err ? err.message() : std::string("stopped");
    {
      Lock l(m.mu);
      if (!m.lastErr.empty() && !unsupported) message = m.lastErr;
      m.lastErr.clear();
    }
    PCState failed;
    failed.err = clip(message, 200);
    writeQuietly(linkDir, failed, d.clock.wallNow());
    if (unsupported) {
      // No retry: wait for the card to close.
      while (ctl.sleep(std::chrono::hours(1))) {
      }
      break;
    }
    d.state.logf("PC media helper: {} (retrying)", clip(message, 120));
    const milliseconds wait = pcWaitAfter(d.backoff, delay, ran);
    if (!ctl.sleep(wait)) break;
    delay = pcDelayAfter(d.backoff, wait);
  }
  writeQuietly(linkDir, stoppedState(), d.clock.wallNow());
  Lock l(m.mu);
  m.ended = true;
}

Result<PCLine> parsePCLine(std::string_view text) {
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string t = trimSpace(text);
  if (t.empty() || t[0] != '{') return fail("not a status line");
  auto j = parseJSON(t);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a status line");
  PCLine l;
  l.ok = jboolOr(*j, "ok");
  l.err = jstrOr(*j, "err");
  l.active = jboolOr(*j, "active");
  l.status = jintOr(*j, "status");
  l.app = jstrOr(*j, "app");
  l.title = jstrOr(*j, "title");
  l.artist = jstrOr(*j, "artist");
  l.album = jstrOr(*j, "album");
  l.key = jstrOr(*j, "key");
  l.pos = jintOr(*j, "pos");
  l.dur = jintOr(*j, "dur");
  l.upd = jintOr(*j, "upd");
  l.next = jboolOr(*j, "next");
  l.prev = jboolOr(*j, "prev");
  l.toggle = jboolOr(*j, "toggle");
  l.seek = jboolOr(*j, "seek");
  l.art = jstrOr(*j, "art");
  return l;
}

PCState pcStateFrom(int64_t nowMs, const PCLine& line) {
  PCState st;
  st.ok = line.ok;
  if (!line.ok || !line.active) {
    st.err = clip(line.err, 200);
    return st;
  }
  st.playing = line.status == 4;
  st.title = clip(oneLine(line.title), 160);
  st.artist = clip(oneLine(line.artist), 120);
  st.album = clip(oneLine(line.album), 120);
  st.active = !st.title.empty() || st.playing;
  if (!st.active) {
    PCState idle;
    idle.ok = true;
    return idle;
  }
  st.app = pcAppName(line.app);
  st.canNext = line.next;
  st.canPrev = line.prev;
  st.canSeek = line.seek;
  st.canToggle = line.toggle;
  if (line.dur < 1 || line.dur > kPCMaxDurMs) {
    st.dur = 0;
    st.pos = 0;
    st.canSeek = false;
    return st;
  }
  st.dur = line.dur;
  int64_t pos = line.pos;
  if (st.playing && line.upd > 0 && line.upd < nowMs && nowMs - line.upd < kPCMaxDriftMs) {
    // Held within twice the longest duration first, so the sum cannot overflow; the clamp below
    // gives the same result as for the unbounded value.
    pos = std::clamp<int64_t>(pos, -2 * kPCMaxDurMs, 2 * kPCMaxDurMs) + (nowMs - line.upd);
  }
  st.pos = std::clamp<int64_t>(pos, 0, st.dur);
  return st;
}

std::string pcAppName(std::string_view id) {
  const std::string lower = asciiLower(id);
  for (const AppRow& r : kAppNames)
    if (lower.find(r.contains) != std::string::npos) return std::string(r.name);

  std::string_view s = id;
  if (size_t bang = s.rfind('!'); bang != std::string_view::npos && bang + 1 < s.size()) {
    s = s.substr(bang + 1);
  } else if (size_t us = s.find('_', 1); us != std::string_view::npos) {
    s = s.substr(0, us);
  }
  if (size_t sep = s.find_last_of("\\/"); sep != std::string_view::npos) s = s.substr(sep + 1);
  if (s.size() >= 4 && equalFoldASCII(s.substr(s.size() - 4), ".exe")) s = s.substr(0, s.size() - 4);
  if (size_t dot = s.rfind('.'); dot != std::string_view::npos && dot + 1 < s.size()) s = s.substr(dot + 1);
  std::string name = trimSpace(s);
  if (name.empty()) return {};
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
  return clip(name, 32);
}

void pcMediaLine(const PCMediaDeps& d, const fs::path& linkDir, std::string_view text) {
  auto parsed = parsePCLine(text);
  if (!parsed) return;  // not a status line: ignored
  const PCLine& line = *parsed;
  PCState st = pcStateFrom(unixMillis(d.clock.wallNow()), line);
  {
    Lock l(d.pcm.mu);
    // An error reported in a line explains a later exit, until an ok line shows it has passed.
    if (!line.ok)
      d.pcm.lastErr = line.err;
    else
      d.pcm.lastErr.clear();
    if (!st.active || line.key != d.pcm.key) {
      d.pcm.key = line.key;
      d.pcm.art.clear();
      d.pcm.artHash.clear();
    }
  }
  if (st.active && !line.art.empty()) {
    // A cover that cannot be used keeps the one shown.
    if (auto a = pcMediaArt(d, linkDir, line.art)) {
      Lock l(d.pcm.mu);
      d.pcm.art = a->path;
      d.pcm.artHash = a->hash;
    }
  }
  {
    Lock l(d.pcm.mu);
    st.art = d.pcm.art;
  }
  writeQuietly(linkDir, st, d.clock.wallNow());
}

Result<PCArt> pcMediaArt(const PCMediaDeps& d, const fs::path& linkDir, std::string_view base64) {
  auto bytes = decodeBase64(base64);
  if (!bytes) return fail("the cover is not base64");
  const auto digest = sha1(*bytes);
  const std::string hash = hexLower(digest.data(), 5);
  {
    Lock l(d.pcm.mu);
    if (hash == d.pcm.artHash && !d.pcm.art.empty()) return PCArt{d.pcm.art, hash};
  }
  Image img;
  {
    DecodeTurn turn(d.decodes);
    auto decoded = decodeImageFit(*bytes, {kPCArtSide, true}, kPCArtPixels);
    if (!decoded) return fail(decoded.error());
    img = std::move(*decoded);
  }
  const fs::path folder = linkDir / kArtFolder;
  if (Error e = makeDirs(folder)) return fail(e);
  const std::string name = fmt::format("art_{}_{}x{}.png", hash, img.width(), img.height());
  if (Error e = writePNG(folder / name, img, WriteKind::Replaced)) return fail(e);
  removeOtherArt(folder, name);
  return PCArt{std::string(kArtFolder) + "/" + name, hash};
}

Result<std::string> pcMediaCmdLine(std::string_view cmd, std::string_view ms) {
  if (cmd == "toggle" || cmd == "play" || cmd == "pause" || cmd == "next" || cmd == "prev") return std::string(cmd);
  if (cmd == "seek") {
    const std::string t = trimSpace(ms);
    int64_t n = 0;
    const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !parseInt(t, n) || n < 0 || n > kPCMaxSeekMs) return fail(kErrPCBadPosition);
    return "seek " + std::to_string(n);
  }
  return fail(errorf("unknown command {}", quoteGo(cmd)));
}

Error pcMediaCommand(const PCMediaDeps& d, const Request& req) {
  const std::string as = req.get("as");
  if (!as.empty() && as != "host") return Error(kErrPCNotHost);
  auto line = pcMediaCmdLine(req.get("cmd"), req.get("ms"));
  if (!line) return line.error();
  Lock l(d.pcm.mu);
  // Only a helper that runs now takes commands: one in its back-off wait, or none at all, would
  // run it much later or never.
  if (!d.pcm.running || !d.pcm.helperUp || !d.pcm.ctl) return Error(kErrPCNotRunning);
  if (!d.pcm.ctl->push(std::move(*line))) return Error(kErrPCBusy, ErrKind::Busy);
  return {};
}

void registerPCMediaRequests(RequestTable& t, const PCMediaDeps& d) {
  t.add(
      "pcMediaCmd", [&d](const RequestContext&, const Request& req, Response&) { return pcMediaCommand(d, req); },
      NeedsHub::No, Lane::Local);
}

}  // namespace tl
