#include "social/flat_fields.h"

#include <fmt/format.h>

#include "core/numfmt.h"
#include "core/text.h"
#include "hub/record_form.h"

namespace tl {

namespace {

constexpr size_t kReviewNameChars = 40;
constexpr size_t kReviewTextChars = 400;

}  // namespace

const json* objectMember(const json& j, std::string_view key) {
  const json* v = jfind(j, key);
  return v && v->is_object() ? v : nullptr;
}

const json& arrayMember(const json& j, std::string_view key) {
  static const json kNone = json::array();
  const json* v = jfind(j, key);
  return v && v->is_array() ? *v : kNone;
}

std::string intField(const json& j, std::string_view key) { return formatInt(jintOr(j, key)); }

std::string twoDecimalsField(const json& j, std::string_view key) {
  return fmt::format("{:.2f}", jnumOr(j, key));
}

std::string secondsText(int64_t ms) { return formatInt(ms / 1000); }

void starFields(const json& record, Response& res) {
  const json& stars = arrayMember(record, "stars");
  for (size_t i = 0; i < 5; ++i) {
    const int64_t n = i < stars.size() ? rec::asInt(stars[i]).value_or(0) : 0;
    res.add(fmt::format("s{}", i + 1), formatInt(n));
  }
}

size_t reviewFields(const json& list, size_t limit, Response& res) {
  size_t n = 0;
  for (const json& r : list) {
    if (n == limit) break;
    if (!r.is_object()) continue;
    const std::string p = fmt::format("rv{}_", n);
    res.add(p + "author", jstrOr(r, "author"));
    res.add(p + "name", clip(jstrOr(r, "name"), kReviewNameChars));
    res.add(p + "stars", intField(r, "stars"));
    res.add(p + "text", clip(jstrOr(r, "text"), kReviewTextChars));
    res.add(p + "time", secondsText(jintOr(r, "time")));
    res.add(p + "edited", secondsText(jintOr(r, "edited")));
    res.add(p + "mine", formatBool(jboolOr(r, "mine")));
    res.add(p + "reported", formatBool(jboolOr(r, "reported")));
    ++n;
  }
  return n;
}

}  // namespace tl
