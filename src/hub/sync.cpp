#include "hub/sync.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include <pugixml.hpp>

#include "core/workers.h"
#include "core/files.h"
#include "core/own_files.h"
#include "core/state.h"
#include "core/text.h"
#include "core/xml.h"
#include "hub/client.h"
#include "hub/identity.h"
#include "hub/messages.h"
#include "hub/pictures.h"
#include "hub/runs.h"
#include "hub/social_doc.h"
#include "hub/status.h"
#include "hub/sync_answer.h"

namespace tl {

namespace {

using namespace std::chrono_literals;

// The files an existing document in dir names ("<sub>/<name>" attribute values); none when it is
// missing or unreadable.
std::set<std::string> filesNamedBy(const std::filesystem::path& file) {
  std::set<std::string> out;
  auto text = readFile(file, 16ull << 20);
  if (!text) return {};
  pugi::xml_document d;
  if (!d.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  XmlElement attrs("all");  // every attribute of the document, for the one naming rule
  for (auto n : d.select_nodes("//*"))
    for (auto a : n.node().attributes()) attrs.attrs.emplace_back(a.name(), a.value());
  return namedFiles(attrs);
}

// Clears the host token in memory only (not saved): the next handshake registers anew.
void forgetHostToken(State& st) {
  Lock l(st.mu);
  st.cfg.hubToken.clear();
}

// Whether `now` differs from `before` only by the host account being dropped (a sign-out, or a
// token the hub forgot): nothing the handshake would send anew.
bool accountDropped(const HandshakeTerms& before, const HandshakeTerms& now) {
  if (before.token.empty() || !now.token.empty()) return false;
  HandshakeTerms was = before;
  was.token.clear();
  was.id = now.id;
  was.tokenFor = now.tokenFor;
  was.hubName = now.hubName;
  return was == now;
}

void setRunErr(IdRun& r, const Error& e) {
  Lock l(r.mu);
  r.err = e.message();
}

}  // namespace

std::string Picker::get(const std::string& sub, const std::string& stem) const { return picture(sub, stem); }

std::string Picker::picture(std::string_view sub, std::string_view stem) const {
  if (!on || stem.empty()) return {};
  auto f = hubPicture(c, dir, sub, stem, decodes, index);
  return f ? *f : std::string();
}

std::string Picker::video(std::string_view stem) const {
  if (!on || !vids) return {};
  return hubVideo(*vids, c, dir, stem);
}

std::string Picker::messagePicture(std::string_view id) const {
  if (!on) return {};
  auto f = msgPicture(c, dir, std::string(id), decodes, index);
  return f ? *f : std::string();
}

void Picker::post(xPost& x) const { resolvePost(*this, x); }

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
  }
  Picker pk{c, dir, pics, &deps.vids, deps.decodes, deps.pictures};
  XmlElement doc("calls");
  doc.attr("time", unixMillis(deps.clock.wallNow()));
  for (auto& call : calls) {
    call.avFile = pk.get("avatars", call.avatar);
    doc.add(call.toXML());
  }
  ignore(makeDirs(dir));  // a missing folder fails the write below
  // The signature is kept only once the document is written, so a failed write is tried again at
  // the next poll.
  if (writePrivateXMLFile(dir / "calls.xml", doc, WriteKind::Replaced)) return;
  Lock l(r.mu);
  r.callsSig = sig;
}

namespace {

// Where a sync starts from, read under the record's lock.
struct SyncStart {
  int64_t since = 0;  // newest message time already held
  int64_t seed = 0;
  uint64_t gen = 0;  // the message store's generation when the sync went out
  std::string key;
};

// Notes the account the sync is for; messages belong to one account, so when the settings now
// hold another one (a parked account restored, a sign-in), the store starts over and the new
// account's messages are fetched whole.
SyncStart startSync(const Config& c, IdRun& r) {
  SyncStart s;
  bool otherAccount = false;
  {
    Lock l(r.mu);
    const std::string account = normHub(c.hubFor) + " " + c.hubID;
    if (r.account != account) {
      otherAccount = !r.account.empty();
      r.account = account;
    }
    s.since = r.lastMsg;
    s.seed = r.seed;
    s.key = r.key;
  }
  if (otherAccount) resetMessages(r);
  Lock l(r.mu);
  if (otherAccount) s.since = r.lastMsg;
  s.gen = r.msgGen;
  return s;
}

// The sync answer read into records; the answer's tree goes once they are read, before the
// document is built from them.
Result<SyncAnswer> fetchSyncAnswer(const HubDeps& deps, const Config& c, const SyncStart& s, const SyncParts& parts) {
  json raw;
  if (Error err = deps.call(c, "GET", syncPath(s.since, s.seed, parts.feeds, parts.boards), {}, &raw)) return fail(err);
  return readSyncAnswer(raw);
}

// Merges the answer's messages into the store and returns the ones shown; saves the store when
// the answer brought any.
std::vector<xMsg> mergeSyncMessages(const Config& c, IdRun& r, SyncAnswer& a, uint64_t gen) {
  std::vector<xMsg> msgs;
  {
    Lock l(r.mu);
    // The store was emptied for another account while this answer was on its way: its
    // messages belong to the old one.
    if (r.msgGen != gen) a.messages.clear();
    r.lastMsg = mergeMessages(r.msgs, r.lastMsg, a.messages);
    msgs = shownMessages(r.msgs, c.hubID);
  }
  if (!a.messages.empty()) saveMessages(r);
  return msgs;
}

// The feeds and boards the document shows: the answer's when it brought them (they are cached),
// else the cached ones.
struct ShownLists {
  FeedLists feeds;
  bool haveFeeds = false;
  std::vector<xBoard> boards;
};

ShownLists cacheSyncLists(const HubDeps& deps, IdRun& r, SyncAnswer& a, const SyncParts& parts) {
  ShownLists shown;
  Lock l(r.mu);
  if (parts.feeds) {
    r.feeds = std::make_unique<FeedCache>(std::move(a.feeds));
    r.feedsAt = deps.clock.steadyNow();
  }
  if (r.feeds) {
    shown.feeds = *r.feeds;
    shown.haveFeeds = true;
  }
  if (parts.boards) {
    r.boards = std::make_unique<std::vector<xBoard>>(std::move(a.boards));
    r.boardsAt = deps.clock.steadyNow();
  }
  if (r.boards) shown.boards = *r.boards;
  r.syncAt = deps.clock.steadyNow();
  r.err.clear();
  return shown;
}

// The host's sync also updates the hub status and clears old pictures out of its folders.
void finishHostSync(const HubDeps& deps, const std::filesystem::path& dir, const SyncAnswer& a, const XmlElement& doc,
                    bool pics) {
  {
    Lock l(deps.status.mu);
    deps.status.aiLeft = a.aiLeft;
    deps.status.lastSync = deps.clock.wallNow();
  }
  if (!pics) return;
  // Files the new document or the call list name stay, however old.
  std::set<std::string> keep = namedFiles(doc);
  keep.merge(filesNamedBy(dir / "calls.xml"));
  cleanFolder(dir, "gram", std::chrono::hours(24 * 7), deps.clock, keep);
  cleanFolder(dir, "videos", std::chrono::hours(24 * 7), deps.clock, keep);
  cleanFolder(dir, "stories", std::chrono::hours(48), deps.clock, keep);
  cleanFolder(dir, "avatars", std::chrono::hours(24 * 30), deps.clock, keep);
}

}  // namespace

Error runSync(const HubDeps& deps, const Config& c, const std::filesystem::path& dir, IdRun& r, const SyncParts& parts) {
  const SyncStart start = startSync(c, r);
  auto ans = fetchSyncAnswer(deps, c, start, parts);
  if (!ans) {
    setRunErr(r, ans.error());
    return ans.error();
  }
  SyncAnswer& a = *ans;

  ignore(makeDirs(dir));  // a missing folder fails the document's write, which is returned
  const bool host = isHostKey(start.key);
  if (parts.pictures && host && deps.steps.wallpapers) deps.steps.wallpapers(c, dir, a.wallpapers);

  // Pictures are fetched with no lock held: phone requests touching the record never wait on them.
  Picker pk{c, dir, parts.pictures, &deps.vids, deps.decodes, deps.pictures};
  resolveAnswer(pk, a);
  if (parts.feeds) resolveFeeds(pk, a.feeds);

  std::vector<xMsg> msgs = mergeSyncMessages(c, r, a, start.gen);
  resolveMessages(pk, msgs);
  ShownLists shown = cacheSyncLists(deps, r, a, parts);

  XmlElement doc = socialDocument({.answer = a,
                                   .msgs = msgs,
                                   .feeds = shown.haveFeeds ? &shown.feeds : nullptr,
                                   .boards = shown.boards,
                                   .nowMs = unixMillis(deps.clock.wallNow()),
                                   .pictures = parts.pictures});
  if (host) finishHostSync(deps, dir, a, doc, parts.pictures);
  // Direct messages and the people around the player: for the player's eyes only.
  return writePrivateXMLFile(dir / "social.xml", doc, WriteKind::Replaced);
}

Error tickRun(const HubDeps& deps, const Config& c, const std::filesystem::path& game, const std::string& key,
              bool* polled) {
  auto r = deps.runs.runFor(key);
  auto cc = identCfg(deps, c, key, "", "");
  if (!cc) return cc.error();
  auto dir = idFolder(game, key);
  bool host = isHostKey(key);
  // Only the host's pictures are fetched, into the link folder's subfolders (through a link where
  // the player moved one elsewhere).
  const bool pics = host;

  bool poked = false;
  RunTimes times;
  {
    Lock l(r->mu);
    poked = r->poked;
    r->poked = false;
    times.pollAt = r->pollAt;
  }

  if (pollDue(times, poked, deps.clock.steadyNow())) {
    if (polled) *polled = true;
    json raw;
    Error err = deps.call(*cc, "GET", "/api/poll", {}, &raw);
    auto poll = err ? Result<PollAnswer>(fail(err)) : readPollAnswer(raw);
    {
      Lock l(r->mu);
      r->pollAt = deps.clock.steadyNow();
      if (!poll) r->err = poll.error().message();
    }
    if (!poll) return poll.error();
    writeCalls(deps, *cc, dir, std::move(poll->calls), *r, pics);

    SyncPlan plan;
    {
      Lock l(r->mu);
      times.syncAt = r->syncAt;
      times.feedsAt = r->feedsAt;
      times.boardsAt = r->boardsAt;
      times.haveFeeds = r->feeds != nullptr;
      times.haveBoards = r->boards != nullptr;
      times.rev = r->rev;
    }
    plan = planSync(times, poked, poll->rev, deps.clock.steadyNow());
    if (plan.full) {
      if (auto e = runSync(deps, *cc, dir, *r, {.feeds = plan.feeds, .boards = plan.boards, .pictures = pics})) return e;
      Lock l(r->mu);
      r->rev = poll->rev;
    }
  }

  if (host && deps.status.featureRaw("dealer")) {
    bool due = false;
    {
      Lock l(r->mu);
      times.dealerAt = r->dealerAt;
      if (dealerDue(times, poked, deps.clock.steadyNow())) {
        r->dealerAt = deps.clock.steadyNow();
        due = true;
      }
    }
    if (due && deps.steps.dealer)
      if (auto e = deps.steps.dealer(*cc, dir)) deps.state.logf("dealer sync: {}", e.message());
  }
  return {};
}

void HubLoop::step() {
  auto [c, game, gameOK] = deps.state.view();
  if (hubURL(c).empty() || !gameOK) {
    connected = false;
    return;
  }

  // A settings save or a sign-in changes what the handshake sends: it runs again at once, so the
  // hub's name and switches follow within the second. Signing out only drops the account: the
  // loop goes on as it is, and a new account is made only once the hub answers "unknown player".
  bool termsChanged = false;
  if (attempted) {
    HandshakeTerms current = handshakeTerms(c);
    if (current != terms) {
      termsChanged = !accountDropped(terms, current);
      terms = std::move(current);
    }
  }
  if (termsChanged) connected = false;

  if (!connected) {
    auto now = deps.clock.steadyNow();
    if (attempted && !termsChanged && now - lastAttempt <= kHandshakeEvery) return;
    attempted = true;
    lastAttempt = now;
    Config used;
    Error err = hubConnect(deps, &used);
    // What the attempt was made with, with its own changes (it may have registered): a settings
    // save while it ran differs from these and brings the next handshake at once.
    terms = handshakeTerms(used);
    if (err) {
      Lock l(deps.status.mu);
      deps.status.err = err;
      // A stored token the hub has forgotten fails the handshake's profile call: drop it as a
      // failed poll would, so the next attempt registers instead of failing for ever.
      if (err.is(ErrKind::UnknownPlayer)) {
        forgetHostToken(deps.state);
        terms.token.clear();  // the loop's own change: the next handshake keeps its 10 s pace
      }
    }
    if (err) return;
    connected = true;
    {
      // The hub answered: the last error is over.
      Lock l(deps.status.mu);
      deps.status.err = Error();
    }
    // The pass goes on with what the handshake was made with (it may have registered the host);
    // a change saved meanwhile is the next step's.
    c = std::move(used);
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
    bool polled = false;
    Error err = tickRun(deps, c, game, k, &polled);
    if (k != "host") continue;
    // Three ticks in four make no call. Only one that asked the hub and was answered clears the
    // hub's error: a ban or an outage stays on the phone and the panel until the hub answers again.
    if (!err && !polled) continue;
    Lock l(deps.status.mu);
    deps.status.err = err;
    if (!err) continue;
    if (err.is(ErrKind::UnknownPlayer)) {
      forgetHostToken(deps.state);
      terms.token.clear();  // the loop's own change: the next handshake keeps its 10 s pace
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
    deps.status.wake.waitFor(deps.clock, std::chrono::seconds(1));
  }
}

}  // namespace tl
