#include "core/json.h"

#include "core/files.h"
#include "core/text.h"

namespace tl {

namespace {

// Refuses documents nested deeper than kMaxJSONDepth before building them: copying or
// dumping deeper trees would overflow the stack.
bool depthOK(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class J>
Result<J> parseAs(std::string_view text) {
  if (!depthOK(text)) return fail("the JSON is nested too deeply");
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

}  // namespace

Result<json> parseJSON(std::string_view text) { return parseAs<json>(text); }
Result<ojson> parseOrderedJSON(std::string_view text) { return parseAs<ojson>(text); }

const json* jfind(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFoldASCII(i.key(), key)) return &*i;
  return nullptr;
}

std::optional<std::string> jstr(const json& obj, std::string_view key) {
  const json* v = jfind(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<std::string> jstrings(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json* a = jfind(obj, key);
  if (!a || !a->is_array()) return out;
  for (const json& e : *a)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<double> jnum(const json& obj, std::string_view key) {
  const json* v = jfind(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> jint(const json& obj, std::string_view key) {
  const json* v = jfind(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  if (d != d || d > 9.2e18 || d < -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<bool> jbool(const json& obj, std::string_view key) {
  const json* v = jfind(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string jstrOr(const json& obj, std::string_view key, std::string_view d) {
  auto v = jstr(obj, key);
  return v ? *v : std::string(d);
}
double jnumOr(const json& obj, std::string_view key, double d) { return jnum(obj, key).value_or(d); }
int64_t jintOr(const json& obj, std::string_view key, int64_t d) { return jint(obj, key).value_or(d); }
bool jboolOr(const json& obj, std::string_view key, bool d) { return jbool(obj, key).value_or(d); }

std::string dumpJSON(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}
std::string dumpJSON(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

Error writeJSONFile(const std::filesystem::path& path, const ojson& j, std::filesystem::perms perms) {
  return writeFileAtomic(path, dumpJSON(j, 2) + "\n", perms);
}

}  // namespace tl
