#include "core/json.h"

#include "core/json_budget.h"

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

// Builds the document from nlohmann's SAX events within a JSONLimits budget: a list element or
// member beyond listItems is read past without being built (a dropped list or object is skipped
// as a whole), and keeping more than totalItems values stops the parse.
template <class J>
class BudgetedBuilder {
 public:
  BudgetedBuilder(J& root, const JSONLimits& limits) : root_(root), limits_(limits) {}

  bool overBudget() const { return overBudget_; }

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(J(v)); }
  bool string(typename J::string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return put(J(std::move(v))); }
  bool start_object(std::size_t) { return open(J(J::value_t::object)); }
  bool start_array(std::size_t) { return open(J(J::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(typename J::string_t& k) {
    if (skipDepth_ == 0) key_ = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Where the next value goes: null when it is dropped. False when the budget is spent.
  bool slot(J*& where) {
    where = nullptr;
    if (skipDepth_ > 0) return true;
    Level* l = open_.empty() ? nullptr : &open_.back();
    if (l && l->items >= limits_.listItems) return true;  // dropped, and not counted
    if (++total_ > limits_.totalItems) {
      overBudget_ = true;
      return false;
    }
    if (!l) {
      where = &root_;
      return true;
    }
    ++l->items;
    if (l->node->is_array()) {
      l->node->push_back(J());
      where = &l->node->back();
    } else {
      where = &(*l->node)[key_];
    }
    return true;
  }
  bool put(J&& v) {
    J* where = nullptr;
    if (!slot(where)) return false;
    if (where) *where = std::move(v);
    return true;
  }
  bool open(J&& empty) {
    J* where = nullptr;
    if (!slot(where)) return false;
    if (!where) {
      ++skipDepth_;
      return true;
    }
    *where = std::move(empty);
    open_.push_back({where, 0});
    return true;
  }
  bool close() {
    if (skipDepth_ > 0)
      --skipDepth_;
    else if (!open_.empty())
      open_.pop_back();
    return true;
  }

  struct Level {
    J* node;
    size_t items;
  };
  J& root_;
  const JSONLimits& limits_;
  std::vector<Level> open_;  // the lists and objects being filled, innermost last
  typename J::string_t key_;
  size_t skipDepth_ = 0;     // > 0 while inside a dropped list or object
  size_t total_ = 0;
  bool overBudget_ = false;
};

template <class J>
Result<J> parseAs(std::string_view text, const JSONLimits& limits) {
  if (!depthOK(text)) return fail("the JSON is nested too deeply");
  J j;
  BudgetedBuilder<J> builder(j, limits);
  bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.overBudget()) return fail(Error("the JSON holds too many items", ErrKind::TooLarge));
  if (!ok) return fail("invalid JSON");
  return j;
}

}  // namespace

Result<json> parseJSON(std::string_view text, const JSONLimits& limits) { return parseAs<json>(text, limits); }
Result<ojson> parseOrderedJSON(std::string_view text, const JSONLimits& limits) {
  return parseAs<ojson>(text, limits);
}
Result<json> parseJSON(std::string_view text) { return parseAs<json>(text, JSONLimits{}); }
Result<ojson> parseOrderedJSON(std::string_view text) { return parseAs<ojson>(text, JSONLimits{}); }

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

Error writeJSONFile(const std::filesystem::path& path, const ojson& j, WriteKind kind,
                    std::filesystem::perms perms) {
  return writeFileAtomic(path, dumpJSON(j, 2) + "\n", kind, perms);
}

}  // namespace tl
