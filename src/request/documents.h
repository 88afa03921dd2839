// The bus documents: a phone request (`req`), its answer (`res`) and a film download record.
#pragma once
#include <cstdint>
#include <memory>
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

// The most `f` fields a request may carry; the phone sends a few dozen at most.
inline constexpr size_t kMaxRequestFields = 5000;

// One request file: root `req` with `id`, `kind` and `f` children.
struct Request {
  std::string id;
  std::string kind;
  std::vector<Field> fields;
  // The file had more fields than the parse kept (kMaxRequestFields).
  bool tooManyFields = false;
  // The request's share of the bytes the program holds for requests not yet answered; given
  // back when the last copy of the request goes.
  std::shared_ptr<const void> hold;

  // The memory the request holds: its texts and one field record per field.
  size_t heldBytes() const;

  // First value of that name ("" when none).
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// Parses a request document; nullopt when it is not XML or its root is not `req`. At most
// maxFields fields are kept; more set tooManyFields.
std::optional<Request> parseRequest(std::string_view text, size_t maxFields = kMaxRequestFields);
// The `id` and `kind` of a request's root element read from the start of its file (the rest
// may be cut off); nullopt when that start holds no `req` element.
std::optional<Request> parseRequestHead(std::string_view head);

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
