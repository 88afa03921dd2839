// The bus documents: a phone request (`req`), its answer (`res`) and a film download record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/xml.h"

namespace tl {

struct Field {
  std::string name;
  std::string value;
};

// One request file: root `req` with `id`, `kind` and `f` children.
struct Request {
  std::string id;
  std::string kind;
  std::vector<Field> fields;

  // First value of that name ("" when none).
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// Parses a request document; nullopt when it is not XML or its root is not `req`.
std::optional<Request> parseRequest(std::string_view text);

// A film search result row of an answer.
struct Item {
  std::string id, title, year;
  int64_t minutes = 0;
  std::string thumb;
  int64_t size = 0;
};

// One answer file: root `res`.
struct Response {
  std::string id;
  std::string kind;
  bool ok = false;
  std::string error;
  std::vector<Field> fields;
  std::vector<Item> items;

  void add(std::string name, std::string value) { fields.push_back({std::move(name), std::move(value)}); }
  XmlElement toXML() const;
};

// A film download shown in status.xml.
struct Download {
  std::string id, title;
  double progress = 0;
  std::string state, file, error;
  XmlElement toXML() const;
};

}  // namespace tl
