#include "hub/sync_answer.h"

#include "hub/client.h"

namespace tl {

namespace {

// A member of the answer as an object (an empty one when absent or of another type).
const json& objectMember(const json& obj, std::string_view key) {
  static const json empty = json::object();
  const json* m = jfind(obj, key);
  return m && m->is_object() ? *m : empty;
}

}  // namespace

Result<SyncAnswer> readSyncAnswer(const json& ans) {
  if (!ans.is_object()) return fail(Error(kErrBadAnswer));
  SyncAnswer a;
  a.server = jstrOr(ans, "server");
  a.motd = jstrOr(ans, "motd");
  a.aiLeft = jintOr(ans, "aiLeft");
  a.unread = jintOr(ans, "unread");
  a.me = xMe::fromSync(ans);
  a.features = xFeatures::fromJSON(objectMember(ans, "features"));
  if (jfind(ans, "wallpapers")) a.wallpapers = jstrings(ans, "wallpapers");
  a.friends = recordsFromJSON<xPlayer>(ans, "friends");
  a.incoming = recordsFromJSON<xPlayer>(ans, "incoming");
  a.outgoing = recordsFromJSON<xPlayer>(ans, "outgoing");
  a.pokes = recordsFromJSON<xPlayer>(ans, "pokes");
  a.messages = recordsFromJSON<hubMessage>(ans, "messages");
  a.notifications = recordsFromJSON<xNotif>(ans, "notifications");
  a.stories = recordsFromJSON<xStory>(ans, "stories");
  a.feeds.gram = recordsFromJSON<xPost>(ans, "gram");
  a.feeds.following = recordsFromJSON<xPost>(ans, "gramFollowing");
  a.feeds.book = recordsFromJSON<xPost>(ans, "book");
  a.feeds.reels = recordsFromJSON<xPost>(ans, "reels");
  a.boards = recordsFromJSON<xBoard>(ans, "boards");
  a.about = xAbout::fromJSON(objectMember(ans, "about"));
  a.groups = recordsFromJSON<xGroup>(ans, "groups");
  a.pages = recordsFromJSON<xPage>(ans, "pages");
  return a;
}

// The most calls of a poll answer that are kept: a player is in one call at a time, so this is far
// above any real list; later calls are left out.
constexpr size_t kPollMaxCalls = 100;

Result<PollAnswer> readPollAnswer(const json& ans) {
  if (ans.is_null()) return PollAnswer{};
  if (!ans.is_object()) return fail(Error(kErrBadAnswer));
  PollAnswer p;
  p.rev = jintOr(ans, "rev");
  p.calls = recordsFromJSON<xCall>(ans, "calls");
  if (p.calls.size() > kPollMaxCalls) p.calls.resize(kPollMaxCalls);
  return p;
}

std::string syncPath(int64_t since, int64_t seed, bool feeds, bool boards) {
  std::string path = "/api/sync?msgSince=" + std::to_string(since);
  if (feeds) {
    path += "&feeds=1";
    if (seed != 0) path += "&seed=" + std::to_string(seed);
  }
  if (boards) path += "&boards=1";
  return path;
}

}  // namespace tl
