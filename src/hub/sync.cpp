#include "hub/sync.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/workers.h"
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

// Clears the host token in memory only (not saved): the next handshake registers anew.
void forgetHostToken(State& st) {
  Lock l(st.mu);
  st.cfg.hubToken.clear();
}

void setRunErr(IdRun& r, const Error& e) {
  Lock l(r.mu);
  r.err = e.message();
}

}  // namespace

std::string Picker::get(const std::string& sub, const std::string& stem) const {
  if (!on || stem.empty()) return {};
  auto f = hubPicture(c, dir, sub, stem, decodes);
  return f ? *f : std::string();
}

void Picker::post(xPost& x) const {
  x.avFile = get("avatars", x.avatar);
  x.file = get("gram", x.image);
  if (!x.pageAv.empty()) x.pageAvF = get("avatars", x.pageAv);
  for (auto& m : x.media) {
    if (!m.ready || !isPictureStem(m.stem)) continue;
    m.file = get("gram", m.stem);
    if (m.isVideo() && on && vids) m.video = hubVideo(*vids, c, dir, m.stem);
  }
  x.sortReacts();
  for (auto& s : x.shared) post(s);
}

void writeCalls(const HubDeps& deps, const Config& c, const std::filesystem::path& dir, std::vector<xCall> calls, IdRun& r, bool pics) {
  std::string key;
  {
    Lock l(r.mu);
    key = r.key;
  }
  if (isHostKey(key) && deps.steps.calls) deps.steps.calls(c, calls);

  std::string sig;
  for (const auto& call : calls) sig += call.id + call.state + ";";
  {
    Lock l(r.mu);
    if (sig == r.callsSig) return;
    r.callsSig = sig;
  }
  Picker pk{c, dir, pics, &deps.vids, deps.decodes};
  XmlElement doc("calls");
  doc.attr("time", unixMillis(deps.clock.wallNow()));
  for (auto& call : calls) {
    call.avFile = pk.get("avatars", call.avatar);
    doc.add(call.toXML());
  }
  ignore(makeDirs(dir));  // a missing folder fails the write below
  // A failed write is not noticed here: the list is written again once it changes.
  ignore(writeXMLFile(dir / "calls.xml", doc));
}

Error runSync(const HubDeps& deps, const Config& c, const std::filesystem::path& dir, IdRun& r, bool feeds, bool boards, bool pics) {
  int64_t since = 0, seed = 0;
  std::string key;
  bool otherAccount = false;
  {
    Lock l(r.mu);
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
  Error err = deps.call(c, "GET", path, {}, &ans);
  if (!err && !ans.is_object()) err = badAnswer();
  if (err) {
    setRunErr(r, err);
    return err;
  }

  ignore(makeDirs(dir));  // a missing folder fails the document's write, which is returned
  auto now = deps.clock.wallNow();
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
  if (pics && host && deps.steps.wallpapers) deps.steps.wallpapers(c, dir, stringList(ans, "wallpapers"));

  Picker pk{c, dir, pics, &deps.vids, deps.decodes};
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
    Lock l(r.mu);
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
    Lock l(r.mu);
    if (feeds) {
      auto cache = std::make_unique<FeedCache>();
      cache->gram = recordsFromJSON<xPost>(ans, "gram");
      cache->following = recordsFromJSON<xPost>(ans, "gramFollowing");
      cache->book = recordsFromJSON<xPost>(ans, "book");
      cache->reels = recordsFromJSON<xPost>(ans, "reels");
      for (auto* list : {&cache->gram, &cache->following, &cache->book, &cache->reels})
        for (auto& p : *list) pk.post(p);
      r.feeds = std::move(cache);
      r.feedsAt = deps.clock.steadyNow();
    }
    if (r.feeds) {
      shownFeeds = *r.feeds;
      haveFeeds = true;
    }
    if (boards) {
      r.boards = std::make_unique<std::vector<xBoard>>(recordsFromJSON<xBoard>(ans, "boards"));
      r.boardsAt = deps.clock.steadyNow();
    }
    if (r.boards) shownBoards = *r.boards;
    r.syncAt = deps.clock.steadyNow();
    r.err.clear();
  }

  if (host) {
    {
      Lock l(deps.status.mu);
      deps.status.aiLeft = jintOr(ans, "aiLeft");
      deps.status.lastSync = deps.clock.wallNow();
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

Error tickRun(const HubDeps& deps, const Config& c, const std::filesystem::path& game, const std::string& key) {
  auto r = deps.runs.runFor(key);
  auto cc = identCfg(deps, c, key, "", "");
  if (!cc) return cc.error();
  auto dir = idFolder(game, key);
  bool host = isHostKey(key);
  // Pictures go into the link folder's own subfolders; while one of them is a link to another
  // folder (reported by the bus pass) none are fetched, written or swept.
  bool pics = host && linkedNames(dir, {"gram", "avatars", "videos", "stories", "dealer", "msgpics", "tv"}).empty();

  auto now = deps.clock.steadyNow();
  bool poked = false;
  SteadyTime pollAt;
  {
    Lock l(r->mu);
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
    Error err = deps.call(*cc, "GET", "/api/poll", {}, &poll);
    if (!err && poll.is_null()) poll = json::object();
    if (!err && !poll.is_object()) err = badAnswer();
    {
      Lock l(r->mu);
      r->pollAt = deps.clock.steadyNow();
      if (err) r->err = err.message();
    }
    if (err) return err;
    int64_t rev = jintOr(poll, "rev");
    writeCalls(deps, *cc, dir, recordsFromJSON<xCall>(poll, "calls"), *r, pics);

    bool full = false, feeds = false, boards = false;
    {
      Lock l(r->mu);
      auto t = deps.clock.steadyNow();
      bool changed = rev != r->rev;
      full = poked || (changed && isDue(t, r->syncAt, kSyncOnRevAfter)) || isDue(t, r->syncAt, kSyncEvery);
      feeds = poked || !r->feeds || isDue(t, r->feedsAt, kFeedsEvery) ||
              (changed && isDue(t, r->feedsAt, kFeedsOnRevAfter));
      boards = !r->boards || isDue(t, r->boardsAt, kBoardsEvery);
    }
    if (full) {
      if (auto e = runSync(deps, *cc, dir, *r, feeds, boards, pics)) return e;
      Lock l(r->mu);
      r->rev = rev;
    }
  }

  if (host && deps.status.featureRaw("dealer")) {
    bool due = false;
    {
      Lock l(r->mu);
      auto t = deps.clock.steadyNow();
      if (poked || isDue(t, r->dealerAt, kDealerEvery)) {
        r->dealerAt = t;
        due = true;
      }
    }
    if (due && deps.steps.dealer)
      if (auto e = deps.steps.dealer(*cc, dir)) deps.state.logf("dealer sync: {}", e.message());
  }
  return {};
}

void HubLoop::step() {
  Config c;
  std::string game;
  bool gameOK = false;
  {
    Lock l(deps.state.mu);
    c = deps.state.cfg;
    game = deps.state.game;
    gameOK = deps.state.gameOK;
  }
  if (hubURL(c).empty() || !gameOK) {
    connected = false;
    return;
  }

  if (!connected) {
    auto now = deps.clock.steadyNow();
    if (attempted && now - lastAttempt <= kHandshakeEvery) return;
    attempted = true;
    lastAttempt = now;
    if (auto err = hubConnect(deps)) {
      Lock l(deps.status.mu);
      deps.status.err = err;
      // A stored token the hub has forgotten fails the handshake's profile call: drop it as a
      // failed poll would, so the next attempt registers instead of failing for ever.
      if (err.is(ErrKind::UnknownPlayer)) forgetHostToken(deps.state);
      return;
    }
    connected = true;
    c = deps.state.config();  // the handshake may have registered the host
  }

  std::vector<std::string> keys{"host"};
  auto now = deps.clock.steadyNow();
  for (const auto& k : deps.runs.keys()) {
    if (isHostKey(k)) continue;
    auto r = deps.runs.runFor(k);
    Lock l(r->mu);
    if (r->lastUseAt != SteadyTime{} && now - r->lastUseAt < kActiveFor) keys.push_back(k);
  }

  for (const auto& k : keys) {
    Error err = tickRun(deps, c, game, k);
    if (k != "host") continue;
    Lock l(deps.status.mu);
    deps.status.err = err;
    if (!err) continue;
    if (err.is(ErrKind::UnknownPlayer)) {
      forgetHostToken(deps.state);
      connected = false;
    } else if (err.is(ErrKind::Refused) || err.is(ErrKind::NoHost)) {
      connected = false;
    }
  }
}

void hubLoop(const HubDeps& deps, const std::atomic<bool>& stop) {
  HubLoop loop{deps};
  while (!stop) {
    runGuarded([&] { loop.step(); }, [&](const std::string& what) { deps.state.logf("hub: {}", what); });
    deps.status.wake.waitFor(std::chrono::seconds(1));
  }
}

}  // namespace tl
