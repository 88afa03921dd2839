#include "ai/family.h"

#include "request/table.h"

namespace tl {

Result<FamilyAnswer> askFamilyAI(const Config& cfg, const Request& req) { return fail(errUnknown(req.kind)); }

}  // namespace tl
