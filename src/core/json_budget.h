// The item budget of JSON parsing. A parsed value costs several times its text (an empty object,
// two bytes, takes about a hundred), so what one parse may keep is counted in items as well as
// bytes. parseJSON and parseOrderedJSON of core/json.h parse within the default budget.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace tl {

struct JSONLimits {
  // Elements kept per list and members per object; later ones are read past and dropped, and do
  // not count towards totalItems.
  size_t listItems = 10000;
  // Values kept in the whole document (every element, member and the root); beyond it the parse
  // fails with kind TooLarge. 500,000 values take about 50 MB.
  size_t totalItems = 500000;
};

// Parses text within the budget; refuses invalid JSON (also in a dropped part) and nesting
// deeper than kMaxJSONDepth like parseJSON.
Result<json> parseJSON(std::string_view text, const JSONLimits& limits);
Result<ojson> parseOrderedJSON(std::string_view text, const JSONLimits& limits);

}  // namespace tl
