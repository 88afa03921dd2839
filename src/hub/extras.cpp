#include "hub/extras.h"

namespace tl {

Result<HubAIAnswer> askHubAILeft(const Config& cfg, const Request& req) {
  return fail("the server has no AI switched on");
}

}  // namespace tl
