// The hub's shared extras: its AI for players without their own key.
#pragma once
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "request/documents.h"

namespace tl {

// An answer of the hub's shared AI with the answers left today.
struct HubAIAnswer {
  std::string answer;
  int64_t left = -1;
};

// Asks the hub's AI. Until the hub's AI client is built this fails with
// "the server has no AI switched on".
Result<HubAIAnswer> askHubAILeft(const Config& cfg, const Request& req);

}  // namespace tl
