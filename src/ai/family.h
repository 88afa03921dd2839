// The phone's AI family characters.
#pragma once
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/error.h"
#include "request/documents.h"

namespace tl {

// An answer of the family characters: the text, the answers left (negative: none to report) and
// the name of the service that answered.
struct FamilyAnswer {
  std::string answer;
  int64_t left = -1;
  std::string via;
};

// Answers an `ai` request in family mode. Until the family characters are built this fails like
// any request nobody serves: unknown request "ai".
Result<FamilyAnswer> askFamilyAI(const Config& cfg, const Request& req);

}  // namespace tl
