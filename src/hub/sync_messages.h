// Merging the direct messages a sync brings into an identity's store, and the ones shown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hub/records.h"

namespace tl {

inline constexpr size_t kShownMessages = 400;

// Puts every fresh message into store by id (one already there is replaced); returns the newest
// time seen, never less than lastMsg.
int64_t mergeMessages(std::map<std::string, hubMessage>& store, int64_t lastMsg,
                      const std::vector<hubMessage>& fresh);
// The newest `limit` stored messages, oldest first, as the identity with hub id myID sees them:
// `pic` set for a message with a picture, its file left to the picture step.
std::vector<xMsg> shownMessages(const std::map<std::string, hubMessage>& store, std::string_view myID,
                                size_t limit = kShownMessages);

}  // namespace tl
