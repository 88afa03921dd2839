// The hub's sync and poll answers read into plain records, and the sync's query path.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/json.h"
#include "hub/records.h"

namespace tl {

// The four post lists of the feeds.
struct FeedLists {
  std::vector<xPost> gram, following, book, reels;
  std::array<std::vector<xPost>*, 4> all() { return {&gram, &following, &book, &reels}; }
};

// Everything a full sync answer holds, with the picture files still empty.
struct SyncAnswer {
  std::string server, motd;
  int64_t aiLeft = 0, unread = 0;
  xMe me;  // the answered player with mod, mutedUntil, bio, cover, followers and following
  xFeatures features;
  std::optional<std::vector<std::string>> wallpapers;  // none when the answer had no list
  std::vector<xPlayer> friends, incoming, outgoing, pokes;
  std::vector<hubMessage> messages;  // newer than the msgSince asked for
  std::vector<xNotif> notifications;
  std::vector<xStory> stories;
  FeedLists feeds;  // gram, gramFollowing, book, reels
  std::vector<xBoard> boards;
  xAbout about;
  std::vector<xGroup> groups;
  std::vector<xPage> pages;
};

// What a poll answers: the revision and the call list.
struct PollAnswer {
  int64_t rev = 0;
  std::vector<xCall> calls;
};

// A sync answer; anything but a JSON object is a bad answer.
Result<SyncAnswer> readSyncAnswer(const json& ans);
// A poll answer; an empty (null) answer is an empty poll, anything else but an object is bad.
Result<PollAnswer> readPollAnswer(const json& ans);
// "/api/sync?msgSince=<since>", with "&feeds=1" (and "&seed=<seed>" unless 0) and "&boards=1".
std::string syncPath(int64_t since, int64_t seed, bool feeds, bool boards);

}  // namespace tl
