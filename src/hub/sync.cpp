#include "hub/sync.h"

#include <algorithm>
#include <mutex>

#include "core/files.h"
#include "core/state.h"
#include "core/text.h"
#include "core/xml.h"
#include "hub/client.h"
#include "hub/identity.h"
#include "hub/messages.h"
#include "hub/pictures.h"
#include "hub/runs.h"
#include "hub/status.h"

namespace tl {

SyncHooks syncHooks;

namespace {

using namespace std::chrono_literals;

Error badAnswer() { return Error("the server sent a bad answer"); }

// A member of the answer as an object (an empty one when absent or of another type).
const json& objectMember(const json& obj, std::string_view key) {
  static const json empty = json::object();
  const json* m = jfind(obj, key);
  return m && m->is_object() ? *m : empty;
}

std::vector<std::string> stringList(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json* a = jfind(obj, key);
  if (!a || !a->is_array()) return out;
  for (const json& e : *a)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool mentions(const Error& e, std::string_view part) { return containsText(e.message(), part); }

// Clears the host token in memory only (not saved): the next handshake registers anew.
void forgetHostToken() {
  std::lock_guard<std::mutex> l(S.mu);
  S.cfg.hubToken.clear();
}

void setRunErr(IdRun& r, const Error& e) {
  std::lock_guard<std::mutex> l(r.mu);
  r.err = e.message();
}

}  // namespace

std::string Picker::get(const std::string& sub, const std::string& stem) const {
  if (!on || stem.empty()) return {};
  auto f = hubPicture(c, dir, sub, stem);
  return f ? *f : std::string();
}

void Picker::post(xPost& x) const {
  x.avFile = get("avatars", x.avatar);
  x.file = get("gram", x.image);
  if (!x.pageAv.empty()) x.pageAvF = get("avatars", x.pageAv);
  for (auto& m : x.media) {
    if (!m.ready || !isPictureStem(m.stem)) continue;
    m.file = get("gram", m.stem);
    if (m.isVideo() && on) m.video = hubVideo(c, dir, m.stem);
  }
  x.sortReacts();
  for (auto& s : x.shared) post(s);
}

void writeCalls(const Config& c, const std::filesystem::path& dir, std::vector<xCall> calls, IdRun& r, bool pics) {
  std::string key;
  {
    std::lock_guard<std::mutex> l(r.mu);
    key = r.key;
  }
  if (isHostKey(key) && syncHooks.calls) syncHooks.calls(c, calls);

  std::string sig;
  for (const auto& call : calls) sig += call.id + call.state + ";";
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (sig == r.callsSig) return;
    r.callsSig = sig;
  }
  Picker pk{c, dir, pics};
  XmlElement doc("calls");
  doc.attr("time", unixMillis(Clock::now()));
  for (auto& call : calls) {
    call.avFile = pk.get("avatars", call.avatar);
    doc.add(call.toXML());
  }
  makeDirs(dir);
  writeXMLFile(dir / "calls.xml", doc);
}

Error runSync(const Config& c, const std::filesystem::path& dir, IdRun& r, bool feeds, bool boards, bool pics) {
  int64_t since = 0, seed = 0;
  std::string key;
  bool otherAccount = false;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // Messages belong to one account: when the settings now hold another one (a parked account
    // restored, a sign-in), the store starts over and the new account's messages are fetched whole.
    const std::string account = normHub(c.hubFor) + " " + c.hubID;
    if (r.account != account) {
      otherAccount = !r.account.empty();
      if (otherAccount) {
        r.msgs.clear();
        r.lastMsg = 0;
      }
      r.account = account;
    }
    since = r.lastMsg;
    seed = r.seed;
    key = r.key;
  }
  if (otherAccount) saveMessages(r);
  std::string path = "/api/sync?msgSince=" + std::to_string(since);
  if (feeds) {
    path += "&feeds=1";
    if (seed != 0) path += "&seed=" + std::to_string(seed);
  }
  if (boards) path += "&boards=1";
  json ans;
  Error err = hubDo(c, "GET", path, {}, &ans);
  if (!err && !ans.is_object()) err = badAnswer();
  if (err) {
    setRunErr(r, err);
    return err;
  }

  makeDirs(dir);
  auto now = Clock::now();
  XmlElement doc("social");
  doc.attr("time", unixMillis(now));
  doc.attr("server", jstrOr(ans, "server"));
  doc.attr("motd", jstrOr(ans, "motd"));
  doc.attr("aiLeft", jintOr(ans, "aiLeft"));
  doc.attr("unread", jintOr(ans, "unread"));
  doc.attr("pictures", pics);

  xMe me = xMe::fromSync(ans);
  me.setMutedMins(unixMillis(now));
  xFeatures features = xFeatures::fromJSON(objectMember(ans, "features"));

  bool host = isHostKey(key);
  if (pics && host && syncHooks.wallpapers) syncHooks.wallpapers(c, dir, stringList(ans, "wallpapers"));

  Picker pk{c, dir, pics};
  me.player.avFile = pk.get("avatars", me.player.avatar);
  me.coverFile = pk.get("covers", me.cover);
  auto pokes = recordsFromJSON<xPlayer>(ans, "pokes");
  auto pages = recordsFromJSON<xPage>(ans, "pages");
  auto friends = recordsFromJSON<xPlayer>(ans, "friends");
  auto incoming = recordsFromJSON<xPlayer>(ans, "incoming");
  auto outgoing = recordsFromJSON<xPlayer>(ans, "outgoing");
  auto notifs = recordsFromJSON<xNotif>(ans, "notifications");
  auto stories = recordsFromJSON<xStory>(ans, "stories");
  for (auto* list : {&pokes, &friends, &incoming, &outgoing})
    for (auto& p : *list) p.avFile = pk.get("avatars", p.avatar);
  for (auto& p : pages) p.avFile = pk.get("avatars", p.avatar);
  for (auto& n : notifs) n.avFile = pk.get("avatars", n.avatar);
  for (auto& s : stories) {
    s.avFile = pk.get("avatars", s.avatar);
    s.file = pk.get("stories", s.image);
  }
  xAbout about = xAbout::fromJSON(objectMember(ans, "about"));
  auto groups = recordsFromJSON<xGroup>(ans, "groups");

  // Messages: merge the new ones into the store, show the newest.
  auto fresh = recordsFromJSON<hubMessage>(ans, "messages");
  std::vector<hubMessage> all;
  {
    std::lock_guard<std::mutex> l(r.mu);
    for (auto& m : fresh) {
      r.lastMsg = std::max(r.lastMsg, m.time);
      r.msgs[m.id] = m;
    }
    all.reserve(r.msgs.size());
    for (auto& [id, m] : r.msgs) all.push_back(m);
  }
  if (!fresh.empty()) saveMessages(r);
  sortMessages(all);
  size_t from = all.size() > kShownMessages ? all.size() - kShownMessages : 0;
  std::vector<xMsg> msgs;
  msgs.reserve(all.size() - from);
  for (size_t i = from; i < all.size(); ++i) {
    xMsg x = xMsg::fromMessage(all[i], c.hubID);
    msgPhotoFile(pk, all[i], x);
    msgs.push_back(std::move(x));
  }

  FeedCache shownFeeds;
  bool haveFeeds = false;
  std::vector<xBoard> shownBoards;
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (feeds) {
      auto cache = std::make_unique<FeedCache>();
      cache->gram = recordsFromJSON<xPost>(ans, "gram");
      cache->following = recordsFromJSON<xPost>(ans, "gramFollowing");
      cache->book = recordsFromJSON<xPost>(ans, "book");
      cache->reels = recordsFromJSON<xPost>(ans, "reels");
      for (auto* list : {&cache->gram, &cache->following, &cache->book, &cache->reels})
        for (auto& p : *list) pk.post(p);
      r.feeds = std::move(cache);
      r.feedsAt = SteadyClock::now();
    }
    if (r.feeds) {
      shownFeeds = *r.feeds;
      haveFeeds = true;
    }
    if (boards) {
      r.boards = std::make_unique<std::vector<xBoard>>(recordsFromJSON<xBoard>(ans, "boards"));
      r.boardsAt = SteadyClock::now();
    }
    if (r.boards) shownBoards = *r.boards;
    r.syncAt = SteadyClock::now();
    r.err.clear();
  }

  if (host) {
    {
      std::lock_guard<std::mutex> l(hub.mu);
      hub.aiLeft = jintOr(ans, "aiLeft");
      hub.lastSync = Clock::now();
    }
    if (pics) {
      const SystemTime clock;
      cleanFolder(dir / "gram", std::chrono::hours(24 * 7), clock);
      cleanFolder(dir / "videos", std::chrono::hours(24 * 7), clock);
      cleanFolder(dir / "stories", std::chrono::hours(48), clock);
      cleanFolder(dir / "avatars", std::chrono::hours(24 * 30), clock);
    }
  }

  doc.add(me.toXML("me"));
  doc.add(features.toXML("features"));
  doc.add(recordsToXML("friends", friends));
  doc.add(recordsToXML("incoming", incoming));
  doc.add(recordsToXML("outgoing", outgoing));
  doc.add(recordsToXML("messages", msgs));
  doc.add(recordsToXML("feed", haveFeeds ? shownFeeds.gram : std::vector<xPost>{}));
  doc.add(recordsToXML("following", haveFeeds ? shownFeeds.following : std::vector<xPost>{}));
  doc.add(recordsToXML("book", haveFeeds ? shownFeeds.book : std::vector<xPost>{}));
  doc.add(recordsToXML("reels", haveFeeds ? shownFeeds.reels : std::vector<xPost>{}));
  doc.add(recordsToXML("stories", stories));
  doc.add(recordsToXML("notifs", notifs));
  doc.add(recordsToXML("boards", shownBoards));
  doc.add(about.toXML("about"));
  doc.add(recordsToXML("groups", groups));
  doc.add(recordsToXML("pages", pages));
  doc.add(recordsToXML("pokes", pokes));
  return writeXMLFile(dir / "social.xml", doc);
}

Error tickRun(const Config& c, const std::filesystem::path& game, const std::string& key) {
  auto r = runFor(key);
  auto cc = identCfg(c, key, "", "");
  if (!cc) return cc.error();
  auto dir = idFolder(game, key);
  bool host = isHostKey(key);
  bool pics = host;

  auto now = SteadyClock::now();
  bool poked = false;
  SteadyTime pollAt;
  {
    std::lock_guard<std::mutex> l(r->mu);
    poked = r->poked;
    r->poked = false;
    pollAt = r->pollAt;
  }

  // A default time is "never" (the steady clock may count from the PC's start, minutes ago).
  const auto isDue = [](SteadyTime t, SteadyTime at, auto every) {
    return at == SteadyTime{} || t - at >= every;
  };
  if (poked || isDue(now, pollAt, kPollEvery)) {
    json poll;
    Error err = hubDo(*cc, "GET", "/api/poll", {}, &poll);
    if (!err && poll.is_null()) poll = json::object();
    if (!err && !poll.is_object()) err = badAnswer();
    {
      std::lock_guard<std::mutex> l(r->mu);
      r->pollAt = SteadyClock::now();
      if (err) r->err = err.message();
    }
    if (err) return err;
    int64_t rev = jintOr(poll, "rev");
    writeCalls(*cc, dir, recordsFromJSON<xCall>(poll, "calls"), *r, pics);

    bool full = false, feeds = false, boards = false;
    {
      std::lock_guard<std::mutex> l(r->mu);
      auto t = SteadyClock::now();
      bool changed = rev != r->rev;
      full = poked || (changed && isDue(t, r->syncAt, kSyncOnRevAfter)) || isDue(t, r->syncAt, kSyncEvery);
      feeds = poked || !r->feeds || isDue(t, r->feedsAt, kFeedsEvery) ||
              (changed && isDue(t, r->feedsAt, kFeedsOnRevAfter));
      boards = !r->boards || isDue(t, r->boardsAt, kBoardsEvery);
    }
    if (full) {
      if (auto e = runSync(*cc, dir, *r, feeds, boards, pics)) return e;
      std::lock_guard<std::mutex> l(r->mu);
      r->rev = rev;
    }
  }

  if (host && hubFeatureRaw("dealer")) {
    bool due = false;
    {
      std::lock_guard<std::mutex> l(r->mu);
      if (poked || isDue(SteadyClock::now(), r->dealerAt, kDealerEvery)) {
        r->dealerAt = SteadyClock::now();
        due = true;
      }
    }
    if (due && syncHooks.dealer)
      if (auto e = syncHooks.dealer(*cc, dir)) S.logf("dealer sync: {}", e.message());
  }
  return {};
}

void HubLoop::step() {
  Config c;
  std::string game;
  bool gameOK = false;
  {
    std::lock_guard<std::mutex> l(S.mu);
    c = S.cfg;
    game = S.game;
    gameOK = S.gameOK;
  }
  if (hubURL(c).empty() || !gameOK) {
    connected = false;
    return;
  }

  if (!connected) {
    auto now = SteadyClock::now();
    if (attempted && now - lastAttempt <= kHandshakeEvery) return;
    attempted = true;
    lastAttempt = now;
    if (auto err = hubConnect()) {
      std::lock_guard<std::mutex> l(hub.mu);
      hub.err = err.message();
      // A stored token the hub has forgotten fails the handshake's profile call: drop it as a
      // failed poll would, so the next attempt registers instead of failing for ever.
      if (mentions(err, "unknown player")) forgetHostToken();
      return;
    }
    connected = true;
    c = S.config();  // the handshake may have registered the host
  }

  std::vector<std::string> keys{"host"};
  auto now = SteadyClock::now();
  for (const auto& k : runKeys()) {
    if (isHostKey(k)) continue;
    auto r = runFor(k);
    std::lock_guard<std::mutex> l(r->mu);
    if (r->usedAt != SteadyTime{} && now - r->usedAt < kActiveFor) keys.push_back(k);
  }

  for (const auto& k : keys) {
    Error err = tickRun(c, game, k);
    if (k != "host") continue;
    std::lock_guard<std::mutex> l(hub.mu);
    if (!err) {
      hub.err.clear();
      continue;
    }
    hub.err = err.message();
    if (mentions(err, "unknown player")) {
      forgetHostToken();
      connected = false;
    } else if (err.is(ErrKind::Refused) || err.is(ErrKind::NoHost) || mentions(err, "connection refused") ||
               mentions(err, "no such host")) {
      connected = false;
    }
  }
}

void hubLoop() {
  HubLoop loop;
  for (;;) {
    loop.step();
    hub.wake.waitFor(std::chrono::seconds(1));
  }
}

}  // namespace tl
