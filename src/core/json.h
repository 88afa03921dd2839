// JSON helpers over nlohmann/json: exception-free parsing with a depth guard, case-insensitive
// member lookup, safe dumping and the atomic JSON file write.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/write_kind.h"

namespace tl {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr int kMaxJSONDepth = 10000;

// Whether a member of a record is written always (Never left out) or left out of the file when
// it is unset: empty, zero or false. The settings file and the hub's records both say it so.
enum class Omit { Never, WhenUnset };

// Parses text; refuses invalid JSON and nesting deeper than kMaxJSONDepth.
Result<json> parseJSON(std::string_view text);
Result<ojson> parseOrderedJSON(std::string_view text);

// Member lookup: an exact key wins, otherwise the first key equal ignoring ASCII case.
const json* jfind(const json& obj, std::string_view key);
// Typed reads of a member (nullopt when absent or of another type).
std::optional<std::string> jstr(const json& obj, std::string_view key);
std::optional<double> jnum(const json& obj, std::string_view key);
std::optional<int64_t> jint(const json& obj, std::string_view key);
std::optional<bool> jbool(const json& obj, std::string_view key);
// The text elements of a list member, in order; other elements are passed over (empty when the
// member is absent or not a list).
std::vector<std::string> jstrings(const json& obj, std::string_view key);
// The same with a fallback.
std::string jstrOr(const json& obj, std::string_view key, std::string_view d = "");
double jnumOr(const json& obj, std::string_view key, double d = 0);
int64_t jintOr(const json& obj, std::string_view key, int64_t d = 0);
bool jboolOr(const json& obj, std::string_view key, bool d = false);

// Dumps without throwing; invalid UTF-8 is replaced. indent < 0 gives the compact form.
std::string dumpJSON(const json& j, int indent = -1);
std::string dumpJSON(const ojson& j, int indent = -1);

// Writes indented (two blanks) JSON atomically with the given permissions, flushed as `kind` says.
Error writeJSONFile(const std::filesystem::path& path, const ojson& j, WriteKind kind,
                    std::filesystem::perms perms = std::filesystem::perms(0644));

}  // namespace tl
