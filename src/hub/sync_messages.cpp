#include "hub/sync_messages.h"

#include <algorithm>

#include "hub/messages.h"

namespace tl {

int64_t mergeMessages(std::map<std::string, hubMessage>& store, int64_t lastMsg,
                      const std::vector<hubMessage>& fresh) {
  for (const auto& m : fresh) {
    lastMsg = std::max(lastMsg, m.time);
    store[m.id] = m;
  }
  return lastMsg;
}

std::vector<xMsg> shownMessages(const std::map<std::string, hubMessage>& store, std::string_view myID,
                                size_t limit) {
  std::vector<hubMessage> all;
  all.reserve(store.size());
  for (const auto& [id, m] : store) all.push_back(m);
  sortMessages(all);
  size_t from = all.size() > limit ? all.size() - limit : 0;
  std::vector<xMsg> out;
  out.reserve(all.size() - from);
  for (size_t i = from; i < all.size(); ++i) {
    xMsg x = xMsg::fromMessage(all[i], myID);
    // The photo flag "1", written as one character: assigning the literal makes GCC 12 see an
    // overlapping copy that cannot happen (a false -Wrestrict alarm after inlining).
    if (!all[i].img.empty()) x.pic.assign(1, '1');
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace tl
