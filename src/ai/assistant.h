// The phone's assistant answered with the player's own AI key.
#pragma once
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "link/documents.h"

namespace tl {

// Answers an `ai` request of the host with the user's own provider; the answer is cleaned for
// the phone. Fails with the provider's or the setting's error.
Result<std::string> askAI(const Config& cfg, const Request& req);

}  // namespace tl
