#include "ai/assistant.h"

namespace tl {

Result<std::string> askAI(const Config& cfg, const Request& req) {
  return fail("AI is off in Tillvale Link (add your API key in Settings)");
}

}  // namespace tl
